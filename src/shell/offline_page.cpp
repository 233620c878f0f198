#include "shell/offline_page.h"

#include "config/app_config.h"
#include "platform/embedded.h"

VELNA_DECLARE_EMBEDDED(velna_offline_html)

namespace velna::shell {
namespace {

constexpr std::string_view kPlaceholder = "__BACK__";

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Characters an address on the site may keep; none of them can end a double-quoted
// script text or the script element around it.
bool is_kept(char c) {
  return is_ascii_alnum(c) || std::string_view("/:.-_?=&%#~+").find(c) != std::string_view::npos;
}

// Only addresses on the studio's own site are returned to; "/" after the host is required so
// that "https://site.evil.example" does not pass as the site.
bool is_on_site(std::string_view url) {
  const std::string plain = "https://" + config::site() + "/";
  const std::string www = "https://www." + config::site() + "/";
  return url.starts_with(plain) || url.starts_with(www);
}

}  // namespace

std::string_view offline_html() { return velna_offline_html_text(); }

std::string offline_page(std::string_view back_url) {
  const std::string_view chosen = is_on_site(back_url) ? back_url : config::start_url();
  std::string address;
  for (char c : chosen) {
    if (is_kept(c)) address += c;
  }

  std::string page(offline_html());
  for (auto at = page.find(kPlaceholder); at != std::string::npos;
       at = page.find(kPlaceholder, at + address.size())) {
    page.replace(at, kPlaceholder.size(), address);
  }
  return page;
}

}  // namespace velna::shell
