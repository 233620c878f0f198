// A restart's new process (UI thread): the program this process runs, started again as a new
// process while this one still runs, so that a start that fails leaves this client as it was.
//
//   auto started = start_again(instance->restart_marker(), "Velna");
//   if (!started) report(started.error());   // "No such file or directory (os error 2)"
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "platform/child_process.h"

namespace velna::framework {

// Starts the program again with this process's arguments, its standard streams and its
// environment, plus marker (the variable that tells the new process whose place it takes) and
// a startup id of the restart's own in place of the launcher's. name is the program's name as
// the display announces the launch. Gives the new process, or the platform's text of why it
// could not start; the launch announced for it is then withdrawn.
std::expected<platform::ChildProcess, std::string> start_again(
    const std::optional<std::pair<std::string, std::string>>& marker, const std::string& name);

}  // namespace velna::framework
