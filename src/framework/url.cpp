#include "framework/url.h"

#include <glib.h>

#include <algorithm>

namespace velna::framework {

std::string Url::host_and_port() const {
  return port ? host + ":" + std::to_string(*port) : host;
}

std::string Url::origin() const { return scheme + "://" + host_and_port(); }

std::expected<Url, std::string> Url::parse(std::string_view text) {
  const std::string owned(text);
  GError* error = nullptr;
  GUri* uri = g_uri_parse(owned.c_str(), G_URI_FLAGS_ENCODED, &error);
  if (!uri) {
    std::string message = error ? error->message : "invalid URL";
    if (error) g_error_free(error);
    return std::unexpected(message);
  }
  Url url;
  url.text = owned;
  url.scheme = g_uri_get_scheme(uri);
  std::ranges::transform(url.scheme, url.scheme.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (const char* host = g_uri_get_host(uri)) url.host = host;
  if (int port = g_uri_get_port(uri); port >= 0) url.port = port;
  url.path = g_uri_get_path(uri);
  if (const char* query = g_uri_get_query(uri)) url.query = query;
  g_uri_unref(uri);
  return url;
}

}  // namespace velna::framework
