// Finding the child process that writes a file, and watching it end: how a download learns
// that the web engine's process writing it has gone, which the engine itself does not report.
#pragma once
#include <filesystem>

#include "platform/file_io.h"

namespace velna::platform {

// A pidfd of the child process of this process that holds path open, or an empty UniqueFd
// when none does. The descriptor turns readable when that process ends; it is close-on-exec
// and never reaps the child, which stays its launcher's to wait for.
UniqueFd open_child_holding(const std::filesystem::path& path);

}  // namespace velna::platform
