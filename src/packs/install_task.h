// The engine pack install run and the command that starts it.
#pragma once
#include "framework/app.h"

namespace velna::packs {

// Starts a pack install unless one is running; answers null at once.
framework::CommandResult install_local_engine(const framework::AppHandle& app);

}  // namespace velna::packs
