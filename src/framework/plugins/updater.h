// The updater plugin: checks the configured endpoint for a newer release and fetches it,
// checked against the configured minisign key. Its settings are the configuration's
// "updater" object ("endpoints", "pubkey", "windows"), read when the application is built.
#pragma once
#include "framework/app.h"

namespace velna::framework {

class UpdaterPlugin : public Plugin {
 public:
  std::string_view name() const override { return "updater"; }
  std::expected<void, std::string> initialize(const Context& context) override;
  bool invoke(PluginCall& call) override;

  const std::vector<std::string>& endpoints() const { return endpoints_; }
  const std::string& pubkey() const { return pubkey_; }

 private:
  std::vector<std::string> endpoints_;
  std::string pubkey_;
};

}  // namespace velna::framework
