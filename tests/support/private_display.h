// An Xvfb server of the test's own, so that windows of tests running side by side on the
// shared display are never mistaken for the ones under test.
#pragma once
#include <sys/types.h>

#include <string>

namespace velna::test {

class PrivateDisplay {
 public:
  // Starts Xvfb on a free display number; name() is empty when it could not start.
  PrivateDisplay();
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  const std::string& name() const { return name_; }  // e.g. ":17"
  // How the server is now, for a failure's message: "answers", "does not answer" or "ended".
  std::string state() const;

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// A window manager (openbox, which prevents focus stealing) on a display, while this lives.
class PrivateWindowManager {
 public:
  explicit PrivateWindowManager(const std::string& display);
  ~PrivateWindowManager();
  PrivateWindowManager(const PrivateWindowManager&) = delete;
  PrivateWindowManager& operator=(const PrivateWindowManager&) = delete;
  bool ok() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace velna::test
