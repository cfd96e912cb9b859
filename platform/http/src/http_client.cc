// GCC reports a false "may be used uninitialized" inside Asio's
// any_completion_handler when it moves the result into the handler.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "zorbe/platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <format>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/execution.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/system_executor.hpp>
#include <asio/use_awaitable.hpp>

#include "zorbe/platform/text.h"

namespace zorbe::platform {
namespace {

constexpr std::string_view kShutDown = "error sending request: the HTTP client was shut down";
constexpr std::string_view kCancelled = "error sending request: the request was cancelled";

// libcurl's receive buffer, larger than its default so that multi-megabyte
// bodies arrive in few callbacks. (A larger send buffer measured no
// faster than the default.)
constexpr long kReceiveBufferBytes = 512 * 1024;
// Cap on the up-front reservation for a response body: a peer's
// Content-Length alone must not make us allocate without bound.
constexpr curl_off_t kMaxBodyReservation = 64 * 1024 * 1024;

std::optional<std::string> env_value(const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    if (name == nullptr) continue;
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return std::string(value);
  }
  return std::nullopt;
}

void global_init() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

// Settings read from the environment when a client is made.
struct Settings {
  std::optional<std::string> http_proxy;
  std::optional<std::string> https_proxy;
  std::optional<std::string> no_proxy;
  std::optional<std::string> ca_file;
  std::optional<std::string> ca_dir;

  static Settings from_env() {
    Settings s;
    auto all = env_value("all_proxy", "ALL_PROXY");
    s.http_proxy = env_value("http_proxy", "HTTP_PROXY");
    if (!s.http_proxy) s.http_proxy = all;
    s.https_proxy = env_value("https_proxy", "HTTPS_PROXY");
    if (!s.https_proxy) s.https_proxy = all;
    s.no_proxy = env_value("no_proxy", "NO_PROXY");
    s.ca_file = env_value("SSL_CERT_FILE", nullptr);
    s.ca_dir = env_value("SSL_CERT_DIR", nullptr);
    return s;
  }
};

// Scheme, host and port of a URL, by libcurl's parser.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  friend bool operator==(const Origin&, const Origin&) = default;
};

class Url {
 public:
  Url() : handle_(curl_url()) {}
  ~Url() { curl_url_cleanup(handle_); }
  Url(const Url&) = delete;
  Url& operator=(const Url&) = delete;

  // Parses `url`, or resolves it against the URL already held.
  std::optional<std::string> set(const std::string& url) {
    CURLUcode rc = curl_url_set(handle_, CURLUPART_URL, url.c_str(), 0);
    if (rc != CURLUE_OK) return std::string(curl_url_strerror(rc));
    return std::nullopt;
  }

  std::string part(CURLUPart which, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(handle_, which, &out, flags) != CURLUE_OK || out == nullptr) return {};
    std::string result(out);
    curl_free(out);
    return result;
  }

  Origin origin() const {
    return Origin{part(CURLUPART_SCHEME), part(CURLUPART_HOST),
                  part(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  }

 private:
  CURLU* handle_;
};

std::string describe_name(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += std::format("\\x{:02x}", c);
    }
  }
  return out;
}

// Checks made before anything is sent. Returns the failure text.
std::optional<std::string> validate(const HttpRequest& request) {
  Url url;
  if (auto error = url.set(request.url)) {
    return std::format("error building request: invalid URL: {}", *error);
  }
  std::string scheme = url.part(CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") {
    return std::format("error building request: URL scheme \"{}\" is not supported",
                       describe_name(scheme));
  }
  for (const auto& [name, value] : request.headers) {
    if (!is_http_token(name)) {
      return std::format("error building request: invalid header name \"{}\"",
                         describe_name(name));
    }
    if (!is_http_field_value(value)) {
      return std::format("error building request: invalid value for header \"{}\"", name);
    }
  }
  return std::nullopt;
}

// Large response buffers handed back by their last owner, kept for the
// next large response. Fresh memory costs a page fault per page on first
// write, which on fast links takes as long as the copy itself; recycled
// buffers are already mapped. Bounded, so an idle client keeps at most
// kMaxPooledBytes.
class BufferPool {
 public:
  static constexpr size_t kMinPooled = 256 * 1024;
  static constexpr size_t kMaxPooledBytes = 64 * 1024 * 1024;

  // A cleared buffer with at least `want` bytes of capacity, or an empty one.
  Bytes take(size_t want) {
    std::lock_guard lock(mutex_);
    for (auto it = free_.begin(); it != free_.end(); ++it) {
      if (it->capacity() >= want) {
        Bytes out = std::move(*it);
        pooled_bytes_ -= out.capacity();
        free_.erase(it);
        return out;
      }
    }
    return Bytes();
  }

