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
// The fake listens on 127.0.0.1 on a free port and runs as a FakeProcess
// (zorbe/testing/fake_process.h), which ends it with this object.
#ifndef ZORBE_TESTING_FAKES_REMOTE_CALL_FAKE_PROCESS_H_
#define ZORBE_TESTING_FAKES_REMOTE_CALL_FAKE_PROCESS_H_

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "zorbe/testing/fake_process.h"
#include "zorbe/testing/json.h"
#include "zorbe/testing/temp_dir.h"

namespace zorbe::testing {

// Two lowercase digits per byte with no separator, so bytes 0A FF give "0aff". from_hex() reverses
// it.
inline std::string to_hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Iterating as unsigned char keeps c >> 4 within 0 to 15; a negative char would index before the
  // digit table.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Takes digits in pairs and ignores an odd one at the end: "0af" gives the single byte 0A.
// std::stoi throws when a pair does not start with a hex digit.
inline std::string from_hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// One scripted answer (see remote_call_fake.py for the fields).
struct FakeAnswer {
  // Raw message bytes; to_json() turns them into hex, so they need not be valid text.
  std::vector<std::string> messages;
  // 0 is the gRPC status OK, so an answer reports success unless a code is set.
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
  // The text goes into the script unquoted and unescaped, so it must itself be valid JSON.
  static FakeAnswer auth(std::string json) {
    FakeAnswer a;
    a.auth_json = std::move(json);
    return a;
  }

  std::string to_json() const {
    std::string out = "{\"messages\": [";
    for (size_t i = 0; i < messages.size(); ++i) {
      if (i) out += ", ";
      out += json_quote(to_hex(messages[i]));
    }
    out += "], \"code\": " + std::to_string(code) + ", \"message\": " + json_quote(message);
    out += ", \"details_hex\": " + json_quote(to_hex(details));
    out += ", \"delay_ms\": " + std::to_string(delay_ms);
    out += ", \"message_delay_ms\": " + std::to_string(message_delay_ms);
    out += std::string(", \"hang\": ") + (hang ? "true" : "false");
    // Writes an array of two-element arrays rather than an object, so order and repeated keys
    // survive: {"k","1"},{"k","2"} becomes [["k", "1"], ["k", "2"]].
    auto pairs = [](const std::vector<std::pair<std::string, std::string>>& list) {
      std::string text = "[";
      for (size_t i = 0; i < list.size(); ++i) {
        if (i) text += ", ";
        text += "[" + json_quote(list[i].first) + ", " + json_quote(list[i].second) + "]";
      }
      return text + "]";
    };
    out += ", \"initial_metadata\": " + pairs(initial_metadata);
    out += ", \"trailing_metadata\": " + pairs(trailing_metadata);
    // The key is left out altogether when no auth was given, rather than written as null.
    if (auth_json) out += ", \"auth\": " + *auth_json;
    return out + "}";
  }
};

// Answers per method, used in order; the last one repeats.
struct FakeScript {
  std::map<std::string, std::vector<FakeAnswer>> methods;

  // Adding to the same method again appends a further answer instead of replacing the first.
  // Returning the script lets calls be chained.
  FakeScript& add(std::string_view method, FakeAnswer answer) {
    methods[std::string(method)].push_back(std::move(answer));
    return *this;
  }

  std::string to_json() const {
    std::string out = "{\"methods\": {";
    // A map iteration has no index to test, so this flag decides where the separating comma goes.
    bool first = true;
    for (const auto& [method, answers] : methods) {
      if (!first) out += ", ";
      first = false;
      out += json_quote(method) + ": [";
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
  // Decoded request bodies in recorded order; an empty message is kept as an empty string.
  std::vector<std::string> requests;
  double time = 0;  // CLOCK_MONOTONIC seconds, comparable with steady_clock
  bool has_deadline = false;  // the call carried a transport deadline (grpc-timeout)

  // Matches the key exactly, including case, and returns repeated values in recorded order.
  std::vector<std::string> values(std::string_view key) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : metadata) {
      if (k == key) out.push_back(v);
    }
    return out;
  }
};

// Same clock and unit as FakeCall::time, so a test can subtract one from the other.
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
                      std::vector<std::string> extra_args = {})
      : record_(write_files(dir_, script)), process_(program, arguments(tls, extra_args)) {}

  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;
  // The destructor body runs before any member is destroyed, so the child is told to stop while
  // dir_, which holds its script and record, still exists.
  ~FakeServer() { process_.stop(); }

  int port() const { return process_.port(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
  std::string endpoint() const { return "http://" + address(); }

  // Rereads the whole record file each time, so the result is a snapshot that can grow between
  // calls. A line holds five tab-separated fields: method, metadata, requests, time and deadline.
  std::vector<FakeCall> calls() const {
    std::vector<FakeCall> out;
    std::ifstream in(record_);
    std::string line;
    while (std::getline(in, line)) {
      auto fields = split(line, '\t');
      // split() keeps empty fields, so a call without metadata still has five. A line cut off
      // before its last tab is skipped.
      if (fields.size() != 5) continue;
      FakeCall call;
      call.method = fields[0];
      // Items look like key:hex. Since the values are hex, a comma, colon or tab inside one cannot
      // break the splitting.
      for (const auto& item : split(fields[1], ',')) {
        auto colon = item.find(':');
        if (colon == std::string::npos) continue;
        call.metadata.emplace_back(item.substr(0, colon), from_hex(item.substr(colon + 1)));
      }
      auto bar = fields[2].find('|');
      // The explicit count separates no request from one empty request: "0|" gives none, while
      // "1|" gives one empty string although split() returns nothing for the part after the bar.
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
      // Reads before looking at the clock, so even a zero limit gets one read. On timeout it
      // returns what was recorded, possibly fewer than n calls, so the caller must check the size.
      auto got = calls();
      if (got.size() >= n || std::chrono::steady_clock::now() >= until) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  // Keeps empty items between separators, but empty text gives no items at all.
  static std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    if (text.empty()) return out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, sep)) out.push_back(item);
    // std::getline yields no item after a final separator, so it is added here: "a," gives "a" and
    // "".
    if (text.back() == sep) out.emplace_back();
    return out;
  }

  // Writes the script and an empty record into `dir`; returns the record.
  static std::string write_files(const TempDir& dir, const FakeScript& script) {
    // The script has to be on disk before the child starts, as the child gets only its path.
    dir.write("script.json", script.to_json());
    return dir.write("record.tsv", "");
  }

  // Runs while process_ is being initialised and reads dir_ and record_, so both must already be
  // constructed.
  std::vector<std::string> arguments(const std::optional<FakeTls>& tls, std::vector<std::string> extra) const {
    std::vector<std::string> args = {"--script", dir_ / "script.json", "--record", record_};
    if (tls) args.insert(args.end(), {"--tls-cert", tls->cert_path, "--tls-key", tls->key_path});
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // Declaration order matters, because members are initialised in this order: record_ is made by
  // writing files into dir_, and process_ starts with paths from both. Moving process_ up would
  // use members that do not exist yet.
  TempDir dir_;
  std::string record_;
  FakeProcess process_;
};

}  // namespace zorbe::testing

#endif  // ZORBE_TESTING_FAKES_REMOTE_CALL_FAKE_PROCESS_H_
