// The program's one window, labelled "main", with the page script in every page.
#pragma once
#include <expected>
#include <memory>
#include <string>

#include "framework/app.h"

namespace velna::shell {

inline constexpr const char* kMainWindowLabel = "main";

std::expected<std::shared_ptr<framework::Window>, std::string> create_main_window(
    const framework::AppHandle& app);

// The script that gives the studio's pages `voiceStudioEngine`, with the site's host name
// filled in for its guard.
std::string page_script();

}  // namespace velna::shell