  void give(Bytes&& buffer) {
    const size_t capacity = buffer.capacity();
    if (capacity < kMinPooled) return;
    std::lock_guard lock(mutex_);
    if (pooled_bytes_ + capacity > kMaxPooledBytes) return;
    buffer.clear();
    try {
      free_.push_back(std::move(buffer));
      pooled_bytes_ += capacity;
    } catch (...) {
      // Not pooling is always fine.
    }
  }

 private:
  std::mutex mutex_;
  std::vector<Bytes> free_;
  size_t pooled_bytes_ = 0;
};

// The shared body of a response; its buffer goes back to the pool when the
// last reference is dropped.
SharedBytes share_pooled(Bytes&& body, const std::shared_ptr<BufferPool>& pool) {
  auto* raw = new Bytes(std::move(body));
  return SharedBytes(raw, [pool](const Bytes* bytes) {
    Bytes* owned = const_cast<Bytes*>(bytes);  // allocated non-const above
    pool->give(std::move(*owned));
    delete owned;
  });
}

struct RegistryState;

// One exchange in flight. The request and the libcurl callbacks' state are
// touched only by the engine thread once the transfer is submitted; the
// handler is taken, once, under `mutex` by whoever completes first.
struct Transfer {
  HttpRequest request;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::size_t upload_offset = 0;

  int head_status = 0;
  bool head_complete = false;
  bool out_of_memory = false;
  HeaderList response_headers;
  Bytes response_body;
  char errbuf[CURL_ERROR_SIZE] = {};

  std::shared_ptr<BufferPool> pool;

  std::atomic<bool> cancelled = false;
  std::mutex mutex;
  asio::any_completion_handler<void(HttpResult)> handler;
  asio::any_io_executor work;
  std::shared_ptr<RegistryState> registry;

  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(header_list);
  }
};

// Transfers of one execution context. When the context shuts down, their
// handlers are destroyed while the context still exists, so that nothing is
// posted to it afterwards.
struct RegistryState {
  std::mutex mutex;
  bool shut_down = false;
  std::unordered_map<Transfer*, std::weak_ptr<Transfer>> transfers;
};

class TransferRegistry : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit TransferRegistry(asio::execution_context& context)
      : asio::execution_context::service(context), state_(std::make_shared<RegistryState>()) {}

  const std::shared_ptr<RegistryState>& state() const { return state_; }

 private:
  void shutdown() override {
    std::unordered_map<Transfer*, std::weak_ptr<Transfer>> transfers;
    {
      std::lock_guard lock(state_->mutex);
      state_->shut_down = true;
      transfers.swap(state_->transfers);
    }
    for (auto& [raw, weak] : transfers) {
      if (auto transfer = weak.lock()) {
        transfer->cancelled = true;
        asio::any_completion_handler<void(HttpResult)> handler;
        asio::any_io_executor work;
        {
          std::lock_guard lock(transfer->mutex);
          handler = std::move(transfer->handler);
          work = std::move(transfer->work);
        }
      }
    }
  }

  std::shared_ptr<RegistryState> state_;
};

