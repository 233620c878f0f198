// A core plugin whose commands this platform does not offer (image, menu, path, resources,
// tray, webview, window): each command of its namespace in the permission table is answered
// with a clear error, so a page's call always settles. Commands it does not know are left to
// the framework's "not found" answer.
#pragma once
#include <set>

#include "framework/app.h"

namespace velna::framework {

// "window.title is not supported on this platform"
std::string not_supported_text(std::string_view plugin, std::string_view command);

class UnsupportedPlugin : public Plugin {
 public:
  explicit UnsupportedPlugin(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  // Learns its commands from the manifest "core:<name>" of the permission table.
  std::expected<void, std::string> initialize(const Context& context) override;
  bool invoke(PluginCall& call) override;

 private:
  std::string name_;
  std::set<std::string, std::less<>> commands_;
};

}  // namespace velna::framework
