// Names for files the web view saves into the user's download folder: the page's suggested
// name made safe, numbered " (1)", " (2)", ... before its extension when taken, and the step
// that moves a finished download from its temporary name into place without replacing anything;
// and the temporaries a run that was cut short left behind, found and removed.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velna::platform {

// The suggested name as a plain file name: path separators, control characters, Unicode format
// characters and the line and paragraph separators become "_", leading dots and surrounding
// blanks go, invalid UTF-8 is replaced, names over 200 bytes are shortened keeping the
// extension (and lose blanks and dots the cut leaves at the end); an empty result is "download".
std::string safe_download_name(std::string_view suggested);

// name with " (n)" before its extension ("a.txt" -> "a (1).txt", "b.tar.gz" -> "b (1).tar.gz");
// n == 0 gives name unchanged.
std::string numbered_download_name(std::string_view name, unsigned n);

// What the web view (WebKit) appends to a download's destination while it writes the file.
inline constexpr std::string_view kWebViewTemporarySuffix = ".wkdownload";

// A name in folder for a download in progress, ".<name>.<8 lowercase hex>.part": hidden, and
// unused at the time of the call together with the web view's own name beside it (the same
// with kWebViewTemporarySuffix). The second form draws the tags from next_tag.
std::filesystem::path temporary_download_path(const std::filesystem::path& folder,
                                              std::string_view name);
std::filesystem::path temporary_download_path(const std::filesystem::path& folder,
                                              std::string_view name,
                                              const std::function<std::uint32_t()>& next_tag);

// Whether file_name is one of the temporary names above (either form), so a run that was cut
// short may have left it behind.
bool is_download_leftover(std::string_view file_name);

// Removes the regular files directly in folder whose names are leftovers, and nothing else:
// no folder, no symbolic link (nor its target), no other name. The removed paths.
std::vector<std::filesystem::path> remove_download_leftovers(const std::filesystem::path& folder);

// Moves the finished file at temporary into folder under name, or its first free numbered
// form; never replaces an existing entry. The final path, or the OS error's text.
std::expected<std::filesystem::path, std::string> place_download(
    const std::filesystem::path& temporary, const std::filesystem::path& folder,
    std::string_view name);

}  // namespace velna::platform