void complete(const std::shared_ptr<Transfer>& transfer, HttpResult result) {
  asio::any_completion_handler<void(HttpResult)> handler;
  asio::any_io_executor work;
  {
    std::lock_guard lock(transfer->mutex);
    handler = std::move(transfer->handler);
    work = std::move(transfer->work);
  }
  if (transfer->registry) {
    std::lock_guard lock(transfer->registry->mutex);
    transfer->registry->transfers.erase(transfer.get());
  }
  if (!handler) return;
  asio::post(work, [handler = std::move(handler), result = std::move(result)]() mutable {
    asio::get_associated_cancellation_slot(handler).clear();
    std::move(handler)(std::move(result));
  });
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  try {
    std::string_view line(data, bytes);
    if (line.starts_with("HTTP/")) {
      t->response_headers.clear();
      t->head_complete = false;
      auto space = line.find(' ');
      t->head_status = 0;
      if (space != std::string_view::npos && line.size() >= space + 4) {
        for (char c : line.substr(space + 1, 3)) {
          t->head_status = t->head_status * 10 + (c >= '0' && c <= '9' ? c - '0' : 0);
        }
      }
      return bytes;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) {
      if (t->head_status >= 200) t->head_complete = true;
      return bytes;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t->response_headers.empty()) {
      t->response_headers.back().second.append(" ").append(line.substr(line.find_first_not_of(" \t")));
      return bytes;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return bytes;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->response_headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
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
    if (t->response_body.empty()) {
      curl_off_t length = -1;
      if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
          length > 0) {
        const size_t want = static_cast<size_t>(std::min(length, kMaxBodyReservation));
        if (want >= BufferPool::kMinPooled && t->pool) t->response_body = t->pool->take(want);
        t->response_body.reserve(want);
      }
    }
    t->response_body.insert(t->response_body.end(), data, data + bytes);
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

int on_seek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  size_t size = t->request.body ? t->request.body->size() : 0;
  if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > size) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  t->upload_offset = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

HttpResult finished_result(Transfer& t, CURLcode code) {
  try {
    if (code == CURLE_OK && !t.out_of_memory) {
      long status = 0;
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
      HttpResponse response;
      response.status = static_cast<std::uint16_t>(status);
      response.headers = std::move(t.response_headers);
      response.body = t.pool ? share_pooled(std::move(t.response_body), t.pool)
                             : std::make_shared<const Bytes>(std::move(t.response_body));
      return response;
    }
    std::string_view what =
        t.head_complete ? "error reading response body" : "error sending request";
    std::string text;
    if (t.out_of_memory) {
      text = std::format("{}: out of memory", what);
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

struct CancelOnSignal {
  std::weak_ptr<HttpClient::Engine> engine;
  std::weak_ptr<Transfer> transfer;
  void operator()(asio::cancellation_type_t type);
};

}  // namespace

class HttpClient::Engine {
 public:
  explicit Engine(Settings settings) : settings_(std::move(settings)) {}

  ~Engine() {
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
  }

  const Settings& settings() const { return settings_; }
  const std::shared_ptr<BufferPool>& pool() const { return pool_; }

  // Starts the driving thread on first use. Returns the failure text.
  std::optional<std::string> ensure_started(const std::shared_ptr<Engine>& self) {
    std::lock_guard lock(mutex_);
    if (started_) return start_error_;
    started_ = true;
    multi_ = curl_multi_init();
    if (multi_ == nullptr) {
      start_error_ = "error sending request: the HTTP client could not be initialised";
      return start_error_;
    }
    try {
      thread_ = std::thread([self] { self->run(); });
    } catch (const std::exception& e) {
      start_error_ =
          std::format("error sending request: the HTTP client thread could not start: {}", e.what());
      return start_error_;
    }
    return std::nullopt;
  }

  void submit(std::shared_ptr<Transfer> transfer) {
    std::lock_guard lock(mutex_);
    to_add_.push_back(std::move(transfer));
    curl_multi_wakeup(multi_);
  }

  void cancel(std::weak_ptr<Transfer> transfer) {
    std::lock_guard lock(mutex_);
    if (multi_ == nullptr) return;
    to_cancel_.push_back(std::move(transfer));
    curl_multi_wakeup(multi_);
  }

  void stop() {
    std::thread thread;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      if (multi_ != nullptr) curl_multi_wakeup(multi_);
      thread = std::move(thread_);
    }
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }

 private:
  void run() {
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;
    std::vector<std::shared_ptr<Transfer>> adds;
    std::vector<std::weak_ptr<Transfer>> cancels;
    for (;;) {
      bool stop;
      {
        std::lock_guard lock(mutex_);
        adds.swap(to_add_);
        cancels.swap(to_cancel_);
        stop = stopping_;
      }
      for (auto& t : adds) {
        if (stop || t->cancelled) {
          complete(t, std::unexpected(HttpError{std::string(stop ? kShutDown : kCancelled)}));
        } else if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
          complete(t, std::unexpected(HttpError{"error sending request: transfer not accepted"}));
        } else {
          active.emplace(t->easy, std::move(t));
        }
      }
      adds.clear();
      for (auto& weak : cancels) {
        auto t = weak.lock();
        if (!t) continue;
        auto it = active.find(t->easy);
        if (it == active.end()) continue;
        active.erase(it);
        finish(t, std::unexpected(HttpError{std::string(kCancelled)}));
      }
      cancels.clear();
      if (stop) {
        for (auto& [easy, t] : active) finish(t, std::unexpected(HttpError{std::string(kShutDown)}));
        return;
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = active.find(msg->easy_handle);
        if (it == active.end()) continue;
        auto t = std::move(it->second);
        active.erase(it);
        HttpResult result = finished_result(*t, msg->data.result);
        finish(t, std::move(result));
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  // Takes the transfer out of libcurl (its connection goes back to the
  // pool) and completes it.
  void finish(const std::shared_ptr<Transfer>& t, HttpResult result) {
    curl_multi_remove_handle(multi_, t->easy);
    curl_easy_cleanup(t->easy);
    t->easy = nullptr;
    complete(t, std::move(result));
  }

  Settings settings_;
  std::shared_ptr<BufferPool> pool_ = std::make_shared<BufferPool>();
  std::mutex mutex_;
  bool started_ = false;
  bool stopping_ = false;
  std::optional<std::string> start_error_;
  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::vector<std::shared_ptr<Transfer>> to_add_;
  std::vector<std::weak_ptr<Transfer>> to_cancel_;
};

namespace {

void CancelOnSignal::operator()(asio::cancellation_type_t type) {
  if (type == asio::cancellation_type::none) return;
  auto t = transfer.lock();
  if (!t) return;
  t->cancelled = true;
  if (auto e = engine.lock()) e->cancel(t);
}

// Sets up the easy handle of a validated request. Returns the failure text.
std::optional<std::string> prepare(Transfer& t, const Settings& settings) {
  t.easy = curl_easy_init();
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
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);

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
  }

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

bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void remove_headers(HeaderList& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const auto& header) {
    return std::any_of(names.begin(), names.end(),
                       [&](std::string_view name) { return ascii_iequals(header.first, name); });
  });
}

}  // namespace

const std::string* HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (ascii_iequals(n, name)) return &v;
  }
  return nullptr;
}

