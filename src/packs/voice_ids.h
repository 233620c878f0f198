// Voice ids and the files a voice's download addresses save to: the checks that keep a page's
// input from naming any folder but one voice's inside the models folder. A unit of its own, apart
// from the downloads (voice_models.h), so that it can be fuzzed without the network libraries.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velna::packs {

// The id itself when it is 1 to 64 ASCII letters, digits, "-" or "_"; else "bad_voice_id".
std::expected<std::string, std::string> check_voice_id(std::string_view voice_id);

std::string url_not_allowed_error();

// The file an address saves to ("model.index" or "model.pth") when it lies under the voice's
// prefix on the API server, compared byte for byte; nothing when it is not allowed.
std::optional<std::string> voice_file_for(std::string_view url, std::string_view voice_id);

}  // namespace velna::packs
