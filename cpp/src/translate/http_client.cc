// HTTP client on libcurl's multi interface, so every phase of a request can be timed out
// with sub-second precision.
#include "velmora/translate/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include "velmora/translate/errors.h"

namespace velmora::translate {

namespace {

using Clock = std::chrono::steady_clock;

// The phases a request passes through (connecting, sending, waiting for the answer,
// receiving), each limited by the time-out.
constexpr int kPhases = 4;
constexpr double kLongestTimeoutMs = 1e12;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Body {
  std::string& bytes;
  bool too_large = false;
};

// Stops the transfer (a write error) once the body would pass kMaxAnswerBytes.
size_t collect_body(char* data, size_t size, size_t count, void* user) {
  auto& body = *static_cast<Body*>(user);
  const size_t n = size * count;
  if (n > kMaxAnswerBytes - body.bytes.size()) {
    body.too_large = true;
    return 0;
  }
  body.bytes.append(data, n);
  return n;
}

// Header bytes count as activity too: an answer that starts within the time-out is alive.
size_t count_header(char*, size_t size, size_t count, void* user) {
  *static_cast<curl_off_t*>(user) += static_cast<curl_off_t>(size * count);
  return size * count;
}

std::string escape(CURL* easy, const std::string& text) {
  char* escaped = curl_easy_escape(easy, text.data(), static_cast<int>(text.size()));
  if (!escaped) throw std::bad_alloc();
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

void check(CURLcode code) {
  if (code != CURLE_OK) throw RequestError(curl_easy_strerror(code));
}

[[noreturn]] void timed_out(const std::string& message) {
  throw RequestError(message, RequestError::Kind::kTimeout);
}

}  // namespace

struct HttpClient::Impl {
  std::mutex mutex;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  ~Impl() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  if (!(options_.timeout > 0) || !std::isfinite(options_.timeout)) {
    throw std::invalid_argument("the request time-out must be a positive number of seconds");
  }
  global_init();
  impl_->multi = curl_multi_init();
  impl_->easy = curl_easy_init();
  if (!impl_->multi || !impl_->easy) throw std::runtime_error("cannot create an HTTP client");
}

HttpClient::~HttpClient() = default;

HttpResponse HttpClient::post(const HttpRequest& request) {
  std::lock_guard lock(impl_->mutex);
  CURL* easy = impl_->easy;
  // A reset keeps the connections, which belong to the multi handle.
  curl_easy_reset(easy);

  std::string url = request.url;
  char separator = url.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [name, value] : request.query) {
    url += separator;
    url += escape(easy, name) + "=" + escape(easy, value);
    separator = '&';
  }

  struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  };
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    curl_slist* grown = curl_slist_append(headers.get(), (name + ": " + value).c_str());
    if (!grown) throw std::bad_alloc();
    headers.release();
    headers.reset(grown);
  }

  HttpResponse response;
  Body body{response.body};
  curl_off_t header_bytes = 0;
  char error_text[CURL_ERROR_SIZE] = {0};
  // Capped (at about 31 years) so that four times the limit still fits the clock's nanoseconds.
  const long timeout_ms =
      static_cast<long>(std::min(std::ceil(options_.timeout * 1000.0), kLongestTimeoutMs));
  check(curl_easy_setopt(easy, CURLOPT_URL, url.c_str()));
  check(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
  check(curl_easy_setopt(easy, CURLOPT_POST, 1L));
  check(curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size())));
  check(curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data()));
  check(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get()));
  check(curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, ""));
  check(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
  check(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms));
  check(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect_body));
  check(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body));
  check(curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &count_header));
  check(curl_easy_setopt(easy, CURLOPT_HEADERDATA, &header_bytes));
  check(curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text));
  // Exactly the configured proxy or none: "" switches off the environment's *_proxy
  // variables, and an empty no-proxy list its no_proxy.
  check(curl_easy_setopt(easy, CURLOPT_PROXY, options_.proxy ? options_.proxy->c_str() : ""));
  check(curl_easy_setopt(easy, CURLOPT_NOPROXY, ""));

  CURLMcode added = curl_multi_add_handle(impl_->multi, easy);
  if (added != CURLM_OK) throw RequestError(curl_multi_strerror(added));
  struct Detach {
    CURLM* multi;
    CURL* easy;
    ~Detach() { curl_multi_remove_handle(multi, easy); }
  } detach{impl_->multi, easy};

  const auto limit = std::chrono::milliseconds(timeout_ms);
  // Progress resets the per-phase limit, so an answer dripped byte by byte would never end on
  // it alone: the whole request also ends once every phase could have used its full limit.
  const auto whole_limit = limit * kPhases;
  const auto started = Clock::now();
  auto last_activity = started;
  curl_off_t seen = -1;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    CURLMcode code = curl_multi_perform(impl_->multi, &running);
    if (code != CURLM_OK) throw RequestError(curl_multi_strerror(code));
    if (running == 0) {
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(impl_->multi, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
          result = message->data.result;
        }
      }
      break;
    }
    curl_off_t sent = 0;
    curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &sent);
    const curl_off_t progress = sent + header_bytes + static_cast<curl_off_t>(response.body.size());
    const auto now = Clock::now();
    if (now - started >= whole_limit) {
      timed_out("Operation timed out after " + std::to_string(whole_limit.count()) +
                " milliseconds before the request completed");
    }
    if (progress != seen) {
      seen = progress;
      last_activity = now;
    } else if (now - last_activity >= limit) {
      timed_out("Operation timed out after " + std::to_string(timeout_ms) +
                " milliseconds without progress");
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::min(limit - (now - last_activity), whole_limit - (now - started)));
    const int wait_ms = static_cast<int>(std::clamp<long long>(left.count(), 1, 100));
    code = curl_multi_poll(impl_->multi, nullptr, 0, wait_ms, nullptr);
    if (code != CURLM_OK) throw RequestError(curl_multi_strerror(code));
  }
  if (body.too_large) {
    throw RequestError("Answer larger than " + std::to_string(kMaxAnswerBytes) + " bytes",
                       RequestError::Kind::kTooLarge);
  }
  if (result != CURLE_OK) {
    std::string message =
        error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(result));
    if (result == CURLE_OPERATION_TIMEDOUT) timed_out(message);
    throw RequestError(message);
  }
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace velmora::translate
