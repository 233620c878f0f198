// Voice models: download with progress events, list installed voices.
#pragma once
#include <string>
#include <vector>

#include "framework/app.h"
#include "framework/runtime.h"

namespace velna::packs {

using framework::AppHandle;
using framework::CommandResult;
template <class T>
using Task = framework::runtime::Task<T>;

Task<CommandResult> download_voice(AppHandle app, std::string voice_id,
                                   std::vector<std::string> urls, std::string token);
CommandResult installed_voices(const AppHandle& app);

}  // namespace velna::packs
