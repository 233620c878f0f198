// Names for files the web view saves into the user's download folder: the page's suggested
// name made safe, numbered " (1)", " (2)", ... before its extension when taken, and the step
// that moves a finished download from its temporary name into place without replacing anything.
#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velna::platform {

// The suggested name as a plain file name: path separators, control characters, Unicode format
// characters and the line and paragraph separators become "_", leading dots and surrounding
// blanks go, invalid UTF-8 is replaced, names over 200 bytes are shortened keeping the
// extension (and lose blanks and dots the cut leaves at the end); an empty result is "download".
std::string safe_download_name(std::string_view suggested);

// name with " (n)" before its extension ("a.txt" -> "a (1).txt", "b.tar.gz" -> "b (1).tar.gz");
// n == 0 gives name unchanged.
std::string numbered_download_name(std::string_view name, unsigned n);

// A name in folder for a download in progress, hidden and unused at the time of the call.
std::filesystem::path temporary_download_path(const std::filesystem::path& folder,
                                              std::string_view name);

// Moves the finished file at temporary into folder under name, or its first free numbered
// form; never replaces an existing entry. The final path, or the OS error's text.
std::expected<std::filesystem::path, std::string> place_download(
    const std::filesystem::path& temporary, const std::filesystem::path& folder,
    std::string_view name);

}  // namespace velna::platform
