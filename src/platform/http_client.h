// The HTTPS client of the program's own requests (release files, pack parts, voice models,
// update checks), on libcurl.
//
//   auto client = HttpClient::create({.connect_timeout = 20s, .total_timeout = 60s});
//   auto response = client->get({.url = "https://host/file"});        // whole body
//   auto head = client->get_streamed(request, on_head, on_chunk);      // body in chunks
//
// What it does and does not do:
// - GET only; the request carries only the headers the caller gives (no user agent, no
//   Accept-Encoding), and the body is handed over exactly as received (no content decoding).
// - Redirects are not followed: a 3xx response is the response.
// - Only https addresses are fetched; the peer's certificate and host name are checked against
//   the root certificates built into the program (plus the test CA in a test build), never
//   against the system's certificate store.
// - No time limit unless the caller sets one (libcurl's own connect limit still applies).
// - Every call is a blocking transfer on the calling thread; run it on the blocking pool.
//   Each call uses its own connection handle, so one client may be used by several threads.
// - Failures carry libcurl's error text.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velna::platform {

struct HttpClientOptions {
  // Limit for setting up the connection (TCP and TLS); none when absent.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Limit for the whole request, from sending it to the end of the body; none when absent.
  std::optional<std::chrono::milliseconds> total_timeout;
  // Limit for a transfer that stops delivering data: it fails once no byte has arrived for this
  // long (whole seconds, at least 1); none when absent.
  std::optional<std::chrono::seconds> stall_timeout;
};

struct HttpRequest {
  std::string url;
  // Extra request headers as name and value, e.g. {"Authorization", "Bearer ..."}.
  std::vector<std::pair<std::string, std::string>> headers;
};

// The status line and headers of the final response.
struct HttpResponseHead {
  long status = 0;
  // The body length the server stated (Content-Length), when it stated one.
  std::optional<std::uint64_t> content_length;
};

struct HttpResponse {
  HttpResponseHead head;
  std::string body;
};

struct HttpError {
  enum class Kind {
    no_response,  // nothing came back: address, connection, TLS, time limit before the head
    body,         // the head arrived but reading the body failed (broken connection, time limit)
    aborted,      // the caller's chunk callback asked to stop
  };
  Kind kind;
  std::string message;                   // libcurl's error text
  std::optional<HttpResponseHead> head;  // present for body and aborted
};

class HttpClient {
 public:
  // Called once when the final response's head has arrived, before any body chunk. Returning
  // false ends the transfer without reading the body; get_streamed then succeeds.
  using HeadCallback = std::function<bool(const HttpResponseHead&)>;
  // Called for each piece of the body in order. Returning false aborts the transfer.
  using ChunkCallback = std::function<bool(std::string_view chunk)>;

  // Fails with libcurl's message when the library cannot be set up.
  static std::expected<HttpClient, std::string> create(HttpClientOptions options = {});

  // GET with the whole body in memory (for any status).
  std::expected<HttpResponse, HttpError> get(const HttpRequest& request) const;

  // GET with the body streamed through on_chunk. Gives the response's head when the transfer
  // completed or on_head declined the body.
  std::expected<HttpResponseHead, HttpError> get_streamed(const HttpRequest& request,
                                                          const HeadCallback& on_head,
                                                          const ChunkCallback& on_chunk) const;

  const HttpClientOptions& options() const { return options_; }

 private:
  explicit HttpClient(HttpClientOptions options) : options_(options) {}
  HttpClientOptions options_;
};

}  // namespace velna::platform
