// GCC reports a false "may be used uninitialized" inside Asio's
// any_completion_handler when it moves the result into the handler.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "engine.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <format>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/execution.hpp>
#include <asio/prefer.hpp>

#include "curl_memory.h"
#include "request_rules.h"
#include "zorbe/platform/alloc_faults.h"
#include "zorbe/platform/buffer_pool.h"
#include "zorbe/platform/http_caller_loop.h"
#include "zorbe/platform/http_response_head.h"
#include "zorbe/platform/detail/park.h"
#include "zorbe/platform/parallelism.h"
#include "zorbe/platform/root_certificates.h"
#include "zorbe/platform/text.h"

namespace zorbe::platform {
namespace http_detail {
namespace {

constexpr std::string_view kShutDown = "error sending request: the HTTP client was shut down";
constexpr std::string_view kCancelled = "error sending request: the request was cancelled";
constexpr std::string_view kConnectionLost =
    "error sending request: the connection was lost before any response arrived";

// libcurl's receive buffer, larger than its default so that multi-megabyte
// bodies arrive in few callbacks.
constexpr long kReceiveBufferBytes = 512 * 1024;
// libcurl's receive buffer for a short exchange (service answers, objects
// of small files), which a blocking call's own thread or a lane drives on
// a multi handle of its own. libcurl takes it afresh for every exchange on
// a multi handle that has no other under way, and such an answer arrives
// in a few of these: kReceiveBufferBytes would cost each calling thread
// and lane eight times the memory.
constexpr long kShortReceiveBufferBytes = 64 * 1024;
// libcurl's send buffer for bodies at least this large. libcurl sends one
// buffer per transfer each time round its loop, so with its default of
// 64 KiB each upload costs four times the turns (a quarter more CPU time
// for 8 parallel 4 MiB PUTs). Larger is worse again: at 512 KiB the page
// faults of a buffer's first use and the copy through memory beyond the
// CPU caches cost a third of the upload's CPU time.
constexpr long kUploadBufferBytes = 256 * 1024;
// libcurl's send buffer for every other exchange, GETs included: its
// smallest. libcurl allocates it whole and keeps it in the easy handle, and
// it mostly holds only the request's head, where libcurl's default would
// be 64 KiB.
constexpr long kSmallUploadBufferBytes = 16 * 1024;
// Cap on the up-front reservation for a response body: a peer's
// Content-Length alone must not make us allocate without bound.
constexpr curl_off_t kMaxBodyReservation = 64 * 1024 * 1024;
// Large response bodies go back to the engine's pool when their last owner
// lets go and serve the next large response: fresh memory costs a page
// fault per page on first write, which on fast links takes as long as the
// copy itself. The pool keeps at most kMaxPooledBytes, and nothing once no
// transfer is under way.
constexpr std::size_t kMinPooledBody = 64 * 1024;
constexpr std::size_t kMaxPooledBytes = 64 * 1024 * 1024;

// A failure's text on a driver thread, which must complete the transfer
// whatever memory is left: without room for the text the transfer fails
// with "out of memory", which needs none.
HttpError failure(std::string_view text) noexcept {
  try {
    alloc_fault_point(AllocFault::kDriverText);
    return HttpError{std::string(text)};
  } catch (const std::bad_alloc&) {
    return HttpError{"out of memory"};
  }
}

std::optional<std::string> env_value(const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    if (name == nullptr) continue;
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return std::string(value);
  }
  return std::nullopt;
}

}  // namespace

// Where the result of a transfer waits for its parked handler to run.
using Outcome = std::optional<HttpResult>;

// One exchange in flight. Once submitted, everything but `cancelled` is
// touched only by the driving thread, which completes it exactly once.
struct Transfer {
  HttpRequest request;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::size_t upload_offset = 0;
  // The request has gone out; libcurl may not send it again (see
  // refuse_resend).
  bool request_sent = false;
  bool resend_refused = false;
  std::string resend_cause;

  HttpResponseHead head;
  bool out_of_memory = false;
  bool body_truncated = false;
  Bytes response_body;
  char errbuf[CURL_ERROR_SIZE] = {};

