#include "config/permission_table.h"

namespace velna::config {

framework::PermissionTable build_permission_table(const std::string& site) {
  framework::PermissionTable table;
  const std::vector<framework::ExecutionContext> contexts = {
      {true, ""},
      {false, "https://" + site + "/*"},
      {false, "https://www." + site + "/*"},
  };
  for (const auto& context : contexts) {
    table.program_command_grants.push_back(framework::CommandGrant{context, {"main"}, {}, {}});
  }
  return table;
}

}  // namespace velna::config
