/*
 * Reads and drives an X display for tests through Xlib and XTest. Each free function opens its own
 * connection, does one lookup or action and closes it before returning, so calls share no
 * connection state. Windows are found by a depth-first walk of the whole tree from root, matching
 * _NET_WM_NAME or WM_NAME exactly, and the first match wins. X11FocusThief and X11OtherProgram
 * hold a connection and a window for their lifetime and destroy both in their destructors.
 * X11StartupMessages keeps its connection and reads root-window client messages on its own thread,
 * under a mutex, until its destructor joins that thread.
 */
#include "x11_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <poll.h>

#include <functional>

namespace velna::test {
namespace {

// A window that went away between two looks is no reason to end the test (Xlib's default
// handler exits the process): clients come and go while the tests look at their windows.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// The function-local static installs ignore_x_error only on the first open in the process, and it
// then stays in place for every later connection. The previous handler is kept only to have
// something to initialize.
Display* open_display(const std::string& name) {
  static const auto previous = XSetErrorHandler(ignore_x_error);
  (void)previous;
  return XOpenDisplay(name.c_str());
}

// Prefers _NET_WM_NAME as UTF8_STRING, reading at most 1024 32-bit units. The count is in items,
// which for an 8-bit string are bytes, so the title is exactly the bytes returned. It falls back
// to WM_NAME through XFetchName, and is empty when neither is set, so an untitled window matches
// only an empty title.
std::string window_title(Display* display, Window window) {
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, net_wm_name, 0, 1024, False, utf8, &type, &format,
                         &count, &after, &data) == Success &&
      data) {
    std::string title(reinterpret_cast<char*>(data), count);
    XFree(data);
    return title;
  }
  char* name = nullptr;
  if (XFetchName(display, window, &name) && name) {
    std::string title(name);
    XFree(name);
    return title;
  }
  return {};
}

// Calls visit for every window below root until it returns true.
bool walk(Display* display, Window window, const std::function<bool(Window)>& visit) {
  // visit sees a window before its children (pre-order), so a match on an outer window is taken
  // before anything inside it.
  if (visit(window)) return true;
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  // XQueryTree fails for a window that went away meanwhile. That subtree then counts as not found
  // and the walk goes on, because the error handler swallows the error.
  if (!XQueryTree(display, window, &root, &parent, &children, &count)) return false;
  bool found = false;
  // Stops at the first child subtree that reports found, so siblings after it are never visited.
  for (unsigned i = 0; i < count && !found; ++i) found = walk(display, children[i], visit);
  if (children) XFree(children);
  return found;
}

// Returns the first window in pre-order whose title equals title, or 0 when there is none.
Window find(Display* display, const std::string& title) {
  Window match = 0;
  walk(display, DefaultRootWindow(display), [&](Window w) {
    if (window_title(display, w) == title) match = w;
    return match != 0;
  });
  return match;
}

}  // namespace

bool x11_window_exists(const std::string& display_name, const std::string& title) {
  Display* display = open_display(display_name);
  if (!display) return false;
  const bool exists = find(display, title) != 0;
  XCloseDisplay(display);
  return exists;
}

// Sends the same ClientMessage a window manager sends for its close button: WM_PROTOCOLS, with
// WM_DELETE_WINDOW in l[0] and a time stamp in l[1]. The client decides whether to close, so true
// only means the request was sent.
bool x11_close_window(const std::string& display_name, const std::string& title) {
  Display* display = open_display(display_name);
  if (!display) return false;
  Window window = find(display, title);
  if (window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask and no propagation, the event goes to the client that created the
    // window. XFlush pushes it out before the connection is closed.
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
  }
  XCloseDisplay(display);
  return window != 0;
}

