// The opener plugin: opens addresses with the user's default handler (GIO), answers the
// page's "opener.open_url" within its scope, and hands link clicks that would open a new
// browsing context to it.
#pragma once
#include <expected>
#include <string>

#include "framework/app.h"

namespace velna::framework {

class OpenerPlugin : public Plugin {
 public:
  std::string_view name() const override { return "opener"; }
  std::string page_script() const override;
  bool invoke(PluginCall& call) override;

  // Opens url with the system's default handler for it; the error is the system's message.
  // An address with a control character (NUL included) is refused before any handler starts:
  // "the address contains a control character".
  std::expected<void, std::string> open_url(const std::string& url) const;
};

// Whether url matches an allow pattern and no deny pattern of the scopes' {"url": ...} entries.
bool opener_scope_allows(const std::vector<CommandScope>& scopes, const std::string& url);

}  // namespace velna::framework
