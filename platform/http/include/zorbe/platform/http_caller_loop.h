// HttpCallerLoop: a CallerLoop whose thread drives the short HTTP exchanges
// of its operation itself.
//
//   HttpCallerLoop loop(runtime.executor(), http_client);
//   std::expected<T, PlatformError> r = loop.run(operation());
//
// An exchange marked short (HttpRequest::short_exchange) that the operation
// starts on the loop's thread goes into a curl multi handle of the loop's
// own. The thread polls that handle's sockets while it waits for work, so
// the request goes out and its answer resumes the operation with no
// hand-over between threads; a blocking call that makes thousands of small
// exchanges (a directory download: one service call and one object per
// file) saves two hand-overs per exchange. Other exchanges go to the
// client's driver threads, which copy large bodies on several cores, as
// they do from anywhere else. Work posted to the loop from other threads
// wakes the poll.
//
// The multi handle, with its idle connections, is borrowed from the client
// for the loop's life and given back after, so a run of blocking calls on
// one thread keeps reusing its connections. Exchanges the operation left
// behind when run() returns are failed as if the client had shut down.
//
// Thread-safety: as CallerLoop. The loop keeps `client` alive.
//
// HttpCallerLanes: more threads like the calling one, for an operation
// whose independent parts outgrow a single thread.
//
//   HttpCallerLanes lanes(*HttpCallerLoop::of(executor), 4);
//   co_await asio::co_spawn(lanes.executor(i % lanes.size()), part(i), asio::use_awaitable);
//
// Each lane is a thread of its own running an HttpCallerLoop over the same
// services and client, so a part spawned there drives its short exchanges
// from that thread's multi handle. A lane's loop names the loop it was made
// from as its calling_loop(), so a part can hand back what must run on the
// thread that made the call. Cancelling the awaiting coroutine cancels the
// part on its lane (co_spawn hands the signal over). The destructor ends
// the lanes and joins their threads; every part must have ended by then, so
// await what you spawn on a lane.
//
// Thread-safety: made, used and destroyed on the thread of the loop it was
// made from, while that loop runs.
#ifndef ZORBE_PLATFORM_HTTP_CALLER_LOOP_H_
#define ZORBE_PLATFORM_HTTP_CALLER_LOOP_H_

#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "zorbe/platform/caller_loop.h"
#include "zorbe/platform/http_client.h"

namespace zorbe::platform {
namespace http_detail {
class Driver;
}  // namespace http_detail

class HttpCallerLoop : public CallerLoop {
 public:
  // `calling` as for CallerLoop.
  HttpCallerLoop(const asio::any_io_executor& services, std::shared_ptr<HttpClient> client,
                 CallerLoop* calling = nullptr);
  ~HttpCallerLoop() override;

  // The HttpCallerLoop behind `executor`, when it is one's and has not
  // ended; use it only where the loop is known to live (on its thread).
  static HttpCallerLoop* of(const asio::any_io_executor& executor);

  // What the loop was made with.
  const asio::any_io_executor& services_executor() const noexcept { return services_executor_; }
  const std::shared_ptr<HttpClient>& client() const noexcept { return client_; }

 protected:
  void wait(std::unique_lock<std::mutex>& lock) override;
  void wake() override;

 private:
  friend class HttpClient::Engine;

  asio::any_io_executor services_executor_;
  std::shared_ptr<HttpClient> client_;
  // Null when no multi handle could be made: the loop then sleeps on its
  // condition variable and every exchange goes to the driver threads.
  std::shared_ptr<http_detail::Driver> driver_;
  bool woken_ = false;  // guarded by mutex()
};

class HttpCallerLanes {
 public:
  // Starts up to `count` lanes; fewer when the system refuses a thread
  // (size() says how many; none means the caller does the work itself).
  HttpCallerLanes(HttpCallerLoop& loop, std::size_t count);
  HttpCallerLanes(const HttpCallerLanes&) = delete;
  HttpCallerLanes& operator=(const HttpCallerLanes&) = delete;
  ~HttpCallerLanes();

  std::size_t size() const noexcept { return lanes_.size(); }
  asio::any_io_executor executor(std::size_t lane) const;

 private:
  struct Lane;
  std::vector<std::unique_ptr<Lane>> lanes_;
};

}  // namespace zorbe::platform

#endif  // ZORBE_PLATFORM_HTTP_CALLER_LOOP_H_