std::string redact_url_secrets(std::string text, std::string_view url) {
  auto hide = [&](std::string_view secret) {
    if (secret.empty()) return;
    for (size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + 10)) {
      text.replace(at, secret.size(), "[redacted]");
    }
  };
  size_t question = url.find('?');
  size_t hash = url.find('#');
  if (question != std::string_view::npos && (hash == std::string_view::npos || question < hash)) {
    size_t end = hash == std::string_view::npos ? url.size() : hash;
    hide(url.substr(question + 1, end - question - 1));
  }
  if (hash != std::string_view::npos) hide(url.substr(hash + 1));
  return text;
}

std::shared_ptr<HttpClient> HttpClient::create() {
  global_init();
  auto engine = std::make_shared<Engine>(Settings::from_env());
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(engine)));
}

HttpClient::HttpClient(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}

HttpClient::~HttpClient() { engine_->stop(); }

void HttpClient::start_exchange(HttpRequest request,
                                asio::any_completion_handler<void(HttpResult)> handler,
                                asio::any_io_executor executor) {
  auto transfer = std::make_shared<Transfer>();
  transfer->request = std::move(request);
  transfer->handler = std::move(handler);
  transfer->work = std::move(executor);
  std::optional<std::string> error;
  try {
    transfer->work = asio::prefer(transfer->work, asio::execution::outstanding_work.tracked);
    auto& context = asio::query(transfer->work, asio::execution::context);
    transfer->registry = asio::use_service<TransferRegistry>(context).state();
    error = validate(transfer->request);
    if (!error) error = engine_->ensure_started(engine_);
    if (!error) error = prepare(*transfer, engine_->settings());
    transfer->pool = engine_->pool();
    if (!error) {
      std::lock_guard lock(transfer->registry->mutex);
      if (transfer->registry->shut_down) {
        error = std::string(kShutDown);
      } else {
        transfer->registry->transfers.emplace(transfer.get(), transfer);
      }
    }
  } catch (const std::exception& e) {
    error = std::format("error sending request: {}", e.what());
  }
  if (error) {
    complete(transfer, std::unexpected(HttpError{redact_url_secrets(*error, transfer->request.url)}));
    return;
  }
  auto slot = asio::get_associated_cancellation_slot(transfer->handler);
  if (slot.is_connected()) {
    slot.template emplace<CancelOnSignal>(CancelOnSignal{engine_, transfer});
  }
  engine_->submit(std::move(transfer));
}

asio::awaitable<HttpResult> HttpClient::send(HttpRequest request) {
  for (int redirects = 0;; ++redirects) {
    HttpResult result = co_await async_exchange(request, asio::use_awaitable);
    if (!result || !is_redirect(result->status)) co_return result;
    const std::string* location = result->header("location");
    if (location == nullptr) co_return result;
    if (redirects == kMaxRedirects) {
      co_return std::unexpected(HttpError{std::format(
          "error following redirect: too many redirects (more than {})", kMaxRedirects)});
    }
    Url current;
    if (current.set(request.url)) {
      co_return std::unexpected(HttpError{"error following redirect: invalid request URL"});
    }
    Origin before = current.origin();
    if (auto error = current.set(*location)) {
      co_return std::unexpected(
          HttpError{std::format("error following redirect: invalid Location header: {}", *error)});
    }
    std::string next = current.part(CURLUPART_URL);
    if (next.empty()) {
      co_return std::unexpected(HttpError{"error following redirect: invalid Location header"});
    }
    if (current.origin() != before) {
      remove_headers(request.headers, {"authorization", "cookie", "cookie2", "proxy-authorization",
                                       "www-authenticate"});
    }
    std::uint16_t status = result->status;
    if ((status == 301 || status == 302 || status == 303) && request.method != "GET" &&
        request.method != "HEAD") {
      request.method = "GET";
      request.body.reset();
      remove_headers(request.headers,
                     {"content-type", "content-length", "content-encoding", "transfer-encoding"});
    }
    request.url = std::move(next);
  }
}

}  // namespace zorbe::platform
