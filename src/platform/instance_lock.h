// One running client per data folder: an exclusive lock on a file in that folder, held for the
// whole run. The lock belongs to the open file, not to the process, so it ends with the
// process however that ends, and a restart by exec can hand it to the new program image
// without a moment in which another start could take it.
#pragma once
#include <expected>
#include <filesystem>
#include <string>

#include "platform/file_io.h"

namespace velna::platform {

class InstanceLock {
 public:
  enum class Claim {
    acquired,       // this process holds the folder now
    held_elsewhere  // another process holds it
  };

  // Takes the lock on folder / "instance.lock" (the folder must exist), or adopts the one an
  // earlier image of this process kept across exec. The error is the OS error's text.
  std::expected<Claim, std::string> claim(const std::filesystem::path& folder);

  bool held() const { return static_cast<bool>(fd_); }

  // Lets the lock survive the exec that restarts the program: the descriptor stays open in
  // the new image, which finds it through the environment and adopts it.
  void keep_across_exec();

  // Gives the lock up (the descriptor closes).
  void release() { fd_.reset(); }

 private:
  UniqueFd fd_;
};

}  // namespace velna::platform
