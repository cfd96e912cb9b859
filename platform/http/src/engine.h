// The engine under HttpClient: libcurl easy handles for the requests, a few
// drivers (each a curl multi handle and the thread that drives it) that
// share the transfers, the drivers that blocking calls' own threads drive
// (HttpCallerLoop), and the hand-over of each result to the operation that
// awaits it.
//
// Handlers wait parked (zorbe/platform/detail/park.h) on their own execution
// context: a context that shuts down while a transfer is in flight
// destroys the handler, and the finished transfer then completes nothing.
//
// The path of one exchange, which thread touches what and the lock order:
// platform/http/engine.md.

#ifndef ZORBE_PLATFORM_HTTP_SRC_ENGINE_H_
#define ZORBE_PLATFORM_HTTP_SRC_ENGINE_H_

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <curl/curl.h>

#include <asio/any_completion_handler.hpp>
#include <asio/any_io_executor.hpp>

#include "zorbe/platform/buffer_pool.h"
#include "zorbe/platform/http_client.h"

namespace zorbe::platform {
namespace http_detail {

// Settings read from the environment when a client is made, and the
// client's options.
struct Settings {
  std::optional<std::string> http_proxy;
  std::optional<std::string> https_proxy;
  std::optional<std::string> no_proxy;
  // The system trust store: SSL_CERT_FILE and SSL_CERT_DIR when either is
  // set, else libcurl's default bundle and directory.
  std::optional<std::string> ca_file;
  std::optional<std::string> ca_dir;
  // libcurl's default bundle does not exist: the store is read without it.
  bool no_default_ca_file = false;
  HttpClientOptions::KeepAlive keep_alive;

  static Settings from_env();
};

// libcurl's process-wide set-up, done once.
void global_init();

struct Transfer;

// One curl multi handle (with its pool of idle connections), the transfers
// in it and the easy handles they leave behind. A driver is driven either
// by a thread of its own, which starts with the first transfer, or by a
// caller loop's thread, which runs turn() and poll() while it waits for
// work.
//
// Every easy handle stays with one driver and is touched on its driving
// thread only, from the request's set-up to its clean-up: libcurl keeps
// state of a handle in the multi handle it ran in, so a handle that moved
// to another driver's thread would be read by one thread while the other
// frees it.
class Driver {
 public:
  // `multi` given: a driver for a caller loop, over that handle.
  explicit Driver(HttpClient::Engine& engine, CURLM* multi = nullptr);
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Transfers handed to this driver and not yet completed.
  int load() const { return load_.load(std::memory_order_relaxed); }
  void claim();
  void unclaim();

  // Starts the driving thread on first use. The thread keeps `engine`
  // (and so this driver) alive until it returns. Returns the failure text.
  std::optional<std::string> ensure_started(std::shared_ptr<HttpClient::Engine> engine);

  // Queue work for the driving thread. A caller loop's driver takes
  // submissions from its own thread only.
  void submit(std::shared_ptr<Transfer> transfer);
  void cancel(std::weak_ptr<Transfer> transfer);
  // Fails every transfer (in the next turn) and joins the driving thread.
  void stop();
  // The easy handles kept for later transfers are freed in the next turn,
  // unless the client has a transfer under way again by then.
  void release_idle_handles();

  // One round of driving, by the driving thread or a caller loop between
  // its handlers. Takes the queues, adds and cancels, lets libcurl move
  // data, and completes what finished (the handlers are posted, never run
  // here). Returns how many transfers were completed, or -1 once stopped,
  // when every transfer has been failed.
  int turn();
  // Waits until a socket is ready, libcurl has a timeout due, or
  // wake_up() is called (from any thread); at most a second.
  void poll();
  void wake_up();
  // Stops and fails what is left; returns the multi handle, empty of
  // transfers, with its idle connections.
  CURLM* close();

 private:
  // Easy handles kept between transfers, each with a send buffer of up
  // to 256 KiB.
  static constexpr std::size_t kMaxIdleHandles = 8;

