// Addresses as pages and the webview report them: parsing, the origin text the bridge and the
// local-page check compare, and the permission table's URL patterns.
#include <cstdint>
#include <string>
#include <string_view>

#include "../fuzz_support.h"
#include "framework/acl.h"
#include "framework/url.h"

using velna::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velna::framework::Url;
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

  // The input as a page under the site's patterns, and as a pattern itself.
  velna::framework::url_pattern_match("https://velna.app/*", text);
  velna::framework::url_pattern_match("http://[::1]:8080/*", text);
  if (velna::framework::valid_url_pattern(text)) {
    velna::framework::url_pattern_match(text, "https://velna.app/start");
  }
  return 0;
}
