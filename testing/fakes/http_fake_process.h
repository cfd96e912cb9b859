// FakeHttpServer: runs testing/fakes/http_fake.py as a child process on
// loopback for C++ tests, scripts its routes and reads back what it saw.
//
// The child runs as a FakeProcess (zorbe/testing/fake_process.h). Control
// requests use a plain blocking socket so that the client under test is
// never needed to drive its own fake.
//
// Not thread-safe; one test thread drives it.

#ifndef ZORBE_TESTING_FAKES_HTTP_FAKE_PROCESS_H_
#define ZORBE_TESTING_FAKES_HTTP_FAKE_PROCESS_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "zorbe/platform/headers.h"
#include "zorbe/platform/text.h"
#include "zorbe/testing/fake_process.h"
#include "zorbe/testing/json.h"

namespace zorbe::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string target;
  int concurrency = 0;
  int client_port = 0;  // the client's end of the connection
  double arrival_ms = 0;
  double done_ms = 0;
  // When the client closed the connection while the answer was held back
  // (delay_ms), on the clock of std::chrono::steady_clock in milliseconds.
  std::optional<double> hangup_ms;
  bool open = false;  // the fake is still holding or answering it
  platform::HeaderList headers;
  std::string body;

  // Values of every header named `name` (ASCII case-insensitive), in order.
  std::vector<std::string> header_values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) {
      if (platform::ascii_iequals(n, name)) out.push_back(v);
    }
    return out;
  }
};

struct RecordedLog {
  std::vector<RecordedRequest> requests;
  int peak_concurrency = 0;
};

// Now in milliseconds of std::chrono::steady_clock: the fake's clock of
// arrival_ms, done_ms and hangup_ms (both read CLOCK_MONOTONIC).
inline double steady_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline std::string base64_decode(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  int bits = 0, acc = 0;
  for (char c : in) {
    int v = value(c);
    if (v < 0) continue;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

inline std::string base64_encode(std::string_view in) {
  static constexpr char kChars[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) | static_cast<unsigned char>(in[i + 2]);
    out += {kChars[v >> 18], kChars[(v >> 12) & 63], kChars[(v >> 6) & 63], kChars[v & 63]};
  }
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += {kChars[v >> 18], kChars[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += {kChars[v >> 18], kChars[(v >> 12) & 63], kChars[(v >> 6) & 63], '='};
  }
  return out;
}

class FakeHttpServer {
 public:
  // `extra_args` go to http_fake.py, e.g. {"--store"}; `env` entries
  // ("NAME=value") are added to its environment.
  explicit FakeHttpServer(std::vector<std::string> extra_args = {}, std::vector<std::string> env = {})
      : process_("http_fake.py", std::move(extra_args), std::move(env)), port_(process_.port()) {}

  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path = "/", std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // `routes_json` is the JSON array of routes (see http_fake.py).
  void script(std::string_view routes_json) const {
    control("POST", "/__control/script", "{\"routes\": " + std::string(routes_json) + "}");
  }

  void reset() const { control("POST", "/__control/reset", ""); }

  // The requests still in flight at `at_ms` (steady_ms()): neither
  // answered, dropped nor hung up on by the client by then. The fake sees
  // a hang-up a moment after it happens, so one up to `slack_ms` later
  // counts, and the log is read once that much time has passed.
  std::vector<RecordedRequest> in_flight_at(double at_ms, double slack_ms = 1000) const {
    const double wait = at_ms + slack_ms - steady_ms();
    if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(wait));
    std::vector<RecordedRequest> out;
    for (auto& r : log().requests) {
      const bool ended = r.hangup_ms ? *r.hangup_ms <= at_ms + slack_ms : !r.open && r.done_ms <= at_ms;
      if (!ended) out.push_back(std::move(r));
    }
    return out;
  }

  RecordedLog log() const {
    std::string text = control("GET", "/__control/log.txt", "");
    RecordedLog log;
    RecordedRequest current;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(pos, end - pos);
      pos = end + 1;
      if (line.starts_with("REQUEST ")) {
        current = RecordedRequest{};
        char method[32], path[1024];
        std::sscanf(line.c_str(), "REQUEST %31s %1023s %d %lf %lf", method, path,
                    &current.concurrency, &current.arrival_ms, &current.done_ms);
        current.method = method;
        current.path = path;
      } else if (line.starts_with("TARGET ")) {
        current.target = line.substr(7);
      } else if (line.starts_with("CLIENT_PORT ")) {
        current.client_port = std::stoi(line.substr(12));
      } else if (line.starts_with("HANGUP ")) {
        current.hangup_ms = std::stod(line.substr(7));
      } else if (line == "OPEN") {
        current.open = true;
      } else if (line.starts_with("HEADER ")) {
        size_t tab = line.find('\t');
        current.headers.emplace_back(line.substr(7, tab - 7), line.substr(tab + 1));
      } else if (line.starts_with("BODY ")) {
        current.body = base64_decode(line.substr(5));
      } else if (line == "END") {
        log.requests.push_back(std::move(current));
      } else if (line.starts_with("PEAK ")) {
        log.peak_concurrency = std::stoi(line.substr(5));
      }
    }
    return log;
  }

 private:
  std::string control(std::string_view method, std::string_view path, std::string_view body) const {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      throw std::runtime_error("cannot reach fake server");
    }
    std::string request = std::string(method) + " " + std::string(path) +
                          " HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\ncontent-length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
    for (size_t sent = 0; sent < request.size();) {
      ssize_t n = write(fd, request.data() + sent, request.size() - sent);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    std::string response;
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) response.append(buf, static_cast<size_t>(n));
    close(fd);
    size_t split = response.find("\r\n\r\n");
    return split == std::string::npos ? std::string() : response.substr(split + 4);
  }

  FakeProcess process_;
  int port_ = 0;
};

}  // namespace zorbe::testing

#endif  // ZORBE_TESTING_FAKES_HTTP_FAKE_PROCESS_H_
