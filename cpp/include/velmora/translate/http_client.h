// A small HTTP client on libcurl for the translators: one connection pool per client, a
// per-client proxy, a time-out on every phase of a request and a deadline for the whole.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::translate {

// The largest answer body read (after content decoding). Translation answers are a few
// kilobytes, and even a request at the services' own text limits (some 128 KiB of text) is
// answered in well under a megabyte, so this is far above any real answer; it only ends an
// answer that would not end.
inline constexpr std::size_t kMaxAnswerBytes = 8 * 1024 * 1024;

struct HttpClientOptions {
  // Limits each phase of a request: connecting, sending, waiting for the answer, receiving.
  // A whole request is limited to four times this, however steadily its bytes trickle in.
  double timeout = 10.0;  // seconds, positive
  // The proxy of every request ("http://user:password@host:port"); none: a direct connection.
  // Proxy variables of the environment are never consulted.
  std::optional<std::string> proxy;
};

using Fields = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string url;
  Fields query;    // appended to the URL in order, percent-encoded
  Fields headers;  // name, value
  std::string body;
};

struct HttpResponse {
  long status = 0;
  std::string body;  // raw bytes
};

class HttpClient {
 public:
  // Throws std::invalid_argument for a time-out that is not positive.
  explicit HttpClient(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Posts the request and returns the answer, whatever its status. A transport failure
  // (refused connection, time-out, broken transfer, bad proxy, an answer body larger than
  // kMaxAnswerBytes) throws RequestError of the matching kind.
  // Thread-safe: requests of one client run one at a time over its kept connections.
  HttpResponse post(const HttpRequest& request);

  const HttpClientOptions& options() const { return options_; }

 private:
  struct Impl;
  HttpClientOptions options_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::translate
