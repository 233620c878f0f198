#include "framework/update_manifest.h"

#include "framework/json.h"
#include "framework/semver.h"
#include "platform/cat.h"
#include "platform/json_reader.h"

namespace velna::framework {

std::expected<UpdateManifest, std::string> parse_update_manifest(std::string_view body) {
  auto read = platform::read_json(body);
  if (!read) return std::unexpected(cat("the update manifest is not valid JSON: ", read.error()));
  const Json& json = *read;
  if (!json.is_object()) return std::unexpected("the update manifest is not a JSON object");
  UpdateManifest manifest;
  for (auto [key, field] : {std::pair{"version", &manifest.version},
                            std::pair{"url", &manifest.url},
                            std::pair{"signature", &manifest.signature}}) {
    auto it = json.find(key);
    // A missing key and a non-text value, such as "version": 2, give the same error.
    if (it == json.end() || !it->is_string()) {
      return std::unexpected(cat("the update manifest has no text `", key, "`"));
    }
    *field = it->get<std::string>();
  }
  if (!SemVer::parse(manifest.version)) {
    return std::unexpected("the update manifest's version is not a semantic version");
  }
  if (!manifest.url.starts_with("https://")) {
    return std::unexpected("the update manifest's url is not an https address");
  }
  return manifest;
}

}  // namespace velna::framework
