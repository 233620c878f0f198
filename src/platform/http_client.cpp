#include "platform/http_client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>

#include "build_values.h"
#include "platform/embedded.h"

// Debian's ca-certificates bundle, embedded at build time (see CMakeLists.txt).
VELNA_DECLARE_EMBEDDED(velna_ca_bundle)

namespace velna::platform {
namespace {

// libcurl opens its sockets inheritable; ours are close-on-exec like every other descriptor.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// libcurl's global state is set up once per process; curl_global_init is not thread-safe.
CURLcode global_init_result() {
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  return result;
}

// The trusted roots handed to every transfer: the built-in bundle, and in a test build the
// test CA after it.
const std::string& trusted_roots() {
  static const std::string roots = [] {
    std::string pem(velna_ca_bundle_text());
    const std::string_view test_ca = build::test_ca_pem;
    if (!test_ca.empty()) {
      if (!pem.empty() && pem.back() != '\n') pem.push_back('\n');
      pem.append(test_ca);
    }
    return pem;
  }();
  return roots;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// State of one transfer, shared with the libcurl callbacks.
struct Transfer {
  CURL* easy = nullptr;
  const HttpClient::HeadCallback* on_head = nullptr;
  const HttpClient::ChunkCallback* on_chunk = nullptr;
  std::optional<HttpResponseHead> head;
  bool declined = false;  // on_head did not want the body
  bool aborted = false;   // on_chunk asked to stop
  std::exception_ptr failure;

  // Called with each header line; a blank line ends one response's head. Informational
  // (1xx) heads are skipped, the final one is handed to on_head.
  bool header_line(std::string_view line) {
    if (line != "\r\n" && line != "\n") return true;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return true;
    deliver_head(status);
    if (!(*on_head)(*head)) {
      declined = true;
      return false;
    }
    return true;
  }

  void deliver_head(long status) {
    HttpResponseHead h;
    h.status = status;
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0) {
      h.content_length = static_cast<std::uint64_t>(length);
    }
    head = h;
  }

  bool chunk(std::string_view data) {
    if (!head) {
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      deliver_head(status);
    }
    if (!(*on_chunk)(data)) {
      aborted = true;
      return false;
    }
    return true;
  }
};

// The callbacks must not let an exception cross libcurl's C frames: it is kept and rethrown
// once the transfer has ended.
std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  try {
    return transfer->header_line({data, length}) ? length : 0;
  } catch (...) {
    transfer->failure = std::current_exception();
    return 0;
  }
}

std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  try {
    return transfer->chunk({data, length}) ? length : 0;
  } catch (...) {
    transfer->failure = std::current_exception();
    return 0;
  }
}

std::string curl_message(CURLcode code, const char* error_buffer) {
  if (error_buffer[0] != '\0') return error_buffer;
  return curl_easy_strerror(code);
}

}  // namespace

std::expected<HttpClient, std::string> HttpClient::create(HttpClientOptions options) {
  const CURLcode init = global_init_result();
  if (init != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(init)));
  return HttpClient(options);
}

std::expected<HttpResponse, HttpError> HttpClient::get(const HttpRequest& request) const {
  HttpResponse response;
  auto head = get_streamed(
      request, [](const HttpResponseHead&) { return true; },
      [&response](std::string_view chunk) {
        response.body.append(chunk);
        return true;
      });
  if (!head) return std::unexpected(std::move(head.error()));
  response.head = *head;
  return response;
}

std::expected<HttpResponseHead, HttpError> HttpClient::get_streamed(
    const HttpRequest& request, const HeadCallback& on_head,
    const ChunkCallback& on_chunk) const {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) {
    return std::unexpected(
        HttpError{HttpError::Kind::no_response, "cannot create a transfer handle", std::nullopt});
  }
  CURL* e = easy.get();
  char error_buffer[CURL_ERROR_SIZE] = {};
  Transfer transfer;
  transfer.easy = e;
  transfer.on_head = &on_head;
  transfer.on_chunk = &on_chunk;

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    // A line break would end the header early and let the rest pose as headers of its own.
    if ((name + value).find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return std::unexpected(
          HttpError{HttpError::Kind::no_response, "invalid header value", std::nullopt});
    }
    const std::string line = name + ": " + value;
    curl_slist* extended = curl_slist_append(headers.get(), line.c_str());
    if (extended == nullptr) {
      return std::unexpected(
          HttpError{HttpError::Kind::no_response, "cannot build the request headers", std::nullopt});
    }
    headers.release();
    headers.reset(extended);
  }

  const std::string& roots = trusted_roots();
  curl_blob roots_blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};

  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // The body is the server's bytes as sent: no Accept-Encoding, no decoding.
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, nullptr);
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_TRANSFER_DECODING, 1L);
  // Only the built-in roots are trusted: no CA file or folder of the system.
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &roots_blob);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // Signals are process-wide; several threads run transfers.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (options_.connect_timeout) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options_.connect_timeout->count()));
  }
  if (options_.total_timeout) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout->count()));
  }
  if (options_.stall_timeout) {
    // Less than one byte per second over the whole period: nothing arrived.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(std::max<std::int64_t>(1, options_.stall_timeout->count())));
  }
  if (headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &header_callback);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &write_callback);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);

  const CURLcode result = curl_easy_perform(e);
  if (transfer.failure) std::rethrow_exception(transfer.failure);

  if (result == CURLE_OK) {
    if (!transfer.head) {
      long status = 0;
      curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
      transfer.deliver_head(status);
    }
    return *transfer.head;
  }
  if (transfer.declined) return *transfer.head;
  if (transfer.aborted) {
    return std::unexpected(HttpError{HttpError::Kind::aborted, "aborted by the receiver",
                                     transfer.head});
  }
  const HttpError::Kind kind =
      transfer.head ? HttpError::Kind::body : HttpError::Kind::no_response;
  return std::unexpected(HttpError{kind, curl_message(result, error_buffer), transfer.head});
}

}  // namespace velna::platform
