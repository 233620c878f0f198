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
  std::string host;    // empty for addresses without an authority (mailto:, about:)
  std::optional<int> port;
  std::string path;
  std::string query;

  // "host" or "host:port" as it appears in the address.
  std::string host_and_port() const;
  // "scheme://host[:port]": two addresses of one origin give the same text.
  std::string origin() const;

  static std::expected<Url, std::string> parse(std::string_view text);
};

}  // namespace velna::framework
