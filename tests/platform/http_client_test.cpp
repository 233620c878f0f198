/*
 * Tests HttpClient against a local TLS server whose routes are registered through raw(), plus a
 * few hand-made sockets for failures. Each test builds a client with the helper below, makes a get
 * or get_streamed call, and checks the response head, the body, or the HttpError's kind, message
 * and head. The cases cover: sending only the caller's headers, refusing header values with line
 * breaks or NUL before any request goes out, handing bodies over undecoded, not following
 * redirects, and reporting error statuses as responses. They also cover streaming with head and
 * chunk callbacks that may decline or abort, the overall and connect time limits, one client
 * shared across threads, and servers that cannot be trusted or reached.
 */
#include "platform/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "https_server.h"

namespace velna::platform {
namespace {

using namespace std::chrono_literals;
using test::TestHttpsServer;

// Builds a client with the given options, all defaulted when none are passed; a failed create is
// recorded as a test failure through EXPECT_TRUE rather than ending the test.
HttpClient client(HttpClientOptions options = {}) {
  auto made = HttpClient::create(options);
  EXPECT_TRUE(made.has_value());
  return *made;
}

class HttpClientTest : public ::testing::Test {
 protected:
  // Only /hello is registered before the server starts; the tests register their own routes on the
  // already running server through raw().
  void SetUp() override {
    server_.raw().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello, world", "text/plain");
    });
    server_.start();
  }
  // Joins the server's base address with a path, so each test names only the route.
  std::string url(const std::string& path) const { return server_.base() + path; }

  TestHttpsServer server_;
};

TEST_F(HttpClientTest, GetsTheWholeBodyWithStatusAndStatedLength) {
  auto response = client().get({.url = url("/hello")});
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->head.status, 200);
  // 12 is the byte length of "hello, world", taken from the stated Content-Length.
  EXPECT_EQ(response->head.content_length, 12u);
  EXPECT_EQ(response->body, "hello, world");
}

TEST_F(HttpClientTest, SendsOnlyTheCallersHeaders) {
  std::string authorization, accept_encoding, user_agent = "unset";
  // The flags start true so the checks below pass only if the handler actually ran and found those
  // headers absent.
  bool saw_accept_encoding = true, saw_user_agent = true;
  server_.raw().Get("/headers", [&](const httplib::Request& req, httplib::Response& res) {
    authorization = req.get_header_value("Authorization");
    saw_accept_encoding = req.has_header("Accept-Encoding");
    saw_user_agent = req.has_header("User-Agent");
    res.set_content("ok", "text/plain");
  });
  auto response =
      client().get({.url = url("/headers"), .headers = {{"Authorization", "Bearer t0k3n"}}});
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(authorization, "Bearer t0k3n");
  EXPECT_FALSE(saw_accept_encoding);
  EXPECT_FALSE(saw_user_agent);
}

TEST_F(HttpClientTest, RefusesHeaderValuesThatWouldSmuggleFurtherHeaders) {
  bool requested = false;
  server_.raw().Get("/smuggle", [&](const httplib::Request&, httplib::Response& res) {
    requested = true;
    res.set_content("ok", "text/plain");
  });
  // A CRLF pair, a bare LF, and an embedded NUL; the last is built with an explicit length of 10
  // so the NUL and the "b" after it survive.
  for (const std::string& value : std::vector<std::string>{"Bearer a\r\nX-Evil: 1", "Bearer a\nX-Evil: 1",
                                  std::string("Bearer a\0b", 10)}) {
    auto response =
        client().get({.url = url("/smuggle"), .headers = {{"Authorization", value}}});
    ASSERT_FALSE(response.has_value());
    // The value is refused on the client side, so the kind is no_response and the message names
    // the bad header value.
    EXPECT_EQ(response.error().kind, HttpError::Kind::no_response);
    EXPECT_EQ(response.error().message, "invalid header value");
  }
  // The handler never ran: no request with a bad value reached the server.
  EXPECT_FALSE(requested);
}

TEST_F(HttpClientTest, HandsOverEncodedBodiesUndecoded) {
  // Not valid gzip on purpose: a client that tried to decode it would fail.
  const std::string raw("\x1f\x8b\x08\x00garbage\x00\xff", 13);
  server_.raw().Get("/encoded", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(raw, "application/octet-stream");
  });
  auto response = client().get({.url = url("/encoded")});
  ASSERT_TRUE(response.has_value()) << response.error().message;
  // All 13 bytes come back exactly as sent, despite the gzip Content-Encoding header.
  EXPECT_EQ(response->body, raw);
}

