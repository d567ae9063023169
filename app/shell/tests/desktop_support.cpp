/*
 * Acts as a small X client that finds a program's window and then queries it or sends it requests.
 * Everything runs over one connection, opened by the constructor and closed by the destructor. A
 * test first gets a handle from window_of(), which searches the window tree from the root, and
 * passes it to the other methods. Those that change something flush at once, because Xlib would
 * otherwise hold the request back in its buffer.
 */
#include "desktop_support.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace quarvel::app::testing {

struct Display::Impl {
  ::Display* display = XOpenDisplay(nullptr);

  bool owned_by(::Window window, pid_t pid) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // With only-if-exists set, None means that no client has ever used this property name, so no
    // window can match.
    const Atom property = XInternAtom(display, "_NET_WM_PID", True);
    if (property == None ||
        XGetWindowProperty(display, window, property, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                           &data) != Success)
      return false;
    // Xlib hands over 32-bit properties as an array of unsigned long, even where that type has 64
    // bits, so the value must be read at that width.
    const bool owned = data && items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
    if (data) XFree(data);
    return owned;
  }
  bool has_title(::Window window) {
    char* name = nullptr;
    const bool titled = XFetchName(display, window, &name) && name && std::string(name) == "Quarvel";
    if (name) XFree(name);
    return titled;
  }
  // Searches depth first and stops at the first match. It goes below the root's children because a
  // window manager may put the window inside a frame of its own. The title is needed as well as
  // the process, which can own further windows.
  std::optional<XWindow> find(::Window window, pid_t pid) {
    if (owned_by(window, pid) && has_title(window)) return window;
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) return std::nullopt;
    std::optional<XWindow> found;
    for (unsigned i = 0; i < count && !found; ++i) found = find(children[i], pid);
    if (children) XFree(children);
    return found;
  }
};

Display::Display() : impl_(new Impl) {}

Display::~Display() {
  if (impl_->display) XCloseDisplay(impl_->display);
  delete impl_;
}

std::optional<XWindow> Display::window_of(pid_t pid) { return impl_->find(DefaultRootWindow(impl_->display), pid); }

bool Display::is_mapped(XWindow window) {
  XWindowAttributes attributes{};
  // IsViewable also requires every ancestor to be mapped; a mapped window inside a hidden frame
  // counts as not mapped here.
  return XGetWindowAttributes(impl_->display, window, &attributes) && attributes.map_state == IsViewable;
}

void Display::request_close(XWindow window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(impl_->display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  // This asks the program to close the window and leaves the decision to it, whereas destroying
  // the window would bypass its close handling.
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(impl_->display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(impl_->display, window, False, NoEventMask, &event);
  XFlush(impl_->display);
}

void Display::focus(XWindow window) {
  XSetInputFocus(impl_->display, window, RevertToParent, CurrentTime);
  XFlush(impl_->display);
}

void Display::unfocus() {
  // Not PointerRoot: the pointer may rest over the window, which would take the focus.
  XSetInputFocus(impl_->display, None, RevertToNone, CurrentTime);
  XFlush(impl_->display);
}

bool Display::has_focus(XWindow window) {
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(impl_->display, &focus, &revert);
  const ::Window root = DefaultRootWindow(impl_->display);
  // Climbs from the focused window towards the root, since the focus often sits on a child of the
  // top-level window. None and PointerRoot are special values and not windows, so they cannot be
  // queried.
  while (focus != None && focus != PointerRoot && focus != root) {
    if (focus == window) return true;
    ::Window top = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(impl_->display, focus, &top, &parent, &children, &count)) return false;
    // Only the parent is needed, but the list of children is allocated all the same.
    if (children) XFree(children);
    focus = parent;
  }
  return false;
}

}  // namespace quarvel::app::testing
