// A parsed absolute URL (GLib's RFC 3986 parser behind a plain value type).
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velna::framework {

struct Url {
  std::string text;    // the address as given
  std::string scheme;  // lower case
  // Lower case, an IPv6 address without its brackets; empty for addresses without an
  // authority (mailto:, about:).
  std::string host;
  std::optional<int> port;
  std::string path;
  std::string query;

  // "host" or "host:port", an IPv6 host in brackets.
  std::string host_and_port() const;
  // "scheme://host[:port]" without the scheme's default port: addresses of two different
  // origins never give the same text.
  std::string origin() const;

  // Refuses addresses whose host is not a plain host name (letters, digits, "-", ".", "_"), an
  // IPv4 address or an IPv6 address: percent escapes and other odd hosts included.
  static std::expected<Url, std::string> parse(std::string_view text);
};

}  // namespace velna::framework
