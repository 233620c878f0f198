#include "shell/main_window.h"

#include "config/app_config.h"
#include "platform/embedded.h"
#include "shell/recovery.h"

VELNA_DECLARE_EMBEDDED(velna_page_script_js)

namespace velna::shell {

std::string_view page_script() { return velna_page_script_js_text(); }

std::expected<std::shared_ptr<framework::Window>, std::string> create_main_window(
    const framework::AppHandle& app) {
  auto url = framework::Url::parse(config::start_url());
  if (!url) return std::unexpected(url.error());
  framework::WindowOptions options;
  options.label = kMainWindowLabel;
  options.url = *url;
  options.title = "Velna";
  options.width = 1200;
  options.height = 760;
  options.min_width = 760;
  options.min_height = 520;
  options.init_scripts = {std::string(page_script())};
  auto window = app->create_window(std::move(options));
  if (!window) return window;
  // Before the first page can fail: the window's failure handlers with a fresh log.
  attach_webview_handlers(*window, app, std::make_shared<RenderFailureLog>());
  return window;
}

}  // namespace velna::shell