  std::shared_ptr<BufferPool> pool;
  std::atomic<bool> cancelled = false;
  std::shared_ptr<detail::Waiter> waiter;
  std::shared_ptr<Outcome> outcome;

  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(header_list);
  }
};

namespace {

void complete(Transfer& t, HttpResult result) {
  *t.outcome = std::move(result);
  // False when the handler's context has shut down: nothing to resume.
  t.waiter->wake({});
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  try {
    t->head.add_line(std::string_view(data, bytes));
    return bytes;
  } catch (...) {
    t->out_of_memory = true;
    return 0;
  }
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  try {
    const std::uint64_t limit = t->request.max_body_bytes.value_or(std::numeric_limits<std::uint64_t>::max());
    if (t->response_body.empty()) {
      curl_off_t length = -1;
      if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
          length > 0) {
        const size_t want = static_cast<size_t>(
            std::min<std::uint64_t>(static_cast<std::uint64_t>(std::min(length, kMaxBodyReservation)), limit));
        if (want >= kMinPooledBody && t->pool) {
          t->response_body = t->pool->take(want);
          t->response_body.clear();
        }
        t->response_body.reserve(want);
      }
    }
    if (t->response_body.size() + bytes > limit) {
      // Keep what fits and stop reading: returning short ends the transfer.
      append_bytes(t->response_body,
                   std::span(reinterpret_cast<const std::uint8_t*>(data), limit - t->response_body.size()));
      t->body_truncated = true;
      return 0;
    }
    append_bytes(t->response_body, std::span(reinterpret_cast<const std::uint8_t*>(data), bytes));
    return bytes;
  } catch (...) {
    t->out_of_memory = true;
    return 0;
  }
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const Bytes* body = t->request.body.get();
  if (body == nullptr) return 0;
  size_t n = std::min(size * count, body->size() - t->upload_offset);
  std::copy_n(body->data() + t->upload_offset, n, buffer);
  t->upload_offset += n;
  return n;
}

// libcurl resends a request on its own, at once and unseen, when a reused
// connection dies before any answer. Whether the server acted on the first
// one is unknown, and every caller's retry policy counts its attempts and
// waits between them, so the transfer fails instead and the caller
// decides. Two callbacks refuse the resend: rewinding a body is its first
// step, and a second pre-request call (made right before a request goes
// out) is the resend itself, whatever the method.
void refuse_resend(Transfer& t) {
  if (t.resend_refused) return;
  t.resend_refused = true;
  try {
    // The failure that made libcurl turn to resending, when it reported one.
    t.resend_cause = t.errbuf;
  } catch (...) {
  }
}

int on_seek(void* user, curl_off_t, int) {
  refuse_resend(*static_cast<Transfer*>(user));
  return CURL_SEEKFUNC_CANTSEEK;
}

int on_prerequest(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  if (t->request_sent) {
    refuse_resend(*t);
    return CURL_PREREQFUNC_ABORT;
  }
  t->request_sent = true;
  return CURL_PREREQFUNC_OK;
}

HttpResult finished_result(Transfer& t, CURLcode code) {
  try {
    const bool stopped_at_limit = code == CURLE_WRITE_ERROR && t.body_truncated;
    if ((code == CURLE_OK || stopped_at_limit) && !t.out_of_memory) {
      long status = 0;
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
      HttpResponse response;
      response.status = static_cast<std::uint16_t>(status);
      response.headers = t.head.take_headers();
      response.body = t.pool ? t.pool->share(std::move(t.response_body))
                             : std::make_shared<const Bytes>(std::move(t.response_body));
      response.body_truncated = t.body_truncated;
      return response;
    }
    std::string_view what =
        t.head.complete() ? "error reading response body" : "error sending request";
    std::string text;
    if (t.out_of_memory) {
      text = std::format("{}: out of memory", what);
    } else if (t.resend_refused) {
      text = t.resend_cause.empty() ? std::string(kConnectionLost)
                                    : std::format("{} ({})", kConnectionLost, t.resend_cause);
    } else {
      std::string_view detail(t.errbuf);
      std::string_view summary = curl_easy_strerror(code);
      text = detail.empty() || detail == summary
                 ? std::format("{}: {}", what, summary)
                 : std::format("{}: {} ({})", what, summary, detail);
    }
    return std::unexpected(HttpError{redact_url_secrets(std::move(text), t.request.url)});
  } catch (...) {
    return std::unexpected(HttpError{"out of memory"});
  }
}

