// The names a page suggests for its downloads: safe_download_name makes one file name of any
// text, numbered_download_name the names tried when it is taken.
#include <glib.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "../fuzz_support.h"
#include "platform/download_names.h"

namespace {

using velna::fuzz::require;

// Characters that must not reach a file name: controls (C0, DEL, C1), Unicode format characters
// (which can reverse or hide what a user reads) and the line and paragraph separators.
bool hidden_or_control(gunichar c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029 ||
         g_unichar_type(c) == G_UNICODE_FORMAT;
}

void require_safe(const std::string& name) {
  require(!name.empty(), "an empty name");
  require(name.size() <= 200, "a name longer than 200 bytes");
  require(g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr),
          "a name that is not UTF-8");
  require(name.find('/') == std::string::npos && name.find('\\') == std::string::npos,
          "a path separator in a name");
  require(name != "." && name != "..", "a name that is not a file's");
  require(name.front() != '.', "a hidden name");
  require(name.back() != '.' && name.back() != ' ', "a name ending in a blank or a dot");
  for (const char* p = name.data(); p < name.data() + name.size(); p = g_utf8_next_char(p)) {
    require(!hidden_or_control(g_utf8_get_char(p)), "a control or format character in a name");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace platform = velna::platform;
  const std::string suggested = velna::fuzz::expand_input(data, size);
  const std::string name = platform::safe_download_name(suggested);
  require_safe(name);
  require(platform::safe_download_name(name) == name, "a safe name that is changed again");

  // The names tried one after the other for a taken name are all different.
  std::set<std::string> numbered;
  for (unsigned n : {0u, 1u, 2u, 9u, 10u, 11u, 99u, 100u, 4294967295u}) {
    numbered.insert(platform::numbered_download_name(name, n));
  }
  require(numbered.size() == 9, "two numbered names of one name that are the same");
  require(platform::numbered_download_name(name, 0) == name, "number 0 that is not the name");
  return 0;
}