std::vector<X11Icon> x11_window_icons(const std::string& display_name, const std::string& title) {
  std::vector<X11Icon> icons;
  Display* display = open_display(display_name);
  if (!display) return icons;
  if (Window window = find(display, title)) {
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The length 1 << 22 is in 32-bit units, so up to 16 MiB of icon data is fetched in one
    // request.
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_ICON", False), 0,
                           1 << 22, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data) == Success &&
        data) {
      // 32-bit items arrive as longs: width, height, then width x height ARGB pixels, repeated.
      const auto* items = reinterpret_cast<const unsigned long*>(data);
      // Each record needs at least its width and height. For example, count 258 holds one 16x16
      // icon: i goes from 0 to 258 and the loop ends.
      for (unsigned long i = 0; i + 2 <= count;) {
        X11Icon icon{items[i], items[i + 1], {}};
        // Dividing instead of multiplying keeps a huge width*height from overflowing. With 256
        // items after the header, width 16 allows a height up to 16; height 17 stops parsing and
        // drops this record and all later ones. A zero width gives an icon with no pixels.
        if (icon.width != 0 && icon.height > (count - i - 2) / icon.width) break;
        const unsigned long pixels = icon.width * icon.height;
        for (unsigned long p = 0; p < pixels; ++p) {
          // Each long carries one 32-bit pixel in its low bits; the cast drops the rest.
          icon.argb.push_back(static_cast<std::uint32_t>(items[i + 2 + p]));
        }
        icons.push_back(icon);
        i += 2 + pixels;
      }
      XFree(data);
    }
  }
  XCloseDisplay(display);
  return icons;
}

namespace {

// IsViewable needs the window and all its ancestors mapped. A failed query, for example for a
// window that is gone, counts as not mapped.
bool mapped(Display* display, Window window) {
  XWindowAttributes attributes{};
  return XGetWindowAttributes(display, window, &attributes) &&
         attributes.map_state == IsViewable;
}

// The child of root that holds window.
Window top_level(Display* display, Window window) {
  for (;;) {
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    // Returns 0 when the window vanished on the way up.
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) return 0;
    if (children) XFree(children);
    // Climbs until the parent is root, so a client inside a frame yields the frame.
    if (parent == root || parent == 0) return window;
    window = parent;
  }
}

}  // namespace

// Unlike find, visit always returns false, so the whole tree is walked. Every viewable window with
// the title counts, so a window and one inside it that both carry it count as 2.
int x11_count_windows(const std::string& display_name, const std::string& title) {
  Display* display = open_display(display_name);
  if (!display) return 0;
  int n = 0;
  walk(display, DefaultRootWindow(display), [&](Window w) {
    n += window_title(display, w) == title && mapped(display, w) ? 1 : 0;
    return false;
  });
  XCloseDisplay(display);
  return n;
}

// Looks only at direct children of root, in stacking order with the bottom first. Each title is
// the first non-empty title found in pre-order inside that child. A child with no title anywhere
// still adds an empty string, keeping one entry per mapped top-level window.
std::vector<std::string> x11_window_titles(const std::string& display_name) {
  std::vector<std::string> titles;
  Display* display = open_display(display_name);
  if (!display) return titles;
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count; ++i) {
      if (!mapped(display, children[i])) continue;
      // A window manager's frame holds the program's window.
      std::string title;
      walk(display, children[i], [&](Window w) {
        title = window_title(display, w);
        return !title.empty();
      });
      titles.push_back(title);
    }
    if (children) XFree(children);
  }
  XCloseDisplay(display);
  return titles;
}

// An unknown keysym name gives NoSymbol, and then keycode 0, so nothing is sent. Focus is set
// before the press and release pair. XSync waits until the server has handled them, before the
// connection is closed.
bool x11_press_key(const std::string& display_name, const std::string& title,
                   const std::string& key) {
  Display* display = open_display(display_name);
  if (!display) return false;
  const Window window = find(display, title);
  const KeyCode code = XKeysymToKeycode(display, XStringToKeysym(key.c_str()));
  if (window && code) {
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    XSync(display, False);
  }
  XCloseDisplay(display);
  return window && code;
}

