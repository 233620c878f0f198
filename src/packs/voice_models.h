// Voice models: a voice is a folder in the models folder named after its id, holding
// "model.pth" and "model.index". download_voice fetches both from the API server with the
// page's bearer token into "<id>.part" and then puts that folder in place of the voice's;
// installed_voices lists the voice folders that hold both files.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"
#include "framework/runtime.h"
#include "packs/voice_ids.h"

namespace velna::packs {

using framework::AppHandle;
using framework::CommandResult;
template <class T>
using Task = framework::runtime::Task<T>;

inline constexpr const char* kVoiceProgressEvent = "voice-progress";

// Percentage done after d of the L stated bytes of address i (from 0) of n, as a whole number.
double voice_progress(std::size_t i, double d, std::uint64_t length, std::size_t n);

Task<CommandResult> download_voice(AppHandle app, std::string voice_id,
                                   std::vector<std::string> urls, std::string token);

CommandResult installed_voices(const AppHandle& app);

}  // namespace velna::packs