TEST_F(HttpClientTest, DoesNotFollowRedirects) {
  server_.raw().Get("/moved", [&](const httplib::Request&, httplib::Response& res) {
    // The 302 points at /hello; a client that followed it would return "hello, world" as the body.
    res.set_redirect(url("/hello"), 302);
  });
  auto response = client().get({.url = url("/moved")});
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->head.status, 302);
  EXPECT_NE(response->body, "hello, world");
}

TEST_F(HttpClientTest, ReportsErrorStatusesAsResponses) {
  // 204 carries no body at all; each of these statuses is a successful call, not an HttpError.
  for (int status : {204, 404, 500, 503}) {
    const std::string path = "/status/" + std::to_string(status);
    server_.raw().Get(path, [status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
    });
    auto response = client().get({.url = url(path)});
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->head.status, status);
  }
}

TEST_F(HttpClientTest, StreamsChunksInOrderWithoutAStatedLength) {
  server_.raw().Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [](std::size_t, httplib::DataSink& sink) {
                                       // Fifty pieces of 1000 bytes each, cycling through the
                                       // letters a to z; the chunked encoding leaves no
                                       // Content-Length for the head.
                                       for (int i = 0; i < 50; ++i) {
                                         const std::string piece(1000, char('a' + i % 26));
                                         sink.write(piece.data(), piece.size());
                                       }
                                       sink.done();
                                       return true;
                                     });
  });
  std::string expected;
  for (int i = 0; i < 50; ++i) expected.append(1000, char('a' + i % 26));

  std::optional<HttpResponseHead> seen_head;
  std::string received;
  int chunks = 0;
  auto head = client().get_streamed(
      {.url = url("/chunked")},
      [&](const HttpResponseHead& h) {
        EXPECT_EQ(chunks, 0);  // the head comes before any chunk
        seen_head = h;
        return true;
      },
      [&](std::string_view chunk) {
        ++chunks;
        received.append(chunk);
        return true;
      });
  ASSERT_TRUE(head.has_value()) << head.error().message;
  ASSERT_TRUE(seen_head.has_value());
  EXPECT_EQ(seen_head->status, 200);
  EXPECT_FALSE(seen_head->content_length.has_value());
  EXPECT_EQ(received, expected);
  // Only a lower bound: the test does not fix how the 50,000 bytes are cut into chunk callbacks.
  EXPECT_GE(chunks, 1);
}

TEST_F(HttpClientTest, HeadCallbackCanDeclineTheBody) {
  server_.raw().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(std::string(100000, 'x'), "text/plain");
  });
  bool got_chunk = false;
  auto head = client().get_streamed(
      {.url = url("/missing")}, [](const HttpResponseHead& h) { return h.status == 200; },
      [&](std::string_view) {
        got_chunk = true;
        return true;
      });
  // Declining the body is not an error: the call still yields the head, with the length the server
  // stated.
  ASSERT_TRUE(head.has_value()) << head.error().message;
  EXPECT_EQ(head->status, 404);
  EXPECT_EQ(head->content_length, 100000u);
  EXPECT_FALSE(got_chunk);
}

TEST_F(HttpClientTest, ChunkCallbackCanAbort) {
  server_.raw().Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(1 << 20, 'x'), "application/octet-stream");
  });
  std::size_t received = 0;
  auto head = client().get_streamed(
      {.url = url("/big")}, [](const HttpResponseHead&) { return true; },
      [&](std::string_view chunk) {
        received += chunk.size();
        // Returning false on the very first chunk stops the transfer.
        return false;
      });
  ASSERT_FALSE(head.has_value());
  // An abort is reported as the aborted kind, and the error still carries the head that had
  // already arrived.
  EXPECT_EQ(head.error().kind, HttpError::Kind::aborted);
  ASSERT_TRUE(head.error().head.has_value());
  EXPECT_EQ(head.error().head->status, 200);
  // Less than the full 1 MiB (1 << 20 = 1,048,576 bytes) was handed over.
  EXPECT_LT(received, std::size_t{1} << 20);
}

TEST_F(HttpClientTest, OverallTimeLimitBeforeTheHeadIsNoResponse) {
  server_.raw().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(1500ms);
    res.set_content("late", "text/plain");
  });
  // The 200 ms limit runs out while the handler still sleeps for 1500 ms, before any head exists,
  // so the kind is no_response.
  auto response = client({.total_timeout = 200ms}).get({.url = url("/slow")});
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, HttpError::Kind::no_response);
  EXPECT_NE(response.error().message.find("timed out"), std::string::npos)
      << response.error().message;
}

