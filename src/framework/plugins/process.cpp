#include "framework/plugins/process.h"

namespace velna::framework {

bool ProcessPlugin::invoke(PluginCall& call) {
  auto& request = call.request;
  if (request.command == "restart") {
    // Settled once the new program has started (this one then ends, and the page may never
    // hear it) or with the error that kept it from starting, this client running on.
    request.app->request_restart(
        [resolver = request.resolver](std::expected<void, std::string> started) mutable {
          if (started) {
            resolver.resolve(nullptr);
          } else {
            resolver.reject(std::move(started.error()));
          }
        });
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