// The built-in root certificates as OpenSSL objects, parsed on first use.
// They are never freed, nor is the list that holds them, so they stay
// reachable to the end: OpenSSL's own clean-up at exit may run before static
// destructors would.
const std::vector<X509*>& builtin_roots() {
  static const std::vector<X509*>* const roots = [] {
    auto* out = new std::vector<X509*>;
    std::string_view pem = builtin_root_certificates();
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    while (X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr) {
      out->push_back(cert);
    }
    BIO_free(bio);
    // The end of the text reads as an error; libcurl must not find it on
    // this thread's queue later.
    ERR_clear_error();
    return out;
  }();
  return *roots;
}

// libcurl calls this with the TLS context of each new connection, to the
// server or to an HTTPS proxy: the built-in roots join the system's
// certificates in its store. libcurl may share one store among the
// connections of a multi handle; adding a certificate that is already there
// changes nothing.
CURLcode add_builtin_roots(CURL*, void* ssl_ctx, void*) {
  try {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    for (X509* cert : builtin_roots()) X509_STORE_add_cert(store, cert);
    ERR_clear_error();
    return CURLE_OK;
  } catch (...) {
    return CURLE_OUT_OF_MEMORY;
  }
}

// The callback above knows OpenSSL's types only; another TLS library would
// hand it a context of its own kind.
bool tls_is_openssl() {
  static const bool openssl = [] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info->ssl_version != nullptr && std::string_view(info->ssl_version).starts_with("OpenSSL/");
  }();
  return openssl;
}

// A keep-alive setting in libcurl's unit: whole seconds, rounded up, at
// least one.
long whole_seconds(Duration d) {
  constexpr std::uint64_t kMax = std::numeric_limits<int>::max();
  if (d.secs() >= kMax) return static_cast<long>(kMax);
  return static_cast<long>(std::max<std::uint64_t>(d.secs() + (d.subsec_nanos() > 0 ? 1 : 0), 1));
}

// The kernel probes only an idle connection: while a request it has sent
// waits for its acknowledgement, keep-alive is silent, and a peer that
// vanished since the connection was last used would be given up only when
// the retransmissions do, some twenty minutes later. TCP_USER_TIMEOUT ends
// the connection once data has gone unacknowledged for as long as
// keep-alive takes to give up on an idle one (with keep-alive on, the
// kernel then also ends an idle connection at that age, after its first
// unanswered probe). A live peer acknowledges what it receives however
// slowly it answers, so this limits no live exchange.
int on_socket(void* user, curl_socket_t fd, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  const auto& keep_alive = static_cast<const Settings*>(user)->keep_alive;
  const std::uint64_t seconds = static_cast<std::uint64_t>(whole_seconds(keep_alive.idle)) +
                                static_cast<std::uint64_t>(whole_seconds(keep_alive.interval)) *
                                    static_cast<std::uint64_t>(std::max(keep_alive.probes, 1));
  const int ms = static_cast<int>(std::min<std::uint64_t>(seconds * 1000, std::numeric_limits<int>::max()));
  // A socket that refuses it still works; it only learns of a vanished
  // peer later.
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
  return CURL_SOCKOPT_OK;
}

