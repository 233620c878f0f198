#include "platform/download_names.h"

#include <fcntl.h>
#include <glib.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/os_error.h"
#include "platform/random.h"

namespace velna::platform {
namespace {

// Room for " (n)" and the temporary name's additions within the usual 255-byte limit.
constexpr std::size_t kMaxNameBytes = 200;

// Length of the UTF-8 sequence starting at text[i], or 0 when it is not valid there.
std::size_t utf8_length(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t size = lead < 0x80 ? 1 : lead >= 0xc2 && lead <= 0xdf ? 2
                                   : lead >= 0xe0 && lead <= 0xef ? 3
                                   : lead >= 0xf0 && lead <= 0xf4 ? 4 : 0;
  if (size == 0 || i + size > text.size()) return 0;
  for (std::size_t k = 1; k < size; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
  }
  // Overlong forms, surrogates and code points past U+10FFFF.
  if (size == 3 && ((lead == 0xe0 && byte(i + 1) < 0xa0) || (lead == 0xed && byte(i + 1) > 0x9f))) {
    return 0;
  }
  if (size == 4 && ((lead == 0xf0 && byte(i + 1) < 0x90) || (lead == 0xf4 && byte(i + 1) > 0x8f))) {
    return 0;
  }
  return size;
}

// Unicode format characters (general category Cf: bidirectional overrides and isolates,
// zero-width characters, the byte-order mark, ...) make a name read as another ("invoice",
// U+202E, "fdp.sh" shows as "invoicehs.pdf"); the line and paragraph separators break it.
// Takes one valid UTF-8 sequence.
bool is_format_or_separator(std::string_view character) {
  const gunichar c = g_utf8_get_char(character.data());
  return c == 0x2028 || c == 0x2029 || g_unichar_type(c) == G_UNICODE_FORMAT;
}

// Where the extension begins: the last dot, or the one before ".tar" for ".tar.gz" and the like.
std::size_t extension_start(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name.size();
  if (dot >= 4 && name.substr(dot - 4, 4) == ".tar" && dot > 4 && name.size() - dot <= 5) {
    return dot - 4;
  }
  return dot;
}

// Cuts text to at most limit bytes at a character boundary.
std::string_view cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::string safe_download_name(std::string_view suggested) {
  std::string name;
  for (std::size_t i = 0; i < suggested.size();) {
    const std::size_t size = utf8_length(suggested, i);
    if (size == 0) {
      name += "\xef\xbf\xbd";  // U+FFFD
      ++i;
      continue;
    }
    const auto c = static_cast<unsigned char>(suggested[i]);
    const bool control = size == 1 && (c < 0x20 || c == 0x7f);
    // C1 controls, U+0080..U+009F.
    const bool c1 = size == 2 && c == 0xc2 && static_cast<unsigned char>(suggested[i + 1]) < 0xa0;
    const bool format = size > 1 && is_format_or_separator(suggested.substr(i, size));
    if (control || c1 || format || c == '/' || c == '\\') {
      name += '_';
    } else {
      name.append(suggested.substr(i, size));
    }
    i += size;
  }
  const auto is_blank = [](char c) { return c == ' ' || c == '.'; };
  // Leading dots would hide the file; trailing dots and blanks are lost by other systems.
  std::size_t first = 0;
  while (first < name.size() && is_blank(name[first])) ++first;
  std::size_t last = name.size();
  while (last > first && is_blank(name[last - 1])) --last;
  name = name.substr(first, last - first);
  if (name.empty()) return "download";
  if (name.size() > kMaxNameBytes) {
    const std::string_view whole = name;
    std::string_view extension = whole.substr(extension_start(whole));
    if (extension.size() > 16) extension = {};
    std::string shortened(cut(whole.substr(0, whole.size() - extension.size()),
                              kMaxNameBytes - extension.size()));
    shortened += extension;
    // The cut may end the name in blanks or dots, which the rule above drops.
    while (!shortened.empty() && is_blank(shortened.back())) shortened.pop_back();
    name = std::move(shortened);
  }
  return name;
}

std::string numbered_download_name(std::string_view name, unsigned n) {
  if (n == 0) return std::string(name);
  const std::size_t at = extension_start(name);
  std::string numbered(name.substr(0, at));
  numbered += " (" + std::to_string(n) + ")";
  numbered += name.substr(at);
  return numbered;
}

std::filesystem::path temporary_download_path(const std::filesystem::path& folder,
                                              std::string_view name) {
  return temporary_download_path(folder, name, random_u32);
}

std::filesystem::path temporary_download_path(const std::filesystem::path& folder,
                                              std::string_view name,
                                              const std::function<std::uint32_t()>& next_tag) {
  const auto taken = [](const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
  };
  for (;;) {
    char tag[9];
    std::snprintf(tag, sizeof tag, "%08x", static_cast<unsigned>(next_tag()));
    auto path = folder / ("." + std::string(name) + "." + tag + ".part");
    // The web view writes beside our name first; an old file there would be replaced.
    auto web_view_file = path;
    web_view_file += kWebViewTemporarySuffix;
    if (!taken(path) && !taken(web_view_file)) return path;
  }
}

bool is_download_leftover(std::string_view file_name) {
  if (file_name.ends_with(kWebViewTemporarySuffix)) {
    file_name.remove_suffix(kWebViewTemporarySuffix.size());
  }
  constexpr std::string_view part = ".part";
  constexpr std::size_t tag_size = 8;
  if (!file_name.starts_with('.') || !file_name.ends_with(part)) return false;
  file_name.remove_prefix(1);
  file_name.remove_suffix(part.size());
  // name "." tag, with a name of at least one character that is not a dot (safe names never
  // begin with one).
  if (file_name.size() < tag_size + 2 || file_name.front() == '.') return false;
  const std::string_view tag = file_name.substr(file_name.size() - tag_size);
  const auto lower_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  return file_name[file_name.size() - tag_size - 1] == '.' && std::ranges::all_of(tag, lower_hex);
}

std::vector<std::filesystem::path> remove_download_leftovers(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> removed;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto& path = it->path();
    std::error_code status_ec;
    if (!is_download_leftover(path.filename().string()) ||
        !std::filesystem::is_regular_file(std::filesystem::symlink_status(path, status_ec))) {
      continue;
    }
    // unlink never removes a folder, and removes a link put there meanwhile, not its target.
    if (unlink(path.c_str()) == 0) removed.push_back(path);
  }
  return removed;
}

std::expected<std::filesystem::path, std::string> place_download(
    const std::filesystem::path& temporary, const std::filesystem::path& folder,
    std::string_view name) {
  for (unsigned n = 0;; ++n) {
    auto target = folder / numbered_download_name(name, n);
    // Atomic, and fails instead of replacing what is there.
    if (renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      return target;
    }
    // Folders that cannot rename without replacing still link without replacing.
    if ((errno == EINVAL || errno == ENOSYS) && link(temporary.c_str(), target.c_str()) == 0) {
      unlink(temporary.c_str());
      return target;
    }
    if (errno != EEXIST) return std::unexpected(os_error_text(errno));
  }
}

}  // namespace velna::platform
