// The page's two engine commands.
#pragma once
#include "framework/app.h"
#include "framework/runtime.h"

namespace velna::engine {

using framework::AppHandle;
using framework::CommandResult;
template <class T>
using Task = framework::runtime::Task<T>;

// Forwards msg to the engine and answers its reply, or an error text.
Task<CommandResult> engine_cmd(AppHandle app, Json msg);

// The engine's state; never fails.
Task<Json> engine_state(AppHandle app);

}  // namespace velna::engine
