// One client per data folder. The first start on a folder holds its lock for the whole run;
// a later start while it runs hands over: it asks the running client to present its window
// (through the session bus, where there is one) and ends. The lock decides, never the bus, so
// a bus name that is still being released (across a restart by exec) cannot make the client
// hand over to itself.
#pragma once
#include <filesystem>
#include <functional>
#include <string>

#include "platform/instance_lock.h"

namespace velna::framework {

class SingleInstance {
 public:
  SingleInstance() = default;
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  ~SingleInstance();

  enum class Start {
    first,         // this process runs the client on the folder
    handed_over,   // another client runs on it and was asked to show itself
    unguarded      // the folder cannot be locked (no folder); the client runs without the guard
  };

  // Claims data_folder (created when missing) for this process. present runs on the main
  // loop whenever a later start asks this client to show itself; it is called only for the
  // first client, and only while it runs.
  Start claim(const std::filesystem::path& data_folder, const std::string& identifier,
              std::function<void()> present);

  // Keeps the lock through the exec that restarts the program (see InstanceLock).
  void keep_across_exec() { lock_.keep_across_exec(); }

 private:
  void serve_present_requests(const std::string& id);

  platform::InstanceLock lock_;
  void* application_ = nullptr;  // GApplication that owns the folder's name on the bus
  std::function<void()> present_;
};

}  // namespace velna::framework