// XGetClassHint allocates both strings, and either may be null. They are copied and then freed
// here.
std::pair<std::string, std::string> x11_window_class(const std::string& display_name,
                                                     const std::string& title) {
  std::pair<std::string, std::string> names;
  Display* display = open_display(display_name);
  if (!display) return names;
  XClassHint hint{};
  if (Window window = find(display, title); window && XGetClassHint(display, window, &hint)) {
    names = {hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : ""};
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  XCloseDisplay(display);
  return names;
}

// override_redirect keeps any window manager from taking over the map, so the 1400x900 window at
// the corner is raised and focused directly. ok() is false when the display could not be opened.
X11FocusThief::X11FocusThief(const std::string& display_name) {
  Display* display = open_display(display_name);
  if (!display) return;
  display_ = display;
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  const Window window = XCreateWindow(display, DefaultRootWindow(display), 0, 0, 1400, 900, 0,
                                      CopyFromParent, InputOutput, CopyFromParent,
                                      CWOverrideRedirect, &attributes);
  XStoreName(display, window, "focus thief");
  XMapRaised(display, window);
  XSync(display, False);
  // Focus can only be set on a viewable window, so the preceding XSync makes sure the map has been
  // handled first.
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  XSync(display, False);
  window_ = window;
}

X11FocusThief::~X11FocusThief() {
  if (!display_) return;
  auto* display = static_cast<Display*>(display_);
  if (window_) XDestroyWindow(display, window_);
  XCloseDisplay(display);
}

// Two conditions must both hold. First, the focus window's top-level ancestor is the window's own.
// Second, that top-level is the highest viewable child of root. A focus of None (0) or PointerRoot
// counts as not focused.
bool x11_window_is_in_front(const std::string& display_name, const std::string& title) {
  Display* display = open_display(display_name);
  if (!display) return false;
  bool in_front = false;
  if (Window window = find(display, title)) {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    const bool focused = focus != 0 && focus != PointerRoot && top_level(display, focus) ==
                                                                  top_level(display, window);
    // Children of root come bottom first: the last mapped one is in front.
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    Window front = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
      for (unsigned i = 0; i < count; ++i) {
        if (mapped(display, children[i])) front = children[i];
      }
      if (children) XFree(children);
    }
    in_front = focused && front == top_level(display, window);
  }
  XCloseDisplay(display);
  return in_front;
}

namespace {

// A window property of 32-bit items (Xlib hands them over as longs).
std::vector<unsigned long> window_longs(Display* display, Window window, const char* name,
                                        Atom type) {
  // Reads up to 4096 items of the given type. A missing property or one of another type leaves the
  // vector empty.
  std::vector<unsigned long> items;
  Atom got_type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 4096, False,
                         type, &got_type, &format, &count, &after, &data) == Success &&
      data) {
    const auto* longs = reinterpret_cast<const unsigned long*>(data);
    items.assign(longs, longs + count);
    XFree(data);
  }
  return items;
}

// last picks the end of the list (for the stacking list, where the top is last); otherwise the
// first entry is used, as for the active window.
std::string root_window_title(const std::string& display_name, const char* property, bool last) {
  Display* display = open_display(display_name);
  if (!display) return {};
  const auto windows = window_longs(display, DefaultRootWindow(display), property, XA_WINDOW);
  std::string title;
  // None (0) when no window is active.
  if (const Window window = windows.empty() ? 0 : (last ? windows.back() : windows.front())) {
    title = window_title(display, window);
  }
  XCloseDisplay(display);
  return title;
}

// The server's time: the time stamp of a property change of our own.
Time server_time(Display* display, Window window) {
  // Changes a zero-length property on the window and waits for its PropertyNotify, whose time
  // stamp is the server's current time. XSelectInput comes first so the event cannot be missed.
  // Other property events on the window are skipped, and the call blocks until the matching one
  // arrives.
  const Atom atom = XInternAtom(display, "VELNA_TEST_TIME", False);
  XSelectInput(display, window, PropertyChangeMask);
  unsigned char zero = 0;
  XChangeProperty(display, window, atom, XA_STRING, 8, PropModeReplace, &zero, 0);
  XEvent event;
  for (;;) {
    XWindowEvent(display, window, PropertyChangeMask, &event);
    if (event.xproperty.atom == atom) return event.xproperty.time;
  }
}

}  // namespace

std::string x11_active_window_title(const std::string& display) {
  return root_window_title(display, "_NET_ACTIVE_WINDOW", false);
}

std::string x11_top_window_title(const std::string& display) {
  return root_window_title(display, "_NET_CLIENT_LIST_STACKING", true);
}

// Only whether root carries the property is checked; the window it names is not looked at.
bool x11_window_manager_runs(const std::string& display_name) {
  Display* display = open_display(display_name);
  if (!display) return false;
  const bool runs = !window_longs(display, DefaultRootWindow(display), "_NET_SUPPORTING_WM_CHECK",
                                  XA_WINDOW)
                         .empty();
  XCloseDisplay(display);
  return runs;
}

// A temporary 1x1 window that is never mapped, created only to receive the property event that
// server_time waits for.
unsigned long x11_server_time(const std::string& display_name) {
  Display* display = open_display(display_name);
  if (!display) return 0;
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0,
                                            0, 0);
  const Time time = server_time(display, window);
  XDestroyWindow(display, window);
  XCloseDisplay(display);
  return time;
}

