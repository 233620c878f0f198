// The "app" core plugin: tells the page the application's name, version and identifier
// ("app.name", "app.version", "app.identifier") from the Context it was built with.
#pragma once
#include "framework/app.h"

namespace velna::framework {

// The version of this framework layer, reported by "app.framework_version".
inline constexpr const char* kFrameworkVersion = "1.0.0";

class AppInfoPlugin : public Plugin {
 public:
  std::string_view name() const override { return "app"; }
  std::expected<void, std::string> initialize(const Context& context) override;
  bool invoke(PluginCall& call) override;

 private:
  std::string name_;
  std::string version_;
  std::string identifier_;
};

}  // namespace velna::framework
