// The engine update check at start.
#pragma once
#include <chrono>

#include "framework/app.h"
#include "framework/runtime.h"

namespace velna::packs {

// How long after start the update check waits.
inline constexpr auto kAutoUpdateDelay = std::chrono::seconds(30);

framework::runtime::Task<void> auto_update_engine(framework::AppHandle app);

}  // namespace velna::packs