// Sets up the easy handle of a validated request (a fresh one or one reset
// to libcurl's defaults). Returns the failure text.
std::optional<std::string> prepare(Transfer& t, const Settings& settings) {
  if (t.easy == nullptr) return "error sending request: out of memory";
  CURL* e = t.easy;
  const HttpRequest& r = t.request;
  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1});
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // 0 would mean libcurl's default of 300 s; the largest value it accepts
  // (about 49 days) is as good as none.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(UINT_MAX));
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, r.short_exchange ? kShortReceiveBufferBytes : kReceiveBufferBytes);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &on_prerequest);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
  const auto& keep_alive = settings.keep_alive;
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, whole_seconds(keep_alive.idle));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, whole_seconds(keep_alive.interval));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPCNT, static_cast<long>(std::max(keep_alive.probes, 1)));
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &on_socket);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, const_cast<Settings*>(&settings));

  const bool https = r.url.size() >= 6 && ascii_iequals(std::string_view(r.url).substr(0, 6), "https:");
  const auto& proxy = https ? settings.https_proxy : settings.http_proxy;
  // An explicit empty proxy keeps libcurl from reading the environment on
  // its own terms.
  curl_easy_setopt(e, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  if (settings.no_proxy) curl_easy_setopt(e, CURLOPT_NOPROXY, settings.no_proxy->c_str());
  if (settings.ca_file || settings.ca_dir) {
    const char* file = settings.ca_file ? settings.ca_file->c_str() : nullptr;
    const char* dir = settings.ca_dir ? settings.ca_dir->c_str() : nullptr;
    curl_easy_setopt(e, CURLOPT_CAINFO, file);
    curl_easy_setopt(e, CURLOPT_CAPATH, dir);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, file);
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, dir);
  } else if (settings.no_default_ca_file) {
    curl_easy_setopt(e, CURLOPT_CAINFO, static_cast<char*>(nullptr));
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, static_cast<char*>(nullptr));
  }
  if (tls_is_openssl()) curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &add_builtin_roots);

  const bool large_body = r.body && r.body->size() >= static_cast<std::size_t>(kUploadBufferBytes);
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, large_body ? kUploadBufferBytes : kSmallUploadBufferBytes);
  if (r.method == "GET" && !r.body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (r.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_off_t size = r.body ? static_cast<curl_off_t>(r.body->size()) : 0;
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, size);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &on_read);
    curl_easy_setopt(e, CURLOPT_READDATA, &t);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &on_seek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
    if (r.method != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }

  for (const auto& [name, value] : r.headers) {
    // "Name:" would remove a header in libcurl; "Name;" sends it empty.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(t.header_list, line.c_str());
    if (next == nullptr) return "error sending request: out of memory";
    t.header_list = next;
  }
  curl_slist* next = curl_slist_append(t.header_list, "Expect:");
  if (next == nullptr) return "error sending request: out of memory";
  t.header_list = next;
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
  return std::nullopt;
}

}  // namespace

Settings Settings::from_env() {
  Settings s;
  auto all = env_value("all_proxy", "ALL_PROXY");
  s.http_proxy = env_value("http_proxy", "HTTP_PROXY");
  if (!s.http_proxy) s.http_proxy = all;
  s.https_proxy = env_value("https_proxy", "HTTPS_PROXY");
  if (!s.https_proxy) s.https_proxy = all;
  s.no_proxy = env_value("no_proxy", "NO_PROXY");
  s.ca_file = env_value("SSL_CERT_FILE", nullptr);
  s.ca_dir = env_value("SSL_CERT_DIR", nullptr);
  if (!s.ca_file && !s.ca_dir) {
    // libcurl refuses every TLS connection when its default bundle is
    // missing; without it the built-in roots are still there to trust.
    CURL* probe = curl_easy_init();
    char* path = nullptr;
    if (probe != nullptr && curl_easy_getinfo(probe, CURLINFO_CAINFO, &path) == CURLE_OK && path != nullptr) {
      std::error_code ignored;
      s.no_default_ca_file = !std::filesystem::exists(path, ignored);
    }
    curl_easy_cleanup(probe);
  }
  return s;
}

void global_init() {
  // When the process set libcurl up before, these functions are not taken
  // and libcurl keeps the ones it has.
  static const CURLcode rc =
      kMapLargeBuffers ? curl_global_init_mem(CURL_GLOBAL_DEFAULT, &curl_memory::allocate, &curl_memory::release,
                                              &curl_memory::reallocate, &curl_memory::duplicate,
                                              &curl_memory::allocate_zeroed)
                       : curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

}  // namespace http_detail

