#include "packs/voice_models.h"

namespace velna::packs {

Task<CommandResult> download_voice(AppHandle, std::string, std::vector<std::string>,
                                   std::string) {
  co_return std::unexpected("voice downloads are not available yet");
}

CommandResult installed_voices(const AppHandle&) { return Json::array(); }

}  // namespace velna::packs
