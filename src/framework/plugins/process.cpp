#include "framework/plugins/process.h"

namespace velna::framework {

bool ProcessPlugin::invoke(PluginCall& call) {
  auto& request = call.request;
  if (request.command == "restart") {
    request.resolver.resolve(nullptr);
    request.app->request_restart();
    return true;
  }
  if (request.command == "exit") {
    int code = 0;
    if (request.args.is_object() && request.args.contains("code") &&
        request.args["code"].is_number_integer()) {
      code = request.args["code"].get<int>();
    }
    request.resolver.resolve(nullptr);
    request.app->request_exit(code);
    return true;
  }
  return false;
}

}  // namespace velna::framework
