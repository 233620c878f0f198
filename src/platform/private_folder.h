// Folders only their owner may enter: the web profile keeps sign-in cookies, storage and cache
// there, so no other user of the machine may read them, whatever the umask.
#pragma once
#include <expected>
#include <filesystem>
#include <string>

namespace velna::platform {

// Makes path a folder of mode 0700: created so (with any missing parents, which keep the
// usual modes) or tightened when it exists. Fails with the OS error's text, or when the folder
// belongs to another user.
std::expected<void, std::string> make_private_folder(const std::filesystem::path& path);

}  // namespace velna::platform
