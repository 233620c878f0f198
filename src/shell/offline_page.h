// The built-in page shown when the studio's site cannot be reached: it says so, probes the
// site until it answers and then returns to the page the user was on.
#pragma once
#include <string>
#include <string_view>

namespace velna::shell {

// The page template, with "__BACK__" where the return address goes.
std::string_view offline_html();

// The offline page returning to back_url. An address outside the studio's site (or empty)
// is replaced by start_url, and every character that could end the script text the address
// is placed in is dropped. Never fails.
std::string offline_page(std::string_view back_url);

}  // namespace velna::shell
