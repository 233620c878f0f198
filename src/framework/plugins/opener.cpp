/*
 * Backs the "opener" plugin: the page script comes from embedded text, and open_url requests are
 * checked before being handed to the desktop's default handler through GIO. An address goes first
 * through the argument reader, then the command's scopes, then the control-character check, and
 * only then to the launcher; each failure rejects the promise with its own text.
 */
#include "framework/plugins/opener.h"

#include <gio/gio.h>

#include "platform/embedded.h"

VELNA_DECLARE_EMBEDDED(velna_opener_js)

namespace velna::framework {

std::string OpenerPlugin::page_script() const { return std::string(velna_opener_js_text()); }

namespace {

// C0 controls, DEL and the C1 controls written in UTF-8 (U+0080..U+009F). A NUL would cut the
// address short on its way to the handler; the others have no place in an address either.
bool has_control_character(std::string_view url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080..U+009F are encoded as C2 80..C2 9F, e.g. U+0085 is C2 85; a trailing lone C2 is not
    // flagged.
    if (c == 0xC2 && i + 1 < url.size()) {
      const auto next = static_cast<unsigned char>(url[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

std::expected<void, std::string> OpenerPlugin::open_url(const std::string& url) const {
  if (has_control_character(url)) {
    return std::unexpected(std::string("the address contains a control character"));
  }
  GError* error = nullptr;
  // On failure GIO may fill error; the fallback text covers the case where it does not.
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
  // The message is copied before g_clear_error frees the GError.
  std::string message = error ? error->message : "cannot open " + url;
  g_clear_error(&error);
  return std::unexpected(message);
}

// A deny match in any scope refuses at once, whatever the order of scopes; otherwise at least one
// allow match is needed, so empty scopes refuse. Only entries that are objects with a string "url"
// pattern take part.
bool opener_scope_allows(const std::vector<CommandScope>& scopes, const std::string& url) {
  auto matches = [&](const std::vector<Json>& entries) {
    for (const auto& entry : entries) {
      if (entry.is_object() && entry.contains("url") && entry["url"].is_string() &&
          wildcard_match(entry["url"].get<std::string>(), url)) {
        return true;
      }
    }
    return false;
  };
  bool allowed = false;
  for (const auto& scope : scopes) {
    if (matches(scope.deny)) return false;
    if (matches(scope.allow)) allowed = true;
  }
  return allowed;
}

bool OpenerPlugin::invoke(PluginCall& call) {
  if (call.request.command != "open_url") return false;
  auto url = arg_string(call.request, "url");
  if (!url) {
    call.request.resolver.reject(url.error());
    return true;
  }
  // The scope check comes before any launch, so a refused address never reaches the handler.
  if (!opener_scope_allows(call.scopes, *url)) {
    call.request.resolver.reject("Not allowed to open url " + *url);
    return true;
  }
  if (auto opened = open_url(*url); !opened) {
    call.request.resolver.reject(opened.error());
  } else {
    call.request.resolver.resolve(nullptr);
  }
  return true;
}

}  // namespace velna::framework
