// LoopbackServer: a minimal HTTP/1.1 server on 127.0.0.1 for fuzz targets
// that drive a client end to end. One thread answers one connection at a
// time, one request per connection ("connection: close"), from a handler
// the target sets per input. Small and blocking on purpose: every exchange
// stays on this machine, and a fuzz input never waits on a real network.
#ifndef ZORBE_FUZZ_LOOPBACK_SERVER_H_
#define ZORBE_FUZZ_LOOPBACK_SERVER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <format>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "zorbe/platform/text.h"

namespace zorbe::fuzz {

struct LoopbackRequest {
  std::string method;
  // The request target as sent, up to the next space, so a query string stays part of it.
  std::string path;
  std::string range;  // the "range" header's value, if any
  std::string body;
};

struct LoopbackAnswer {
  // Goes into the status line as it is, followed by the fixed reason "X"; an answer that sets
  // nothing is a 200 with an empty body.
  int status = 200;
  std::string body;
};

class LoopbackServer {
 public:
  using Handler = std::function<LoopbackAnswer(const LoopbackRequest&)>;

  LoopbackServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("loopback server: cannot listen");
    }
    // The port was left zero in bind, so the kernel chose a free one and getsockname wrote it back
    // into address. Listening starts before the thread does, so a client may connect as soon as
    // the constructor returns and waits in the backlog.
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
    thread_.detach();  // lives as long as the fuzzing process
  }

  std::string url() const { return std::format("http://127.0.0.1:{}", port_); }

  // Shares its mutex with answer(), which holds it while a handler runs. Once this returns, no
  // call of the previous handler is still running, so a handler may capture a caller's locals by
  // reference if it is replaced before they die. A handler must not call this itself, or it would
  // deadlock.
  void set_handler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

 private:
  void run() {
    for (;;) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      answer(connection);
      ::close(connection);
    }
  }

  void answer(int connection) {
    std::string data;
    std::size_t head_end;
    // One read may bring body bytes along with the head; they stay in data and count towards the
    // body below.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      if (!read_some(connection, data)) return;
    }
    LoopbackRequest request;
    std::size_t content_length = 0;
    std::string_view head(data.data(), head_end);
    std::size_t line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    request.method = line.substr(0, line.find(' '));
    // For "GET /obj/5 HTTP/1.1" this drops 4 bytes and the path becomes "/obj/5". The min covers a
    // line without a space, where the method is the whole line.
    line.remove_prefix(std::min(line.size(), request.method.size() + 1));
    request.path = line.substr(0, line.find(' '));
    while (line_end != std::string_view::npos) {
      head.remove_prefix(line_end + 2);
      line_end = head.find("\r\n");
      line = head.substr(0, line_end);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view value = line.substr(colon + 1);
      while (value.starts_with(' ')) value.remove_prefix(1);
      if (platform::ascii_iequals(line.substr(0, colon), "content-length")) {
        content_length = std::stoull(std::string(value));
      } else if (platform::ascii_iequals(line.substr(0, colon), "range")) {
        request.range = value;
      }
    }
    // The 4 is the blank line's "\r\n\r\n": a head of 60 bytes and a length of 10 need 74 bytes.
    // Appending may move the buffer under head and line, so neither is used from here on.
    while (data.size() < head_end + 4 + content_length) {
      if (!read_some(connection, data)) return;
    }
    request.body = data.substr(head_end + 4, content_length);

    LoopbackAnswer reply;
    {
      std::lock_guard lock(mutex_);
      reply = handler_ ? handler_(request) : LoopbackAnswer{404, ""};
    }
    std::string out = std::format(
        "HTTP/1.1 {} X\r\ncontent-type: application/proto\r\ncontent-length: {}\r\nconnection: close\r\n\r\n",
        reply.status, reply.body.size());
    out += reply.body;
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would end the process.
    for (std::string_view rest = out; !rest.empty();) {
      const ssize_t n = ::send(connection, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  static bool read_some(int connection, std::string& data) {
    char buffer[16384];
    const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    data.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  Handler handler_;
};

}  // namespace zorbe::fuzz

#endif  // ZORBE_FUZZ_LOOPBACK_SERVER_H_
