// The command local_engine_status.
#pragma once
#include "framework/app.h"
#include "framework/runtime.h"

namespace velna::packs {

framework::runtime::Task<framework::CommandResult> local_engine_status(framework::AppHandle app);

}  // namespace velna::packs
