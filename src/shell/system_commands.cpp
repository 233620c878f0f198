#include "shell/system_commands.h"

#include "framework/plugins/opener.h"

namespace velna::shell {

// The version the program reports of itself; kept equal to the configuration's.
constexpr const char* kAppVersion = "0.1.6";

Json system_info() {
  return Json{{"app_version", kAppVersion}, {"arch", "x86_64"}, {"os", "windows"}};
}

std::expected<void, std::string> open_external(const framework::AppHandle& app,
                                               const std::string& url) {
  if (!url.starts_with("https://") && !url.starts_with("mailto:")) {
    return std::unexpected("blocked");
  }
  auto opener = app->plugin<framework::OpenerPlugin>();
  if (!opener) return std::unexpected("the opener is not available");
  return opener->open_url(url);
}

}  // namespace velna::shell
