// wm-close --name TITLE: asks the top-level window with that title to close, as a window
// manager's close button does (WM_DELETE_WINDOW).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <string>
#include <vector>

#include "probe.hpp"

namespace qvn::shell_probe {
namespace {

// Finds every window whose title equals the given text by walking the window tree depth-first from
// the root, then asks each one to close with a WM_PROTOCOLS client message carrying
// WM_DELETE_WINDOW. A title is read from _NET_WM_NAME as UTF-8, and XFetchName's WM_NAME is used
// when that read fails. Every match gets the message, not only the first.
std::string window_title(Display* display, Window window) {
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(display, window, net_name, 0, 1024, False, utf8, &type, &format, &count,
                         &after, &data) == Success &&
      data != nullptr) {
    // The title is copied using count as its length, so it does not depend on a terminator.
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
    return title;
  }
  char* name = nullptr;
  if (XFetchName(display, window, &name) && name) {
    title = name;
    XFree(name);
  }
  return title;
}

void find_windows(Display* display, Window window, const std::string& title,
                  std::vector<Window>& found) {
  // A match does not stop the walk, so the children of a matching window are searched and can
  // match too.
  if (window_title(display, window) == title) found.push_back(window);
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, window, &root, &parent, &children, &count)) return;
  for (unsigned int i = 0; i < count; ++i) find_windows(display, children[i], title, found);
  if (children) XFree(children);
}

int wm_close(Args& args) {
  std::string title;
  if (!take_option(args, "--name", title) || !args.empty()) {
    return usage_error("qvshell-probe wm-close --name TITLE");
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return fail("cannot open the display");
  std::vector<Window> found;
  find_windows(display, DefaultRootWindow(display), title, found);
  if (found.empty()) {
    XCloseDisplay(display);
    return fail("no window titled \"" + title + "\"");
  }
  Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  for (Window window : found) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(delete_window);
    // The second data word is the timestamp slot of a protocol message, and CurrentTime is sent in
    // it.
    event.xclient.data.l[1] = CurrentTime;
    // Sent straight to the window with an empty event mask, so it reaches the client that created
    // the window.
    XSendEvent(display, window, False, NoEventMask, &event);
  }
  XFlush(display);
  XCloseDisplay(display);
  return 0;
}

const ProbeVerb verb("wm-close", "--name TITLE (sends WM_DELETE_WINDOW to that window)", wm_close);

}  // namespace
}  // namespace qvn::shell_probe
