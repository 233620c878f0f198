// The ports of the studio's site and the API server, the one place the tests take them from:
// the build's configuration (VELNA_SITE, VELNA_API_BASE), so that a test build configured with
// other ports runs whole and two test builds on one machine can use different ones.
//
//   TestHttpsServer site(test_ports::site);
//   site_url("127.0.0.1", "/other")  // "https://127.0.0.1:<site port>/other"
#pragma once
#include <string>
#include <string_view>

#include "build_values.h"

namespace velna::test {

namespace detail {
// The port after the last ":" of host[:port]; 443 (https) when there is none.
constexpr int port_of(std::string_view host_port) {
  const auto colon = host_port.rfind(':');
  if (colon == std::string_view::npos) return 443;
  int port = 0;
  for (char c : host_port.substr(colon + 1)) {
    if (c < '0' || c > '9') return 443;
    port = port * 10 + (c - '0');
  }
  return port;
}
constexpr std::string_view without_scheme(std::string_view url) {
  return url.starts_with("https://") ? url.substr(8) : url;
}
}  // namespace detail

namespace test_ports {
inline constexpr int site = detail::port_of(build::site);
inline constexpr int api = detail::port_of(detail::without_scheme(build::api_base));
}  // namespace test_ports

// "https://" + host + ":" + the site's port + path: the site's pages under other host names.
inline std::string site_url(std::string_view host, std::string_view path = "") {
  return "https://" + std::string(host) + ":" + std::to_string(test_ports::site) + std::string(path);
}
// The site's own origin, "https://" + VELNA_SITE.
inline std::string site_origin() { return "https://" + std::string(build::site); }

}  // namespace velna::test
