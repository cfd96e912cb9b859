#include "zorbe/platform/http_caller_loop.h"

#include <exception>
#include <new>
#include <utility>

#include <asio/awaitable.hpp>

#include "engine.h"
#include "zorbe/platform/sync.h"

namespace zorbe::platform {

HttpCallerLoop::HttpCallerLoop(const asio::any_io_executor& services, std::shared_ptr<HttpClient> client,
                               CallerLoop* calling)
    : CallerLoop(services, calling), services_executor_(services), client_(std::move(client)) {
  HttpClient::Engine& engine = *client_->engine_;
  if (CURLM* multi = engine.take_multi()) {
    try {
      driver_ = std::make_shared<http_detail::Driver>(engine, multi);
    } catch (...) {
      engine.give_back_multi(multi);
    }
  }
}

HttpCallerLoop::~HttpCallerLoop() {
  // No wake-up may reach the driver from now on; what is failed here hands
  // its handler to the ended loop, which drops it unrun.
  end();
  if (!driver_) return;
  client_->engine_->give_back_multi(driver_->close());
}

HttpCallerLoop* HttpCallerLoop::of(const asio::any_io_executor& executor) {
  const auto* loop_executor = executor.target<CallerLoop::Executor>();
  if (loop_executor == nullptr) return nullptr;
  return dynamic_cast<HttpCallerLoop*>(loop_executor->loop());
}

void HttpCallerLoop::wait(std::unique_lock<std::mutex>& lock) {
  if (!driver_) {
    CallerLoop::wait(lock);
    return;
  }
  // Completions of this turn are posted to the loop from its own thread,
  // which wakes nothing: a turn that completed a transfer returns to run
  // them.
  while (!woken_) {
    lock.unlock();
    const int completed = driver_->turn();
    lock.lock();
    if (completed != 0 || woken_) break;
    lock.unlock();
    driver_->poll();
    lock.lock();
  }
  woken_ = false;
}

void HttpCallerLoop::wake() {
  if (!driver_) {
    CallerLoop::wake();
    return;
  }
  if (woken_) return;
  woken_ = true;
  driver_->wake_up();
}

struct HttpCallerLanes::Lane {
  explicit Lane(HttpCallerLoop& calling) : loop(calling.services_executor(), calling.client(), &calling) {}

  HttpCallerLoop loop;
  Semaphore stop{0};
  std::thread thread;
};

namespace {

// A lane's own operation: it ends when the lanes are let go, and until
// then the lane serves whatever is spawned on it.
asio::awaitable<bool> serve_until(Semaphore stop) {
  auto permit = co_await stop.acquire();
  co_return permit.has_value();
}

// The lane's thread. Work may be queued to the lane already, so a lane
// whose run cannot start for want of memory tries again rather than
// leaving it unserved (or ending the process).
void serve(HttpCallerLoop& loop, const Semaphore& stop) noexcept {
  for (unsigned attempt = 0;; ++attempt) {
    try {
      (void)loop.run(serve_until(stop));
      return;
    } catch (const std::bad_alloc&) {
    }
    detail::wait_for_memory(attempt);
  }
}

}  // namespace

HttpCallerLanes::HttpCallerLanes(HttpCallerLoop& loop, std::size_t count) {
  lanes_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // The loop is made here and run there: work posted to it before its
    // thread gets going waits in its queue. Nothing may throw once a lane
    // runs, or its thread would be left unjoined: a lane that cannot be
    // had ends the list.
    try {
      auto lane = std::make_unique<Lane>(loop);
      lane->thread = std::thread([loop = &lane->loop, stop = lane->stop] { serve(*loop, stop); });
      lanes_.push_back(std::move(lane));
    } catch (const std::exception&) {
      break;
    }
  }
}

HttpCallerLanes::~HttpCallerLanes() {
  for (auto& lane : lanes_) lane->stop.add_permits(1);
  for (auto& lane : lanes_) lane->thread.join();
}

asio::any_io_executor HttpCallerLanes::executor(std::size_t lane) const {
  return asio::any_io_executor(lanes_.at(lane)->loop.get_executor());
}

}  // namespace zorbe::platform