  // Makes the driver look at its queues: its poll returns at once, now or
  // when it next polls. One wake-up serves every entry queued before the
  // driver takes the queues, so a busy driver is woken once per round of
  // its loop, not once per request. Called with `mutex_` held.
  void wake();
  // Gives the transfer an easy handle (a kept one when there is one) set
  // up for its request. Returns the failure text.
  std::optional<std::string> attach(Transfer& t);
  // Enters an added transfer in active_; false when there is no memory
  // for it.
  bool track(const std::shared_ptr<Transfer>& t) noexcept;
  // The handle of a transfer that ran to its end serves a later one; one
  // taken out midway is not trusted again.
  void finish(Transfer& t, HttpResult result, bool ran_to_end = false);
  void done(Transfer& t, HttpResult result);
  void drop_idle_handles();

  HttpClient::Engine& engine_;  // outlives this driver
  const bool caller_driven_;
  std::atomic<int> load_ = 0;
  std::mutex mutex_;
  bool started_;
  bool stopping_ = false;
  bool woken_ = false;  // a wake-up is pending that the driver has not seen
  bool release_idle_ = false;
  // idle_ is not empty; read by other threads to skip a needless wake-up.
  std::atomic<bool> keeps_idle_ = false;
  std::optional<std::string> start_error_;
  CURLM* multi_;
  std::thread thread_;
  std::vector<std::shared_ptr<Transfer>> to_add_;
  std::vector<std::weak_ptr<Transfer>> to_cancel_;
  // Touched by the driving thread only.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  std::vector<std::shared_ptr<Transfer>> adds_;
  std::vector<std::weak_ptr<Transfer>> cancels_;
  std::vector<CURL*> idle_;
};

}  // namespace http_detail

class HttpClient::Engine : public std::enable_shared_from_this<HttpClient::Engine> {
 public:
  explicit Engine(http_detail::Settings settings);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Runs one exchange and completes `handler` on `executor` with its
  // result, whatever happens (unless the executor's context goes first).
  void start(HttpRequest request, asio::any_completion_handler<void(HttpResult)> handler,
             asio::any_io_executor executor);

  // Fails every transfer in flight and joins the driving thread.
  void stop();

  // A multi handle for a caller loop's driver: one a loop gave back (with
  // its idle connections) when there is one, else a new one; null when
  // out of memory. Given back when the loop ends. Until then the loop
  // counts as a transfer under way: the blocking call's exchanges follow
  // one another with gaps between them, and the body pool and the idle
  // easy handles must not be let go in every gap.
  CURLM* take_multi();
  void give_back_multi(CURLM* multi);

 private:
  friend class http_detail::Driver;

  // Upper bound on driving threads (two per core below it); each has its
  // own curl multi handle and its own pool of idle connections. A thread
  // copies a body into or out of libcurl's buffers while the next waits on
  // its sockets, so several of them keep the links busy on a loaded machine.
  // libcurl moves one send buffer per upload each time round a driver's
  // loop, so the sockets of a driver's other uploads wait while it copies:
  // fewer uploads per driver keep more of them fed.
  static constexpr std::size_t kMaxDrivers = 16;
  static constexpr std::size_t kDriversPerCore = 2;
  // Bound on the multi handles kept for caller loops between their calls:
  // one per thread that makes blocking calls at once, as a rule.
  static constexpr std::size_t kMaxIdleMultis = 16;

  static std::size_t driver_count();
  const std::shared_ptr<http_detail::Driver>& pick_driver();

  // Count the transfers under way. The body pool and the drivers' idle
  // easy handles serve them only: when the last one ends they let their
  // memory go, and what is handed back while none is under way is freed,
  // so an idle client holds no transfer memory between calls.
  void transfer_started();
  void transfer_ended();
  bool idle();
  // More than one transfer is under way.
  bool others_under_way();

  http_detail::Settings settings_;
  std::shared_ptr<BufferPool> pool_;
  std::mutex in_flight_mutex_;
  std::size_t in_flight_ = 0;
  std::vector<CURLM*> idle_multis_;  // guarded by in_flight_mutex_
  std::vector<std::shared_ptr<http_detail::Driver>> drivers_;
};

}  // namespace zorbe::platform

#endif  // ZORBE_PLATFORM_HTTP_SRC_ENGINE_H_
