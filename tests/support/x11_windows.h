// Looks at the X display the tests run on (Xvfb): finds top-level windows by title and asks
// one to close as a window manager's close button would (WM_DELETE_WINDOW).
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velna::test {

// Whether a window with exactly this title exists on display (e.g. ":17").
bool x11_window_exists(const std::string& display, const std::string& title);
// Sends WM_DELETE_WINDOW to the window with this title; false when there is none.
bool x11_close_window(const std::string& display, const std::string& title);
// The icons in the window's _NET_WM_ICON: width, height and the pixels as the property holds
// them (0xAARRGGBB, top row first); empty when the window or the property is missing.
struct X11Icon {
  unsigned long width = 0;
  unsigned long height = 0;
  std::vector<std::uint32_t> argb;
};
std::vector<X11Icon> x11_window_icons(const std::string& display, const std::string& title);

// The titles of the mapped top-level windows, bottom first.
std::vector<std::string> x11_window_titles(const std::string& display);
// Gives the window with this title the input focus and types the key (an X keysym name such
// as "Escape") into it through XTest, as a user's keyboard would; false when there is none.
bool x11_press_key(const std::string& display, const std::string& title, const std::string& key);
// How many mapped top-level windows have exactly this title.
int x11_count_windows(const std::string& display, const std::string& title);
// The window's WM_CLASS: instance and class names; empty when the window or the class is missing.
std::pair<std::string, std::string> x11_window_class(const std::string& display,
                                                     const std::string& title);

// A plain window of the test's own, in front and holding the input focus, as another program
// in use would (the display has no window manager to do it).
class X11FocusThief {
 public:
  explicit X11FocusThief(const std::string& display);
  ~X11FocusThief();
  X11FocusThief(const X11FocusThief&) = delete;
  X11FocusThief& operator=(const X11FocusThief&) = delete;
  bool ok() const { return window_ != 0; }

 private:
  void* display_ = nullptr;
  unsigned long window_ = 0;
};

// Whether the input focus is on the window with this title (or inside it), and whether that
// window is above every other mapped top-level window.
bool x11_window_is_in_front(const std::string& display, const std::string& title);

// As a window manager sees it (EWMH): the title of the active window (_NET_ACTIVE_WINDOW) and
// of the topmost managed window (last in _NET_CLIENT_LIST_STACKING); empty when none.
std::string x11_active_window_title(const std::string& display);
std::string x11_top_window_title(const std::string& display);
// Whether a window manager runs on the display (_NET_SUPPORTING_WM_CHECK).
bool x11_window_manager_runs(const std::string& display);
// The X server's time now, as a launcher puts it into a startup id ("..._TIME<time>").
unsigned long x11_server_time(const std::string& display);

// A plain top-level window of another program, managed by the window manager, which the user
// has just used (its _NET_WM_USER_TIME is the server's time when it was mapped).
class X11OtherProgram {
 public:
  X11OtherProgram(const std::string& display, const std::string& title);
  ~X11OtherProgram();
  X11OtherProgram(const X11OtherProgram&) = delete;
  X11OtherProgram& operator=(const X11OtherProgram&) = delete;
  bool ok() const { return window_ != 0; }

 private:
  void* display_ = nullptr;
  unsigned long window_ = 0;
};

// The startup notification messages on a display from construction on, as a window manager
// hears them: "new: ID=... NAME=..." from a launcher announcing a start, "remove: ID=..." from
// the started program's first window (or a launcher whose start failed). Gathered on a thread
// of its own.
class X11StartupMessages {
 public:
  explicit X11StartupMessages(const std::string& display);
  ~X11StartupMessages();
  X11StartupMessages(const X11StartupMessages&) = delete;
  X11StartupMessages& operator=(const X11StartupMessages&) = delete;
  bool ok() const { return display_ != nullptr; }

  std::vector<std::string> messages() const;

 private:
  void gather();

  void* display_ = nullptr;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
  std::map<unsigned long, std::string> partial_;  // by sending window: a message's start
  std::thread thread_;
};

// The value of key in a startup notification message ("ID" in `new: ID=a NAME="b c"`),
// unquoted; empty when the message has none.
std::string startup_message_value(const std::string& message, const std::string& key);

}  // namespace velna::test
