// Our update manifest, as the update endpoint answers a check with it:
//   {"version": "0.2.0", "url": "https://...", "signature": "<base64 of a .minisig file>"}
// A unit of its own, apart from the updater plugin that fetches it, so that the reader can be
// tested and fuzzed without the network and window libraries.
#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace velna::framework {

struct UpdateManifest {
  std::string version;    // a semantic version
  std::string url;        // an https address
  std::string signature;  // base64 of a minisign signature file
};

// Reads the manifest by the rules of outside JSON; the error names what is wrong.
std::expected<UpdateManifest, std::string> parse_update_manifest(std::string_view body);

}  // namespace velna::framework
