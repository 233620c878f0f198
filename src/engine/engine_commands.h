// The page's two engine commands and the job that runs an engine exchange on the blocking
// pool, so that no runtime worker waits for the engine.
#pragma once
#include "engine/engine_process.h"
#include "framework/app.h"
#include "framework/runtime.h"

namespace velna::engine {

using framework::AppHandle;
using framework::CommandResult;
template <class T>
using Task = framework::runtime::Task<T>;

// Runs engine_call on the blocking pool and passes its result on; a job that ends by an
// exception gives the runtime's job-failure text.
Task<CommandResult> run_engine_call(AppHandle app, Json msg, EngineOptions options);

// Forwards msg to the engine and answers its reply, or an error text. A msg nested deeper than
// the outside-JSON limit is refused with "engine_bad_request: nesting deeper than 256 levels"
// and never reaches the engine. The overloads with options serve tests; the program uses the
// defaults.
Task<CommandResult> engine_cmd(AppHandle app, Json msg);
Task<CommandResult> engine_cmd(AppHandle app, Json msg, EngineOptions options);

// The engine's state; never fails. While an exchange holds engine_slot (or its lock is
// broken) it answers at once from last_engine_state with "busy" true, or the loading form;
// otherwise it asks the engine, stores a successful reply and answers it, or answers the
// failure form.
Task<Json> engine_state(AppHandle app);
Task<Json> engine_state(AppHandle app, EngineOptions options);

// The answers engine_state builds itself.
Json loading_state();
Json failed_state(const std::string& error);

}  // namespace velna::engine
