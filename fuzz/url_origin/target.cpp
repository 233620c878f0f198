// Addresses as pages and the webview report them: parsing, the origin text the bridge and the
// local-page check compare, and the permission table's URL patterns.
#include <cstdint>
#include <string>
#include <string_view>

#include "../fuzz_support.h"
#include "framework/acl.h"
#include "framework/url.h"

namespace {

using velna::framework::Url;
using velna::fuzz::require;

// The parts of a parsed address that a pattern looks at, written out again: scheme, host,
// port, path and query, without user information or fragment.
std::string printed(const Url& url) {
  std::string text = url.scheme + "://" + url.host_and_port() + url.path;
  if (!url.query.empty()) text += "?" + url.query;
  return text;
}

// A pattern's verdict on an address is the verdict on the address as parsed: reading the
// address back from its printed form changes nothing.
void require_same_verdict(std::string_view pattern, std::string_view address) {
  const bool verdict = velna::framework::url_pattern_match(pattern, address);
  auto url = Url::parse(address);
  if (!url || url->host.empty()) {
    require(!verdict, "a match of an address without a host");
    return;
  }
  require(velna::framework::url_pattern_match(pattern, printed(*url)) == verdict,
          "a pattern that judges an address and its printed form apart");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto url = Url::parse(text)) {
    const std::string origin = url->origin();
    require(origin.starts_with(url->scheme + "://"), "an origin without its scheme");
    require(origin.find('%') == std::string::npos, "an escape in an origin");
    if (!url->host.empty()) {
      // The origin is an address of its own origin: the host and port read back unchanged.
      auto again = Url::parse(origin + "/");
      require(again.has_value(), "an origin that does not parse");
      require(again->origin() == origin, "an origin that reads as another");
      require(again->host == url->host, "a host that reads as another");
    }
  }

  // The input as a page under patterns like the capability's; a page the site's patterns admit
  // has the site's origin.
  for (std::string_view site : {"https://velna.app", "http://[::1]:8080"}) {
    for (std::string_view path : {"/*", "/start", "/a/*/b*"}) {
      const std::string pattern = std::string(site) + std::string(path);
      require_same_verdict(pattern, text);
      if (velna::framework::url_pattern_match(pattern, text)) {
        require(Url::parse(text)->origin() == site, "a page of another origin admitted");
      }
    }
  }
  // With a line break: a pattern of its own, then the address.
  if (const auto split = text.find('\n'); split != std::string_view::npos) {
    require_same_verdict(text.substr(0, split), text.substr(split + 1));
  }
  return 0;
}
