// The shell's two command bodies.
#pragma once
#include <expected>
#include <string>

#include "framework/app.h"

namespace velna::shell {

// {"app_version", "arch", "os"}; never fails.
Json system_info();

// Opens "https://..." and "mailto:..." addresses with the user's default handler;
// anything else is "blocked". An address with a control character is refused by the opener.
std::expected<void, std::string> open_external(const framework::AppHandle& app,
                                               const std::string& url);

}  // namespace velna::shell