namespace http_detail {

Driver::Driver(HttpClient::Engine& engine, CURLM* multi)
    : engine_(engine), caller_driven_(multi != nullptr), started_(multi != nullptr), multi_(multi) {}

Driver::~Driver() {
  drop_idle_handles();
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

void Driver::drop_idle_handles() {
  for (CURL* easy : idle_) curl_easy_cleanup(easy);
  idle_.clear();
  keeps_idle_.store(false, std::memory_order_relaxed);
}

void Driver::release_idle_handles() {
  if (!keeps_idle_.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(mutex_);
  if (multi_ == nullptr) return;
  release_idle_ = true;
  wake();
}

std::optional<std::string> Driver::attach(Transfer& t) {
  try {
    if (!idle_.empty()) {
      t.easy = idle_.back();
      idle_.pop_back();
    } else {
      t.easy = curl_easy_init();
    }
    auto error = prepare(t, engine_.settings_);
    if (error) *error = redact_url_secrets(std::move(*error), t.request.url);
    return error;
  } catch (const std::exception& e) {
    return redact_url_secrets(std::format("error sending request: {}", e.what()), t.request.url);
  }
}

void Driver::claim() {
  load_.fetch_add(1, std::memory_order_relaxed);
  engine_.transfer_started();
}

void Driver::unclaim() {
  load_.fetch_sub(1, std::memory_order_relaxed);
  engine_.transfer_ended();
}

std::optional<std::string> Driver::ensure_started(std::shared_ptr<HttpClient::Engine> engine) {
  std::lock_guard lock(mutex_);
  if (started_) return start_error_;
  started_ = true;
  multi_ = curl_multi_init();
  if (multi_ == nullptr) {
    start_error_ = "error sending request: the HTTP client could not be initialised";
    return start_error_;
  }
  try {
    thread_ = std::thread([this, engine = std::move(engine)] {
      while (turn() >= 0) poll();
    });
  } catch (const std::exception& e) {
    start_error_ = std::format("error sending request: the HTTP client thread could not start: {}", e.what());
    return start_error_;
  }
  return std::nullopt;
}

void Driver::submit(std::shared_ptr<Transfer> transfer) {
  std::lock_guard lock(mutex_);
  to_add_.push_back(std::move(transfer));
  // A caller loop submits from its own thread, which takes the queue in
  // its next turn before it polls.
  if (!caller_driven_) wake();
}

void Driver::cancel(std::weak_ptr<Transfer> transfer) {
  std::lock_guard lock(mutex_);
  if (multi_ == nullptr) return;
  to_cancel_.push_back(std::move(transfer));
  wake();
}

void Driver::stop() {
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    if (multi_ != nullptr) wake();
    thread = std::move(thread_);
  }
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

CURLM* Driver::close() {
  stop();
  turn();
  return std::exchange(multi_, nullptr);
}

void Driver::wake_up() { curl_multi_wakeup(multi_); }

void Driver::poll() { curl_multi_poll(multi_, nullptr, 0, 1000, nullptr); }

int Driver::turn() {
  bool stop;
  bool release_idle;
  {
    std::lock_guard lock(mutex_);
    adds_.swap(to_add_);
    cancels_.swap(to_cancel_);
    stop = stopping_;
    release_idle = std::exchange(release_idle_, false);
    woken_ = false;
  }
  int completed = 0;
  for (auto& t : adds_) {
    ++completed;
    if (stop || t->cancelled) {
      done(*t, std::unexpected(failure(stop ? kShutDown : kCancelled)));
    } else if (auto error = attach(*t)) {
      curl_easy_cleanup(std::exchange(t->easy, nullptr));
      done(*t, std::unexpected(HttpError{std::move(*error)}));
    } else if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
      curl_easy_cleanup(std::exchange(t->easy, nullptr));
      done(*t, std::unexpected(failure("error sending request: transfer not accepted")));
    } else if (!track(t)) {
      curl_multi_remove_handle(multi_, t->easy);
      curl_easy_cleanup(std::exchange(t->easy, nullptr));
      done(*t, std::unexpected(failure("error sending request: out of memory")));
    } else {
      --completed;
    }
  }
  adds_.clear();
  for (auto& weak : cancels_) {
    auto t = weak.lock();
    if (!t) continue;
    auto it = active_.find(t->easy);
    if (it == active_.end()) continue;
    active_.erase(it);
    ++completed;
    finish(*t, std::unexpected(failure(kCancelled)));
  }
  cancels_.clear();
  if (stop) {
    for (auto& [easy, t] : active_) finish(*t, std::unexpected(failure(kShutDown)));
    active_.clear();
    drop_idle_handles();
    return -1;
  }
  int running = 0;
  curl_multi_perform(multi_, &running);
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
    if (msg->msg != CURLMSG_DONE) continue;
    auto it = active_.find(msg->easy_handle);
    if (it == active_.end()) continue;
    auto t = std::move(it->second);
    active_.erase(it);
    HttpResult result = finished_result(*t, msg->data.result);
    ++completed;
    finish(*t, std::move(result), true);
  }
  if (release_idle && engine_.idle()) drop_idle_handles();
  return completed;
}

bool Driver::track(const std::shared_ptr<Transfer>& t) noexcept {
  try {
    alloc_fault_point(AllocFault::kDriverTable);
    // A copy: a table that fails to grow drops what it was given.
    active_.emplace(t->easy, t);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void Driver::wake() {
  if (woken_) return;
  woken_ = true;
  curl_multi_wakeup(multi_);
}

void Driver::finish(Transfer& t, HttpResult result, bool ran_to_end) {
  curl_multi_remove_handle(multi_, t.easy);
  CURL* easy = std::exchange(t.easy, nullptr);
  bool kept = false;
  // Kept only while other transfers are under way: one exchange at a time
  // has no use for it, and would wake this driver to free it.
  if (ran_to_end && idle_.size() < kMaxIdleHandles && engine_.others_under_way()) {
    curl_easy_reset(easy);
    try {
      idle_.push_back(easy);
      keeps_idle_.store(true, std::memory_order_relaxed);
      kept = true;
    } catch (...) {
    }
  }
  if (!kept) curl_easy_cleanup(easy);
  done(t, std::move(result));
}

void Driver::done(Transfer& t, HttpResult result) {
  unclaim();
  complete(t, std::move(result));
}

}  // namespace http_detail

using http_detail::Driver;
using http_detail::Transfer;

namespace {

// Cancellation of an exchange: the driving thread takes the transfer out
// of libcurl and completes it with kCancelled.
struct CancelOnSignal {
  std::weak_ptr<Driver> driver;
  std::weak_ptr<Transfer> transfer;

  void operator()(asio::cancellation_type_t type) {
    if (type == asio::cancellation_type::none) return;
    auto t = transfer.lock();
    if (!t) return;
    t->cancelled = true;
    if (auto d = driver.lock()) d->cancel(t);
  }
};

}  // namespace

HttpClient::Engine::Engine(http_detail::Settings settings)
    : settings_(std::move(settings)),
      pool_(std::make_shared<BufferPool>(http_detail::kMaxPooledBytes, http_detail::kMinPooledBody)),
      drivers_(driver_count()) {
  for (auto& driver : drivers_) driver = std::make_shared<Driver>(*this);
}

void HttpClient::Engine::transfer_started() {
  std::lock_guard lock(in_flight_mutex_);
  if (in_flight_++ == 0) pool_->set_keeping(true);
}

void HttpClient::Engine::transfer_ended() {
  {
    std::lock_guard lock(in_flight_mutex_);
    if (--in_flight_ != 0) return;
    pool_->set_keeping(false);
  }
  for (auto& driver : drivers_) driver->release_idle_handles();
}

bool HttpClient::Engine::idle() {
  std::lock_guard lock(in_flight_mutex_);
  return in_flight_ == 0;
}

bool HttpClient::Engine::others_under_way() {
  std::lock_guard lock(in_flight_mutex_);
  // The caller's own transfer still counts.
  return in_flight_ > 1;
}

CURLM* HttpClient::Engine::take_multi() {
  CURLM* multi = nullptr;
  {
    std::lock_guard lock(in_flight_mutex_);
    if (!idle_multis_.empty()) {
      multi = idle_multis_.back();
      idle_multis_.pop_back();
    }
  }
  if (multi == nullptr) multi = curl_multi_init();
  if (multi != nullptr) transfer_started();
  return multi;
}

void HttpClient::Engine::give_back_multi(CURLM* multi) {
  if (multi == nullptr) return;
  bool kept = false;
  {
    std::lock_guard lock(in_flight_mutex_);
    if (idle_multis_.size() < kMaxIdleMultis) {
      try {
        idle_multis_.push_back(multi);
        kept = true;
      } catch (...) {
      }
    }
  }
  if (!kept) curl_multi_cleanup(multi);
  transfer_ended();
}

HttpClient::Engine::~Engine() {
  for (CURLM* multi : idle_multis_) curl_multi_cleanup(multi);
}

void HttpClient::Engine::stop() {
  for (auto& driver : drivers_) driver->stop();
}

std::size_t HttpClient::Engine::driver_count() {
  return std::clamp<std::size_t>(available_parallelism() * kDriversPerCore, 1, kMaxDrivers);
}

const std::shared_ptr<Driver>& HttpClient::Engine::pick_driver() {
  // The least loaded, the first among equals: a client with one exchange
  // at a time stays on one thread and keeps reusing its connections, and
  // waves of the same width land on the drivers that hold their idle
  // connections.
  const std::shared_ptr<Driver>* best = &drivers_.front();
  for (const auto& driver : drivers_) {
    if (driver->load() < (*best)->load()) best = &driver;
  }
  (*best)->claim();
  return *best;
}

void HttpClient::Engine::start(HttpRequest request,
                               asio::any_completion_handler<void(HttpResult)> handler,
                               asio::any_io_executor executor) {
  // Until the transfer's waiter holds the handler, a failure to allocate
  // completes the caller at once (see async_exchange).
  std::shared_ptr<Transfer> transfer;
  asio::any_io_executor work;
  try {
    transfer = std::make_shared<Transfer>();
    transfer->outcome = std::make_shared<http_detail::Outcome>();
    // The tracked executor keeps the caller's context running while the
    // exchange is in flight.
    work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
  } catch (const std::bad_alloc&) {
    std::move(handler)(unstarted());
    return;
  }
  transfer->request = std::move(request);
  transfer->pool = pool_;
  auto slot = asio::get_associated_cancellation_slot(handler);
  // A short exchange started on a caller loop of this client's, on the
  // loop's own thread, is driven there.
  std::shared_ptr<Driver> driver;
  if (transfer->request.short_exchange) {
    // The loop lives as long as its thread is inside it; the executor alone
    // may belong to a loop that has ended.
    const auto* loop_executor = executor.target<CallerLoop::Executor>();
    HttpCallerLoop* loop = loop_executor != nullptr && loop_executor->running_in_this_thread()
                               ? HttpCallerLoop::of(executor)
                               : nullptr;
    if (loop != nullptr && loop->client_->engine_.get() == this) driver = loop->driver_;
  }
  auto resume = asio::bind_executor(
      std::move(work), [handler = std::move(handler), outcome = transfer->outcome](std::error_code) mutable {
        asio::get_associated_cancellation_slot(handler).clear();
        std::move(handler)(std::move(**outcome));
      });
  try {
    transfer->waiter = detail::park_handler(std::move(resume));
  } catch (const std::bad_alloc&) {
    // `resume` is as it was.
    *transfer->outcome = unstarted();
    std::move(resume)(std::error_code());
    return;
  }
  // Null: the context is shutting down and the handler is gone.
  if (!transfer->waiter) return;
  std::optional<std::string> error;
  bool claimed = false;
  try {
    error = http_detail::validate(transfer->request);
    if (!error && driver) {
      driver->claim();
      claimed = true;
    } else if (!error) {
      driver = pick_driver();
      claimed = true;
      error = driver->ensure_started(shared_from_this());
    }
    if (!error && slot.is_connected()) slot.template emplace<CancelOnSignal>(CancelOnSignal{driver, transfer});
  } catch (const std::exception& e) {
    try {
      error = std::format("error sending request: {}", e.what());
    } catch (const std::bad_alloc&) {
      error.emplace();  // no room for the text
    }
  }
  if (error) {
    if (claimed) driver->unclaim();
    HttpResult failed = unstarted();
    if (!error->empty()) {
      try {
        failed = std::unexpected(HttpError{redact_url_secrets(*error, transfer->request.url)});
      } catch (const std::bad_alloc&) {
      }
    }
    http_detail::complete(*transfer, std::move(failed));
    return;
  }
  driver->submit(std::move(transfer));
}

}  // namespace zorbe::platform
