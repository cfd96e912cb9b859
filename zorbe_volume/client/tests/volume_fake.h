// Scripting the HTTP fake (testing/fakes/http_fake.py, a separate process)
// as the volume service's Connect endpoint and as an object store, plus a
// log sink that keeps the volume client's records and a run of a call with
// one of its waits failing for want of memory.
#ifndef ZORBE_VOLUME_CLIENT_TESTS_VOLUME_FAKE_H_
#define ZORBE_VOLUME_CLIENT_TESTS_VOLUME_FAKE_H_

#include <gtest/gtest.h>

#include <format>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>

#include "http_fake_process.h"
#include "zorbe/platform/log.h"
#include "transport/log_target.h"
#include "zorbe/testing/armed_alloc_faults.h"
#include "zorbe/volume/client.h"

namespace zorbe::volume::test {

namespace log = platform::log;

inline std::string service_path(std::string_view method) {
  return std::format("/zorbe.volume.v2.VolumeService/{}", method);
}

// ACTION JSON of http_fake.py.
inline std::string ok(const google::protobuf::Message& message) {
  return std::format(R"({{"status": 200, "body_b64": "{}"}})",
                     testing::base64_encode(message.SerializeAsString()));
}
inline std::string connect_error(std::string_view code, std::string_view message, int status = 404) {
  std::string body = std::format(R"({{"code": "{}", "message": "{}"}})", code, message);
  return std::format(R"({{"status": {}, "body": {}}})", status, testing::json_quote(body));
}
inline std::string status(int code, std::string_view headers = "[]") {
  return std::format(R"({{"status": {}, "headers": {}}})", code, headers);
}
inline std::string bytes_answer(std::string_view bytes, int code = 200) {
  return std::format(R"({{"status": {}, "body_b64": "{}"}})", code, testing::base64_encode(bytes));
}

// ROUTE JSON: `actions` answer in turn, the last repeats.
inline std::string route(std::string_view method, std::string_view path, std::vector<std::string> actions) {
  std::string list;
  for (const auto& action : actions) list += (list.empty() ? "" : ", ") + action;
  return std::format(R"({{"method": "{}", "path": "{}", "responses": [{}]}})", method, path, list);
}
inline std::string rpc_route(std::string_view method, std::vector<std::string> actions) {
  return route("POST", service_path(method), std::move(actions));
}
// A Connect route that answers only requests whose body holds `needle`
// (for GetFile: the file's path).
inline std::string rpc_route_for(std::string_view method, std::string_view needle, std::vector<std::string> actions) {
  std::string r = rpc_route(method, std::move(actions));
  return std::format(R"({{"body_contains_b64": "{}", {})", testing::base64_encode(needle), r.substr(1));
}
inline std::string routes(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& r : list) out += (out.empty() ? "" : ", ") + r;
  return "[" + out + "]";
}

// The requests that reached `method`, decoded.
template <class Request>
std::vector<Request> calls(const testing::FakeHttpServer& server, std::string_view method) {
  std::vector<Request> out;
  for (const auto& request : server.log().requests) {
    if (request.path != service_path(method)) continue;
    Request decoded;
    decoded.ParseFromString(request.body);
    out.push_back(std::move(decoded));
  }
  return out;
}

class CapturingSink : public log::Sink {
 public:
  bool enabled(std::string_view target, log::Level) const override { return target == kLogTarget; }
  void write(const log::Record& record) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(record.level, std::string(record.message));
  }
  std::vector<std::pair<log::Level, std::string>> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> at(log::Level level) {
    std::vector<std::string> out;
    for (auto& [l, text] : lines()) {
      if (l == level) out.push_back(text);
    }
    return out;
  }
  std::vector<std::string> warnings() { return at(log::Level::kWarn); }
  std::string all_text() {
    std::string out;
    for (auto& [l, text] : lines()) out += text + "\n";
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<log::Level, std::string>> lines_;
};

// Runs `call` (a fixture's run(), whose result has has_value() and
// error()) with the wait after the first `after` unable to be made for want
// of memory, and checks that it succeeds or fails with that failure.
// Returns when it returned (steady_ms()).
template <class Call>
double run_with_one_failed_wait(int after, Call call) {
  std::string outcome;
  double returned = 0;
  {
    testing::ArmedAllocFaults armed({platform::AllocFault::kPark}, 1, after);
    try {
      auto done = call();
      outcome = done ? "ok" : done.error().to_string();
    } catch (const std::runtime_error& e) {
      outcome = e.what();
    }
    returned = testing::steady_ms();
  }
  EXPECT_TRUE(outcome == "ok" || outcome.contains("out of memory") || outcome.contains("bad_alloc")) << outcome;
  return returned;
}

}  // namespace zorbe::volume::test

#endif  // ZORBE_VOLUME_CLIENT_TESTS_VOLUME_FAKE_H_