// The handler sends "first" and then stalls for 4000 ms, so the time limit runs out after the head
// has arrived.
TEST_F(HttpClientTest, OverallTimeLimitDuringTheBodyIsABodyFailure) {
  server_.raw().Get("/stall", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
      sink.write("first", 5);
      std::this_thread::sleep_for(4000ms);
      sink.done();
      return true;
    });
  });
  std::string received;
  // The limit leaves room for the handshake and the head on a loaded machine (a sanitizer
  // build runs the tests in parallel), and still ends well before the stalled body.
  auto head = client({.total_timeout = 1500ms})
                  .get_streamed(
                      {.url = url("/stall")}, [](const HttpResponseHead&) { return true; },
                      [&](std::string_view chunk) {
                        received.append(chunk);
                        return true;
                      });
  ASSERT_FALSE(head.has_value());
  // A limit hit during the body is the body kind, and the head that had arrived is kept in the
  // error.
  EXPECT_EQ(head.error().kind, HttpError::Kind::body);
  ASSERT_TRUE(head.error().head.has_value());
  EXPECT_EQ(head.error().head->status, 200);
  // Only the bytes sent before the stall were delivered.
  EXPECT_EQ(received, "first");
}

TEST_F(HttpClientTest, SeveralThreadsShareOneClient) {
  // A single const client serves 6 threads, each making 5 requests, which gives 30 requests
  // expected to succeed.
  const HttpClient shared = client();
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        auto response = shared.get({.url = url("/hello")});
        if (response && response->body == "hello, world") ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 30);
}

TEST(HttpClientFailures, RefusesAServerOutsideTheTrustedRoots) {
  // The server is built with the self-signed fixture certificate and key instead of its default
  // ones.
  TestHttpsServer server(0, test::fixture_path("http/self-signed.pem"),
                         test::fixture_path("http/self-signed.key"));
  server.raw().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("hello", "text/plain");
  });
  server.start();
  auto response = client().get({.url = server.base() + "/hello"});
  ASSERT_FALSE(response.has_value());
  // The refusal happens before any head, so the kind is no_response and the message mentions the
  // certificate.
  EXPECT_EQ(response.error().kind, HttpError::Kind::no_response);
  EXPECT_NE(response.error().message.find("certificate"), std::string::npos)
      << response.error().message;
}

TEST(HttpClientFailures, UnreachableAndUnusableAddressesGiveNoResponse) {
  // A port nobody listens on: bind one, learn its number, close it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is zero after the value-initialisation, so bind picks a free port, which getsockname
  // then reads back.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.sin_port);
  ::close(fd);

  const std::string urls[] = {
      "https://127.0.0.1:" + std::to_string(port) + "/x",  // connection refused
      "http://127.0.0.1:" + std::to_string(port) + "/x",   // not https
      "https://",                                          // does not parse
  };
  for (const auto& u : urls) {
    auto response = client().get({.url = u});
    ASSERT_FALSE(response.has_value()) << u;
    EXPECT_EQ(response.error().kind, HttpError::Kind::no_response) << u;
    EXPECT_FALSE(response.error().message.empty()) << u;
    // None of these failures gets as far as a response, so no head is attached to the error.
    EXPECT_FALSE(response.error().head.has_value()) << u;
  }
}

TEST(HttpClientFailures, ConnectTimeLimitCoversAServerThatNeverSpeaksTls) {
  // The kernel accepts the TCP connection; nobody ever answers the TLS handshake.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // listen lets the kernel complete the TCP connection into the backlog without any accept, so the
  // TLS hello is never answered.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string u = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x";

  // The wall time is measured to show which limit ended the call.
  const auto start = std::chrono::steady_clock::now();
  // Only connect_timeout is set here, at 300 ms; the total limit keeps its default.
  auto response = client({.connect_timeout = 300ms}).get({.url = u});
  const auto waited = std::chrono::steady_clock::now() - start;
  ::close(fd);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, HttpError::Kind::no_response);
  EXPECT_NE(response.error().message.find("timeout"), std::string::npos)
      << response.error().message;
  EXPECT_LT(waited, 10s);  // the limit ended it, not libcurl's own 300 s default
}

}  // namespace
}  // namespace velna::platform