// Sets both WM_NAME and _NET_WM_NAME, so either branch of window_title finds the title.
X11OtherProgram::X11OtherProgram(const std::string& display_name, const std::string& title) {
  Display* display = open_display(display_name);
  if (!display) return;
  display_ = display;
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1400,
                                            900, 0, 0, 0);
  XStoreName(display, window, title.c_str());
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False),
                  XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()),
                  static_cast<int>(title.size()));
  // The user's last action in this window is now.
  const unsigned long now = server_time(display, window);
  // Stamped before mapping, so a window manager sees the window as just used when it maps it.
  // Format 32 data is passed as a long, as Xlib expects.
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_USER_TIME", False), XA_CARDINAL,
                  32, PropModeReplace, reinterpret_cast<const unsigned char*>(&now), 1);
  XMapRaised(display, window);
  XSync(display, False);
  window_ = window;
}

X11OtherProgram::~X11OtherProgram() {
  if (!display_) return;
  auto* display = static_cast<Display*>(display_);
  if (window_) XDestroyWindow(display, window_);
  XCloseDisplay(display);
}

X11StartupMessages::X11StartupMessages(const std::string& display_name) {
  Display* display = open_display(display_name);
  if (!display) return;
  // The messages go to the root window for those who listen to its property changes.
  XSelectInput(display, DefaultRootWindow(display), PropertyChangeMask);
  // XSync makes the selection take effect before the constructor returns, so messages sent after
  // construction are not missed. display_ is set before the thread starts.
  XSync(display, False);
  display_ = display;
  thread_ = std::thread([this] { gather(); });
}

// The thread sees stop_ within about one 50 ms poll. It is joined before the display is closed,
// because it uses that connection.
X11StartupMessages::~X11StartupMessages() {
  if (!display_) return;
  stop_ = true;
  thread_.join();
  XCloseDisplay(static_cast<Display*>(display_));
}

std::vector<std::string> X11StartupMessages::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

void X11StartupMessages::gather() {
  auto* display = static_cast<Display*>(display_);
  const Atom begin = XInternAtom(display, "_NET_STARTUP_INFO_BEGIN", False);
  const Atom more = XInternAtom(display, "_NET_STARTUP_INFO", False);
  while (!stop_) {
    // After construction only this thread uses the connection. When nothing is queued, it waits up
    // to 50 ms on the socket, so stop_ is checked regularly.
    if (!XPending(display)) {
      pollfd readable{ConnectionNumber(display), POLLIN, 0};
      poll(&readable, 1, 50);
      continue;
    }
    XEvent event;
    XNextEvent(display, &event);
    if (event.type != ClientMessage || event.xclient.format != 8) continue;
    if (event.xclient.message_type != begin && event.xclient.message_type != more) continue;
    // A message comes in pieces of 20 bytes from its sender's window, up to a NUL byte.
    std::lock_guard lock(mutex_);
    // Keyed by sending window, so messages from two senders are assembled separately. A BEGIN
    // piece discards any unfinished text from that window.
    std::string& text = partial_[event.xclient.window];
    if (event.xclient.message_type == begin) text.clear();
    const char* bytes = event.xclient.data.b;
    std::size_t length = 0;
    while (length < 20 && bytes[length] != 0) ++length;
    text.append(bytes, length);
    // A piece with fewer than 20 non-NUL bytes ends the message. For example, a 40-byte message
    // arrives as 20 + 20 bytes and then a piece starting with NUL, which adds nothing and
    // completes it.
    if (length < 20) {
      messages_.push_back(text);
      partial_.erase(event.xclient.window);
    }
  }
}

// Looks for the key with a space before it, so "ID" does not match inside "XID". For `new: ID=a
// NAME="b c"` and key NAME the result is `b c`: quotes toggle and are dropped, a space inside
// quotes is kept, and a backslash takes the next character as it is.
std::string startup_message_value(const std::string& message, const std::string& key) {
  const std::string start = " " + key + "=";
  const auto at = message.find(start);
  if (at == std::string::npos) return {};
  std::string value;
  bool quoted = false;
  for (std::size_t i = at + start.size(); i < message.size(); ++i) {
    const char c = message[i];
    if (c == '\\' && i + 1 < message.size()) {
      value.push_back(message[++i]);
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ' ' && !quoted) {
      break;
    } else {
      value.push_back(c);
    }
  }
  return value;
}

}  // namespace velna::test
