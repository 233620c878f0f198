#include "engine/engine_commands.h"

namespace velna::engine {

Task<CommandResult> engine_cmd(AppHandle, Json) {
  co_return std::unexpected("engine_not_installed");
}

Task<Json> engine_state(AppHandle) {
  co_return Json{{"busy", false}, {"engine", "not_installed"}, {"error", nullptr},
                 {"running", false}};
}

}  // namespace velna::engine
