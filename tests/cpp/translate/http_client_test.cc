// HTTP client and Microsoft translator against a one-shot server on 127.0.0.1.
#include "velmora/translate/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "velmora/translate/errors.h"
#include "velmora/translate/microsoft.h"

namespace velmora::translate {
namespace {

// A listening socket on 127.0.0.1 with a free port; answers one request when asked to.
class OneShotServer {
 public:
  OneShotServer() {
    // Binding to port 0, which the zeroed address leaves in place, lets the kernel choose a free
    // port; getsockname then reads the chosen port back.
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // With a listen backlog, a connection completes even when never accepted, which is what lets
    // the silent-server tests wait for a reply.
    listen(fd_, 4);
    socklen_t size = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~OneShotServer() {
    // The worker is joined before the socket closes, so it never calls accept on a closed
    // descriptor, and the object it captures outlives it.
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/t"; }

  // Accepts one connection, reads the request, sends `response` and closes.
  void answer_once(std::string response) {
    // The response is captured by value, while this is captured by pointer; the destructor's join
    // keeps that pointer valid.
    thread_ = std::thread([this, response] {
      const int client = accept(fd_, nullptr, nullptr);
      std::string request;
      char buffer[4096];
      while (true) {
        // The loop reads until the headers have ended and the body given by Content-Length has
        // arrived. For example, with headers ending at 100 and a length of 5, it stops at 109
        // bytes.
        const auto header_end = request.find("\r\n\r\n");
        if (header_end != std::string::npos) {
          const auto at = request.find("Content-Length: ");
          const std::size_t length =
              at == std::string::npos ? 0 : std::stoul(request.substr(at + 16));
          if (request.size() >= header_end + 4 + length) break;
        }
        const ssize_t got = recv(client, buffer, sizeof buffer, 0);
        // A closed or failed connection stops the read with whatever has arrived so far.
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      received_ = request;
      // MSG_NOSIGNAL turns a peer that has already hung up into a send error instead of a SIGPIPE
      // that would end the test run.
      send(client, response.data(), response.size(), MSG_NOSIGNAL);
      close(client);
    });
  }

  std::string received() {
    // Joining first means the request is read only after the worker has finished writing it.
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string received_;
};

std::string http_answer(int status, const std::string& body) {
  // Content-Length and Connection: close tell the client where the answer ends.
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

TEST(HttpClient, RefusesNonPositiveTimeOut) {
  // A timeout of zero or less is refused when the client is built.
  EXPECT_THROW(HttpClient({0.0, std::nullopt}), std::invalid_argument);
  EXPECT_THROW(HttpClient({-1.0, std::nullopt}), std::invalid_argument);
}

TEST(HttpClient, PostsAndReturnsAnyStatus) {
  OneShotServer server;
  // A 503 comes back as an ordinary response, not an exception, so callers must check the status
  // themselves.
  server.answer_once(http_answer(503, "busy"));
  HttpClient client({5.0, std::nullopt});
  const HttpResponse response =
      client.post({server.url(), {{"to", "zh Hans"}}, {{"X-Test", "1"}}, "[\"a\"]"});
  EXPECT_EQ(response.status, 503);
  EXPECT_EQ(response.body, "busy");
  const std::string request = server.received();
  // rfind at position 0 checks for a prefix; the space in the query value is sent as %20.
  EXPECT_EQ(request.rfind("POST /t?to=zh%20Hans HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("X-Test: 1\r\n"), std::string::npos);
  // The five-character body ["a"] is the last thing sent.
  EXPECT_EQ(request.substr(request.size() - 5), "[\"a\"]");
}

TEST(HttpClient, SilentServerTimesOut) {
  OneShotServer server;  // listens but never accepts: the request waits for an answer
  HttpClient client({0.2, std::nullopt});
  // With the 0.2 s timeout, the wait for an answer that never comes ends in a RequestError.
  EXPECT_THROW(client.post({server.url(), {}, {}, "x"}), RequestError);
}

TEST(HttpClient, RefusedConnection) {
  std::string url;
  {
    // The server closes at the end of this block, so its port refuses the connection below.
    OneShotServer closed;
    url = closed.url();
  }
  HttpClient client({5.0, std::nullopt});
  EXPECT_THROW(client.post({url, {}, {}, ""}), RequestError);
}

TEST(MicrosoftTranslator, AssemblesLinesAndLogsShortAnswers) {
  OneShotServer server;
  // The answer has 2 entries for 3 lines. The first entry's " A " is trimmed to "A", and lines
  // with no answer keep their source text, which triggers the count warning.
  server.answer_once(
      http_answer(200, R"([{"translations":[{"text":" A "}]},{"translations":[]}])"));
  HttpClient client({5.0, std::nullopt});
  std::vector<std::string> warnings;
  const log::Logger logger = [&](log::Level level, const std::string& message) {
    if (level == log::Level::kWarning) warnings.push_back(message);
  };
  EXPECT_EQ(microsoft::translate_text(client, server.url(), "a\nb\nc", "auto", "zh-Hans", logger),
            "A\nb\nc");
  EXPECT_EQ(warnings,
            std::vector<std::string>{"微软翻译返回条数与请求不一致: 请求 3 条, 返回 2 条"});
  // The source "auto" is sent as an empty from parameter.
  EXPECT_NE(server.received().find("from=&to=zh-Hans&isEnterpriseClient=false"), std::string::npos);
}

TEST(MicrosoftTranslator, TransportFailureIsATimeOutWithItsCause) {
  OneShotServer server;
  // No answer is scheduled, so the 0.1 s request fails in transport; that RequestError is wrapped,
  // as the nested cause, in a TimeoutError with a fixed message prefix.
  HttpClient client({0.1, std::nullopt});
  try {
    microsoft::translate_text(client, server.url(), "a", "en", "de", {});
    FAIL() << "no error";
  } catch (const TimeoutError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("微软翻译请求失败: ", 0), 0u);
    EXPECT_THROW(std::rethrow_if_nested(e), RequestError);
  }
}

TEST(MicrosoftTranslator, ExcerptCountsCodePointsAndReplacesBadBytes) {
  // The limit counts code points, not bytes: three two-byte characters cut to two keep 4 bytes.
  EXPECT_EQ(microsoft::text_excerpt("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
  // An invalid byte becomes U+FFFD, encoded as EF BF BD, while the valid bytes around it stay.
  EXPECT_EQ(microsoft::text_excerpt("a\xFF"
                                    "b",
                                    10),
            "a\xEF\xBF\xBD"
            "b");
  // A cut-off three-byte sequence yields one U+FFFD for each of its two bytes.
  EXPECT_EQ(microsoft::text_excerpt("\xE4\xB8", 10), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace velmora::translate
