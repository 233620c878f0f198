#include "shell/main_window.h"

#include "config/app_config.h"
#include "platform/embedded.h"
#include "shell/recovery.h"

VELNA_DECLARE_EMBEDDED(velna_page_script_js)

namespace velna::shell {
namespace {

// The host name of the studio's site, without the port a test build's site carries.
std::string site_host() {
  auto url = framework::Url::parse("https://" + config::site() + "/");
  return url ? url->host : config::site();
}

}  // namespace

std::string page_script() {
  std::string script(velna_page_script_js_text());
  const std::string marker = "\"@SITE_HOST@\"";
  // A JSON text is a valid script string literal, whatever the host holds.
  const std::string literal = Json(site_host()).dump(-1, ' ', true);
  if (auto at = script.find(marker); at != std::string::npos) {
    script.replace(at, marker.size(), literal);
  }
  return script;
}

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
  options.init_scripts = {page_script()};
  options.hang_delay = recovery_timing().hang_delay;
  auto window = app->create_window(std::move(options));
  if (!window) return window;
  // Before the first page can fail: the window's failure handlers with a fresh log.
  attach_webview_handlers(*window, app, std::make_shared<RenderFailureLog>());
  return window;
}

}  // namespace velna::shell
