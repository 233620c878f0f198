// The return address the offline page is built with: the webview's current address, whatever
// a page navigated to.
#include <cstdint>
#include <string>
#include <string_view>

#include "../fuzz_support.h"
#include "config/app_config.h"
#include "shell/offline_page.h"

namespace {

using velna::fuzz::require;

bool kept(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("/:.-_?=&%#~+").find(c) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view address(reinterpret_cast<const char*>(data), size);
  // The template around the placeholder, and what the page holds in its place.
  static const std::string_view html = velna::shell::offline_html();
  static const std::size_t at = html.find("__BACK__");
  static const std::string_view after = html.substr(at + 8);
  require(at != std::string_view::npos, "no placeholder in the template");

  const std::string page = velna::shell::offline_page(address);
  require(page.starts_with(html.substr(0, at)) && page.ends_with(after), "the template changed");
  const std::string_view back =
      std::string_view(page).substr(at, page.size() - at - after.size());
  for (char c : back) require(kept(c), "a character that may end the script text");
  const std::string site = "https://" + velna::config::site() + "/";
  const std::string www = "https://www." + velna::config::site() + "/";
  require(back.starts_with(site) || back.starts_with(www), "a return address off the site");
  return 0;
}
