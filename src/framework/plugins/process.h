// The process plugin: the page may restart the program ("process.restart") or end it
// ("process.exit"), as far as the permission table admits.
#pragma once
#include "framework/app.h"

namespace velna::framework {

class ProcessPlugin : public Plugin {
 public:
  std::string_view name() const override { return "process"; }
  bool invoke(PluginCall& call) override;
};

}  // namespace velna::framework
