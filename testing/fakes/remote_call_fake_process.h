// Test helper: runs testing/fakes/remote_call_fake.py as a child process and
// reads back what it recorded. Used by the C++ tests of the remote-call
// client and of service authentication.
//
//   FakeScript script;
//   script.add(kEnqueuePath, FakeAnswer::message(encoded_response));
//   FakeServer server(script);
//   ... connect to server.endpoint() ...
//   auto calls = server.calls();
//
// The fake listens on 127.0.0.1 on a free port. The destructor closes the
// child's stdin (which ends it), waits a bounded time, then kills it.
// Needs ZORBE_SOURCE_DIR and ZORBE_BINARY_DIR from the environment, or the
// macros ZORBE_TEST_SOURCE_DIR and ZORBE_TEST_BINARY_DIR at compile time.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace zorbe::testing {

inline std::string to_hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

inline std::string from_hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

inline std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

// One scripted answer (see remote_call_fake.py for the fields).
struct FakeAnswer {
  std::vector<std::string> messages;
  int code = 0;
  std::string message;
  std::string details;
  int delay_ms = 0;
  int message_delay_ms = 0;
  bool hang = false;
  std::vector<std::pair<std::string, std::string>> initial_metadata;
  std::vector<std::pair<std::string, std::string>> trailing_metadata;
  // Raw JSON of an "auth" object, e.g. {"token": "t", "expires_in_s": 3600}.
  std::optional<std::string> auth_json;

  static FakeAnswer with_messages(std::vector<std::string> messages) {
    FakeAnswer a;
    a.messages = std::move(messages);
    return a;
  }
  static FakeAnswer status(int code, std::string message) {
    FakeAnswer a;
    a.code = code;
    a.message = std::move(message);
    return a;
  }
  static FakeAnswer hanging() {
    FakeAnswer a;
    a.hang = true;
    return a;
  }
  static FakeAnswer auth(std::string json) {
    FakeAnswer a;
    a.auth_json = std::move(json);
    return a;
  }

  std::string to_json() const {
    std::string out = "{\"messages\": [";
    for (size_t i = 0; i < messages.size(); ++i) {
      if (i) out += ", ";
      out += json_string(to_hex(messages[i]));
    }
    out += "], \"code\": " + std::to_string(code) + ", \"message\": " + json_string(message);
    out += ", \"details_hex\": " + json_string(to_hex(details));
    out += ", \"delay_ms\": " + std::to_string(delay_ms);
    out += ", \"message_delay_ms\": " + std::to_string(message_delay_ms);
    out += std::string(", \"hang\": ") + (hang ? "true" : "false");
    auto pairs = [](const std::vector<std::pair<std::string, std::string>>& list) {
      std::string text = "[";
      for (size_t i = 0; i < list.size(); ++i) {
        if (i) text += ", ";
        text += "[" + json_string(list[i].first) + ", " + json_string(list[i].second) + "]";
      }
      return text + "]";
    };
    out += ", \"initial_metadata\": " + pairs(initial_metadata);
    out += ", \"trailing_metadata\": " + pairs(trailing_metadata);
    if (auth_json) out += ", \"auth\": " + *auth_json;
    return out + "}";
  }
};

// Answers per method, used in order; the last one repeats.
struct FakeScript {
  std::map<std::string, std::vector<FakeAnswer>> methods;

  FakeScript& add(std::string_view method, FakeAnswer answer) {
    methods[std::string(method)].push_back(std::move(answer));
    return *this;
  }

  std::string to_json() const {
    std::string out = "{\"methods\": {";
    bool first = true;
    for (const auto& [method, answers] : methods) {
      if (!first) out += ", ";
      first = false;
      out += json_string(method) + ": [";
      for (size_t i = 0; i < answers.size(); ++i) {
        if (i) out += ", ";
        out += answers[i].to_json();
      }
      out += "]";
    }
    return out + "}}";
  }
};

// One call as the fake saw it.
struct FakeCall {
  std::string method;
  std::vector<std::pair<std::string, std::string>> metadata;
  std::vector<std::string> requests;
  double time = 0;  // CLOCK_MONOTONIC seconds, comparable with steady_clock
  bool has_deadline = false;  // the call carried a transport deadline (grpc-timeout)

  std::vector<std::string> values(std::string_view key) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : metadata) {
      if (k == key) out.push_back(v);
    }
    return out;
  }
};

