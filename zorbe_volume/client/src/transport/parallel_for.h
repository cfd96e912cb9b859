// parallel_for: the ordered map with a bounded sliding window that the
// client's bulk work runs on (the chunks of a window, the objects of a
// put, the windows of a file, the large files of a batch, the entries of a
// directory download), over platform::for_each_ordered with this client's
// errors.
//
// Thread safety: as platform::for_each_ordered; the items run on the
// awaiting operation's executor, or on lanes when placed there.

#ifndef ZORBE_VOLUME_CLIENT_SRC_TRANSPORT_PARALLEL_FOR_H_
#define ZORBE_VOLUME_CLIENT_SRC_TRANSPORT_PARALLEL_FOR_H_

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/this_coro.hpp>

#include "transport/errors.h"
#include "zorbe/platform/ordered_fan_out.h"
#include "zorbe/volume/error.h"

namespace zorbe::volume {

// Runs `operation(item)` for every item with at most max(limit, 1) items
// outstanding (started and not yet handed on). Results are handed on in
// item order; a result that arrives early waits in place and still counts.
// The first error in item order ends the whole call: the outstanding items
// are cancelled and awaited, early results dropped, nothing more started.
// Abandoning the call (cancellation) does the same before it unwinds.
//
// The items run where `where` places them: by default interleaved on the
// awaiting operation's executor, which must be a strand (every Runtime task
// runs on one) or a caller loop; see platform::for_each_ordered. An
// exception escaping an item becomes that item's error.
template <class Item, class Operation,
          class R = typename std::invoke_result_t<Operation&, Item>::value_type::value_type>
asio::awaitable<VolumeResult<std::vector<R>>> parallel_for(std::vector<Item> items, std::uint64_t limit,
                                                           platform::Placement where, Operation operation) {
  std::vector<R> handed;
  std::optional<VolumeClientError> failure;
  try {
    handed.reserve(items.size());
    const std::size_t window = static_cast<std::size_t>(std::max<std::uint64_t>(limit, 1));
    // The operation is called inside the item's own coroutine, so that an
    // exception it throws is that item's failure like any other.
    auto run_item = [&operation](Item item) -> asio::awaitable<VolumeResult<R>> {
      co_return co_await operation(std::move(item));
    };
    co_await platform::for_each_ordered(std::move(items), window, std::move(where), run_item,
                                        [&](VolumeResult<R>&& result) {
                                          if (!result) {
                                            failure.emplace(std::move(result.error()));
                                            return false;
                                          }
                                          handed.push_back(std::move(*result));
                                          return true;
                                        });
  } catch (...) {
    failure.emplace(error_from_exception(std::current_exception()));
  }
  if (failure) {
    // Our own cancellation unwinds; an item's exception is its error.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      throw std::system_error(asio::error::operation_aborted, "parallel_for cancelled");
    }
    co_return std::unexpected(std::move(*failure));
  }
  co_return handed;
}

template <class Item, class Operation,
          class R = typename std::invoke_result_t<Operation&, Item>::value_type::value_type>
asio::awaitable<VolumeResult<std::vector<R>>> parallel_for(std::vector<Item> items, std::uint64_t limit,
                                                           Operation operation) {
  return parallel_for(std::move(items), limit, platform::Placement::here(), std::move(operation));
}

}  // namespace zorbe::volume

#endif  // ZORBE_VOLUME_CLIENT_SRC_TRANSPORT_PARALLEL_FOR_H_
