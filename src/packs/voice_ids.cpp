/*
 * Checks the voice ids and download addresses that come from a page, so that neither can name
 * anything outside one voice's folder: an id must be short plain ASCII, and an address maps to a
 * fixed file name only under that voice's prefix.
 */
#include "packs/voice_ids.h"

#include "config/app_config.h"
#include "platform/cat.h"

namespace velna::packs {

constexpr std::size_t kMaxVoiceIdLength = 64;

std::expected<std::string, std::string> check_voice_id(std::string_view voice_id) {
  if (voice_id.empty() || voice_id.size() > kMaxVoiceIdLength) {
    return std::unexpected("bad_voice_id");
  }
  for (unsigned char c : voice_id) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) return std::unexpected("bad_voice_id");
  }
  return std::string(voice_id);
}

std::string url_not_allowed_error() { return "url_not_allowed"; }

std::optional<std::string> voice_file_for(std::string_view url, std::string_view voice_id) {
  // The trailing slash keeps id "ab" from matching addresses under "abc/"; any deeper path under
  // the prefix that ends in a known name still saves under that name.
  const std::string prefix = cat(config::api_base(), "/models/", voice_id, "/");
  if (!url.starts_with(prefix)) return std::nullopt;
  if (url.ends_with("model.index")) return "model.index";
  if (url.ends_with("model.pth")) return "model.pth";
  return std::nullopt;
}

}  // namespace velna::packs
