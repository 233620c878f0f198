#include "framework/url.h"

#include <gio/gio.h>
#include <glib.h>

#include <algorithm>

namespace velna::framework {
namespace {

char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// The host as origins compare it: a DNS name or IPv4 address in lower case, or an IPv6 address
// (checked by GIO, kept as written). GLib decodes escapes of unreserved characters, as browsers
// do; any other escape stays, and a host holding one ("a%3A1", which would read as "a:1"), a
// sub-delimiter, a non-ASCII byte or an IPv6 zone id gives nothing, so that two different hosts
// never share one origin text.
std::optional<std::string> canonical_host(std::string host) {
  std::ranges::transform(host, host.begin(), to_lower);
  if (host.find(':') != std::string::npos) {
    if (host.find_first_not_of("0123456789abcdef:.") != std::string::npos) return std::nullopt;
    GInetAddress* address = g_inet_address_new_from_string(host.c_str());
    if (!address) return std::nullopt;
    const bool ipv6 = g_inet_address_get_family(address) == G_SOCKET_FAMILY_IPV6;
    g_object_unref(address);
    if (!ipv6) return std::nullopt;
    return host;
  }
  if (!std::ranges::all_of(host, is_name_character)) return std::nullopt;
  return host;
}

}  // namespace

std::string Url::host_and_port() const {
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return port ? shown + ":" + std::to_string(*port) : shown;
}

std::string Url::origin() const {
  const bool default_port = port && (((scheme == "https" || scheme == "wss") && *port == 443) ||
                                     ((scheme == "http" || scheme == "ws") && *port == 80));
  if (default_port) {
    Url without = *this;
    without.port.reset();
    return scheme + "://" + without.host_and_port();
  }
  return scheme + "://" + host_and_port();
}

std::expected<Url, std::string> Url::parse(std::string_view text) {
  const std::string owned(text);
  GError* error = nullptr;
  // NON_DNS leaves escapes of reserved characters in the host, for the check below.
  GUri* uri = g_uri_parse(owned.c_str(),
                          static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_NON_DNS),
                          &error);
  if (!uri) {
    std::string message = error ? error->message : "invalid URL";
    if (error) g_error_free(error);
    return std::unexpected(message);
  }
  Url url;
  url.text = owned;
  url.scheme = g_uri_get_scheme(uri);
  std::ranges::transform(url.scheme, url.scheme.begin(), to_lower);
  const char* host = g_uri_get_host(uri);
  if (int port = g_uri_get_port(uri); port >= 0) url.port = port;
  url.path = g_uri_get_path(uri);
  if (const char* query = g_uri_get_query(uri)) url.query = query;
  const std::string raw_host = host ? host : "";
  g_uri_unref(uri);
  if (!raw_host.empty()) {
    auto canonical = canonical_host(raw_host);
    if (!canonical) return std::unexpected("the address's host is not a plain host name");
    url.host = std::move(*canonical);
  }
  return url;
}

}  // namespace velna::framework
