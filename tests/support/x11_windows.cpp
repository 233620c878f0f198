#include "x11_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <functional>

namespace velna::test {
namespace {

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
  if (visit(window)) return true;
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, window, &root, &parent, &children, &count)) return false;
  bool found = false;
  for (unsigned i = 0; i < count && !found; ++i) found = walk(display, children[i], visit);
  if (children) XFree(children);
  return found;
}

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
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display) return false;
  const bool exists = find(display, title) != 0;
  XCloseDisplay(display);
  return exists;
}

bool x11_close_window(const std::string& display_name, const std::string& title) {
  Display* display = XOpenDisplay(display_name.c_str());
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
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
  }
  XCloseDisplay(display);
  return window != 0;
}

std::vector<X11Icon> x11_window_icons(const std::string& display_name, const std::string& title) {
  std::vector<X11Icon> icons;
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display) return icons;
  if (Window window = find(display, title)) {
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_ICON", False), 0,
                           1 << 22, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data) == Success &&
        data) {
      // 32-bit items arrive as longs: width, height, then width x height ARGB pixels, repeated.
      const auto* items = reinterpret_cast<const unsigned long*>(data);
      for (unsigned long i = 0; i + 2 <= count;) {
        X11Icon icon{items[i], items[i + 1], {}};
        if (icon.width != 0 && icon.height > (count - i - 2) / icon.width) break;
        const unsigned long pixels = icon.width * icon.height;
        for (unsigned long p = 0; p < pixels; ++p) {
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

}  // namespace velna::test
