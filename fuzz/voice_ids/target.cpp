// A page's voice download request: the voice id and the addresses it names. The input is the
// id, a line break, then the address; an address that begins with "@" stands for the API
// server's base followed by the rest, so seeds hold in every build.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "../fuzz_support.h"
#include "config/app_config.h"
#include "packs/voice_ids.h"

namespace {

namespace fs = std::filesystem;
using velna::fuzz::require;

const fs::path kVoices = "/models";

// Whether path, taken as written, names something strictly inside folder.
bool strictly_inside(const fs::path& path, const fs::path& folder) {
  const fs::path normal = path.lexically_normal();
  const fs::path relative = normal.lexically_relative(folder);
  return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

void require_voice_paths(std::string_view id, std::string_view url) {
  auto checked = velna::packs::check_voice_id(id);
  if (!checked) {
    require(checked.error() == "bad_voice_id", "a refused id without its code");
    return;
  }
  require(*checked == id, "an id that is not the one given");
  // One folder directly inside the voices folder, and only that one.
  const fs::path voice = kVoices / *checked;
  require(id.find('\0') == std::string_view::npos, "a NUL byte in an id");
  require(strictly_inside(voice, kVoices) && voice.lexically_normal().parent_path() == kVoices,
          "a voice folder outside the voices folder");
  require(fs::path(*checked).filename() == *checked, "an id of more than one path component");

  const auto file = velna::packs::voice_file_for(url, *checked);
  if (!file) return;
  require(url.starts_with(velna::config::api_base() + "/models/" + *checked + "/"),
          "an address outside the voice's prefix taken");
  require(strictly_inside(voice / *file, voice) &&
              (voice / *file).lexically_normal().parent_path() == voice,
          "a voice file outside the voice's folder");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto split = input.find('\n');
  const std::string_view id = input.substr(0, split);
  std::string url(split == std::string_view::npos ? "" : input.substr(split + 1));
  if (url.starts_with('@')) url = velna::config::api_base() + url.substr(1);
  require_voice_paths(id, url);

  // The id as the address names it, where the address names one.
  const std::string models = velna::config::api_base() + "/models/";
  if (url.starts_with(models)) {
    const std::string_view rest = std::string_view(url).substr(models.size());
    require_voice_paths(rest.substr(0, rest.find('/')), url);
  }
  return 0;
}
