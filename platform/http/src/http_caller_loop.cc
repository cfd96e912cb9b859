#include "zorbe/platform/http_caller_loop.h"

#include <utility>

#include "engine.h"

namespace zorbe::platform {

HttpCallerLoop::HttpCallerLoop(const asio::any_io_executor& services, std::shared_ptr<HttpClient> client)
    : CallerLoop(services), client_(std::move(client)) {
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
  if (!driver_) return;
  // What is failed here posts its handler to this loop, which drops it
  // unrun with the rest of its queue.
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

}  // namespace zorbe::platform
