// One client per data folder. The first start on a folder holds its lock for the whole run;
// a later start while it runs hands over: it asks the running client to present its window
// (through the session bus, where there is one, waiting a few seconds at most) and ends. The
// lock decides, never the bus.
//
// A restart is a new process started by the running one, which then ends; the new one is told
// whose place it takes and waits (a bounded time) for that process to end and let go of the
// lock, and never hands over to it: one still there after the wait leaves the new client
// running unguarded, which it says in the guard-off line.
#pragma once
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "platform/instance_lock.h"

namespace velna::framework {

// How a launcher asked for the window: the X11 startup notification id (DESKTOP_STARTUP_ID,
// its "_TIME" part is the time of the user's action) and the Wayland activation token
// (XDG_ACTIVATION_TOKEN). Either may be empty.
struct Activation {
  std::string startup_id;
  std::string activation_token;
  // Taken out of this process's environment, so no child and no restarted program reuses it.
  static Activation take_from_environment();
};

class SingleInstance {
 public:
  // How long a second start waits for the running client's answer.
  static constexpr std::chrono::milliseconds kHandOverTimeout{3000};
  // How long a restarted program waits for the one it replaces to end.
  static constexpr std::chrono::milliseconds kRestartTimeout{10000};

  SingleInstance() = default;
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  ~SingleInstance();

  enum class Start {
    first,        // this process runs the client on the folder
    handed_over,  // another client runs on it and was asked to show itself
    unguarded     // the folder cannot be locked; the client runs without the guard
  };

  // Claims the data folder (created when missing; the error when there is none) for this
  // process. present runs on the main loop whenever a later start asks this client to show
  // itself, with that start's activation; it is called only for the first client, and only
  // while it runs. Where the guard is off, one line on standard error says which file, why,
  // and that a second client could start on the folder (once per run: a restarted program
  // does not repeat it).
  Start claim(const std::expected<std::filesystem::path, std::string>& data_folder,
              const std::string& identifier, const Activation& activation,
              std::function<void(const Activation&)> present);

  // After handed_over: what became of the request to show the running client, as the end of
  // the "already running" line: empty when it was delivered (or there is no bus to ask by).
  const std::string& hand_over_note() const { return hand_over_note_; }

  // The variable that tells the program started for a restart whose place it takes.
  std::pair<std::string, std::string> restart_marker() const;

 private:
  void serve_present_requests(const std::string& id);
  void ask_to_present(const std::string& id, const Activation& activation);

  platform::InstanceLock lock_;
  bool guarded_ = false;
  void* bus_ = nullptr;  // GDBusConnection of the served name
  unsigned name_owner_ = 0;
  unsigned registration_ = 0;
  std::function<void(const Activation&)> present_;
  std::string hand_over_note_;
};

}  // namespace velna::framework