inline double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct FakeTls {
  std::string cert_path;
  std::string key_path;
};

class FakeServer {
 public:
  // `program` is a fake in testing/fakes taking --script and --record;
  // `extra_args` are appended to its command line.
  explicit FakeServer(const FakeScript& script, std::optional<FakeTls> tls = std::nullopt,
                      std::string program = "remote_call_fake.py",
                      std::vector<std::string> extra_args = {}) {
    const char* source = std::getenv("ZORBE_SOURCE_DIR");
    const char* binary = std::getenv("ZORBE_BINARY_DIR");
#ifdef ZORBE_TEST_SOURCE_DIR
    if (source == nullptr) source = ZORBE_TEST_SOURCE_DIR;
#endif
#ifdef ZORBE_TEST_BINARY_DIR
    if (binary == nullptr) binary = ZORBE_TEST_BINARY_DIR;
#endif
    if (source == nullptr || binary == nullptr) {
      throw std::runtime_error("ZORBE_SOURCE_DIR and ZORBE_BINARY_DIR must be set");
    }
    dir_ = std::filesystem::temp_directory_path() /
           ("zorbe-fake-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "script.json") << script.to_json();
    record_ = dir_ / "record.tsv";
    std::ofstream(record_).flush();

    std::vector<std::string> args = {"python3",
                                     std::string(source) + "/testing/fakes/" + program,
                                     "--script", (dir_ / "script.json").string(),
                                     "--record", record_.string()};
    if (tls) {
      args.insert(args.end(), {"--tls-cert", tls->cert_path, "--tls-key", tls->key_path});
    }
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).starts_with("PYTHONPATH=")) continue;
      env.emplace_back(*e);
    }
    env.push_back("PYTHONPATH=" + std::string(binary) + "/pyproto");

    int in_pipe[2];
    int out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    stdin_ = in_pipe[1];
    if (rc != 0) {
      ::close(out_pipe[0]);
      throw std::runtime_error("cannot start python3");
    }
    std::string line;
    char c;
    while (::read(out_pipe[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out_pipe[0]);
    if (!line.starts_with("PORT ")) {
      stop();
      throw std::runtime_error("fake server did not start: " + line);
    }
    port_ = std::stoi(line.substr(5));
  }

  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;
  ~FakeServer() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string endpoint() const { return "http://" + address(); }

  std::vector<FakeCall> calls() const {
    std::vector<FakeCall> out;
    std::ifstream in(record_);
    std::string line;
    while (std::getline(in, line)) {
      auto fields = split(line, '\t');
      if (fields.size() != 5) continue;
      FakeCall call;
      call.method = fields[0];
      for (const auto& item : split(fields[1], ',')) {
        auto colon = item.find(':');
        if (colon == std::string::npos) continue;
        call.metadata.emplace_back(item.substr(0, colon), from_hex(item.substr(colon + 1)));
      }
      auto bar = fields[2].find('|');
      size_t count = std::stoul(fields[2].substr(0, bar));
      auto hexes = split(fields[2].substr(bar + 1), ',');
      for (size_t i = 0; i < count; ++i) call.requests.push_back(i < hexes.size() ? from_hex(hexes[i]) : "");
      call.time = std::stod(fields[3]);
      call.has_deadline = fields[4] != "none";
      out.push_back(std::move(call));
    }
    return out;
  }

  std::vector<FakeCall> calls(std::string_view method) const {
    std::vector<FakeCall> out;
    for (auto& call : calls()) {
      if (call.method == method) out.push_back(std::move(call));
    }
    return out;
  }

  // Waits until at least `n` calls are recorded or `limit` passes.
  std::vector<FakeCall> wait_for_calls(size_t n, std::chrono::milliseconds limit) const {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto got = calls();
      if (got.size() >= n || std::chrono::steady_clock::now() >= until) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }

  static std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    if (text.empty()) return out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, sep)) out.push_back(item);
    if (text.back() == sep) out.emplace_back();
    return out;
  }

  void stop() {
    if (stdin_ >= 0) {
      ::close(stdin_);
      stdin_ = -1;
    }
    if (pid_ <= 0) return;
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::filesystem::path dir_;
  std::filesystem::path record_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

// A port on 127.0.0.1 that nothing listens on (bound, then released).
inline int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// Threads of this process right now.
inline size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace zorbe::testing
