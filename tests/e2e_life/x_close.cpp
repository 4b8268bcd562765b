/*
 * Finds a mapped window by its owning process and its title, and sends it the client message that
 * asks it to close. Each call opens its own X connection and makes one pass over the root window's
 * direct children, stopping at the first match. False also covers a window that is not up yet, so
 * a caller can repeat the call until it succeeds.
 */
#include "x_close.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace storloom::testing {
namespace {

bool owned_by(Display* display, Window window, Atom pid_atom, pid_t pid) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format,
                         &count, &after, &data) != Success ||
      data == nullptr) {
    return false;
  }
  // Xlib returns format 32 items as C longs, 8 bytes each on 64-bit Linux, so the value is read as
  // a long and then narrowed to pid_t.
  bool match =
      count == 1 && format == 32 && static_cast<pid_t>(*reinterpret_cast<long*>(data)) == pid;
  XFree(data);
  return match;
}

bool titled(Display* display, Window window, const std::string& title) {
  char* name = nullptr;
  if (!XFetchName(display, window, &name) || name == nullptr) return false;
  bool match = title == name;
  XFree(name);
  return match;
}

}  // namespace

bool request_window_close(pid_t pid, const std::string& title) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  Window root = DefaultRootWindow(display);
  Window parent, *children = nullptr;
  unsigned int count = 0;
  bool sent = false;
  if (XQueryTree(display, root, &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count && !sent; ++i) {
      XWindowAttributes attributes;
      if (!XGetWindowAttributes(display, children[i], &attributes) ||
          attributes.map_state != IsViewable) {
        continue;
      }
      if (!owned_by(display, children[i], pid_atom, pid) || !titled(display, children[i], title)) {
        continue;
      }
      // With no event mask, the server delivers the event to the client that created the window,
      // whatever events that client has selected.
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = children[i];
      event.xclient.message_type = protocols;
      event.xclient.format = 32;
      event.xclient.data.l[0] = static_cast<long>(delete_window);
      event.xclient.data.l[1] = CurrentTime;
      sent = XSendEvent(display, children[i], False, NoEventMask, &event) != 0;
    }
    if (children) XFree(children);
  }
  XFlush(display);
  XCloseDisplay(display);
  return sent;
}

}  // namespace storloom::testing
