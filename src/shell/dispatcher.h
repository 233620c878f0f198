// The single handler through which the page's eight commands reach their bodies.
#pragma once
#include "framework/invoke.h"

namespace velna::shell {

// Handles request when its name is one of the program's commands (exact bytes) and returns
// true; the promise is then settled by the body, at once or from a task. Returns false,
// leaving the request unanswered, for any other name.
bool command_dispatcher(framework::InvokeRequest request);

}  // namespace velna::shell
