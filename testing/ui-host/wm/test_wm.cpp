// qv-test-wm: the smallest window manager a window test needs under Xvfb, which has none. Windows
// are mapped where they ask to be and focused; the requests GTK sends to minimise
// (WM_CHANGE_STATE), maximise (_NET_WM_STATE) and activate (_NET_ACTIVE_WINDOW) a window are
// carried out. It draws no frames, and it leaves move drags to GTK's own emulation (no
// _NET_WM_MOVERESIZE).
//
// Prints "ready" once it manages the screen of $DISPLAY; ends on SIGTERM, or with 1 when another
// window manager runs there.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

namespace {

// A global because an Xlib error handler gets no user data; on_error sets it and start reads it.
bool g_other_manager = false;

// Replaces Xlib's default handler, which ends the program. A window destroyed between its event
// and our request causes an error that is simply passed over.
int on_error(Display*, XErrorEvent* error) {
  // Windows go while we handle them; only a refused redirect matters.
  if (error->error_code == BadAccess) g_other_manager = true;
  return 0;
}

// Atom numbers are handed out by the server, so they are looked up at run time. False as the last
// argument creates a name that does not exist yet.
struct Atoms {
  Atom wm_state, wm_change_state, net_supported, net_check, net_name, utf8, net_state,
      maximized_vert, maximized_horz, hidden, net_active;

  explicit Atoms(Display* d)
      : wm_state(XInternAtom(d, "WM_STATE", False)),
        wm_change_state(XInternAtom(d, "WM_CHANGE_STATE", False)),
        net_supported(XInternAtom(d, "_NET_SUPPORTED", False)),
        net_check(XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False)),
        net_name(XInternAtom(d, "_NET_WM_NAME", False)),
        utf8(XInternAtom(d, "UTF8_STRING", False)),
        net_state(XInternAtom(d, "_NET_WM_STATE", False)),
        maximized_vert(XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_VERT", False)),
        maximized_horz(XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_HORZ", False)),
        hidden(XInternAtom(d, "_NET_WM_STATE_HIDDEN", False)),
        net_active(XInternAtom(d, "_NET_ACTIVE_WINDOW", False)) {}
};

struct Geometry {
  int x, y;
  unsigned width, height;
};

// start must succeed before run is called. states_ is the manager's own record of a window's
// states, and the property on the window is rewritten from it after a change, so the two must be
// updated together.
class Manager {
 public:
  explicit Manager(Display* d) : d_(d), root_(DefaultRootWindow(d)), atoms_(d) {}

  bool start() {
    // The server grants the redirect to one client at a time. A refusal comes back later as an
    // error event, so XSync waits for it before the flag is read.
    XSelectInput(d_, root_, SubstructureRedirectMask | SubstructureNotifyMask);
    XSync(d_, False);
    if (g_other_manager) return false;
    // A one-pixel window outside the screen that is never mapped. The root and the window itself
    // both point to it, which is how clients recognise a running manager under the EWMH
    // convention.
    const Window check = XCreateSimpleWindow(d_, root_, -1, -1, 1, 1, 0, 0, 0);
    for (Window w : {root_, check}) {
      XChangeProperty(d_, w, atoms_.net_check, XA_WINDOW, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&check), 1);
    }
    const char name[] = "qv-test-wm";
    // The length leaves out the terminating zero: 10 bytes for "qv-test-wm".
    XChangeProperty(d_, check, atoms_.net_name, atoms_.utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(name), sizeof name - 1);
    const Atom supported[] = {atoms_.net_state, atoms_.maximized_vert, atoms_.maximized_horz,
                              atoms_.hidden,    atoms_.net_active,     atoms_.net_check};
    XChangeProperty(d_, root_, atoms_.net_supported, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(supported), std::size(supported));
    XSync(d_, False);
    return true;
  }

  void run() {
    for (;;) {
      XEvent event;
      XNextEvent(d_, &event);
      switch (event.type) {
        case MapRequest:
          show(event.xmaprequest.window);
          break;
        case ConfigureRequest:
          configure(event.xconfigurerequest);
          break;
        case ClientMessage:
          message(event.xclient);
          break;
        case DestroyNotify:
          // The server may give the number to a new window later, which would otherwise inherit
          // these states and this geometry.
          states_.erase(event.xdestroywindow.window);
          saved_.erase(event.xdestroywindow.window);
          break;
        default:
          break;
      }
    }
  }

 private:
  void set_wm_state(Window w, long state) {
    // For format 32 Xlib expects an array of long, even where long has 64 bits, so a fixed 32-bit
    // type would be read wrongly.
    const long data[] = {state, None};
    XChangeProperty(d_, w, atoms_.wm_state, atoms_.wm_state, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(data), 2);
  }

  void set_net_state(Window w) {
    // A window not seen before gets an empty list here, and writing zero atoms clears the
    // property.
    const auto& atoms = states_[w];
    XChangeProperty(d_, w, atoms_.net_state, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(atoms.data()),
                    static_cast<int>(atoms.size()));
  }

  bool has(Window w, Atom state) {
    const auto& atoms = states_[w];
    return std::find(atoms.begin(), atoms.end(), state) != atoms.end();
  }

  void put(Window w, Atom state, bool on) {
    auto& atoms = states_[w];
    // Removing first keeps a state from being listed twice when it is set again.
    std::erase(atoms, state);
    if (on) atoms.push_back(state);
  }

  // Serves first mapping, activation and return from the iconified state alike. Only the hidden
  // state is cleared, so a maximised window comes back maximised.
  void show(Window w) {
    put(w, atoms_.hidden, false);
    set_net_state(w);
    set_wm_state(w, NormalState);
    // With the redirect in place the server leaves mapping to us, so without this call the window
    // would not appear. It must come before the focus request, which the server rejects for a
    // window that is not viewable.
    XMapRaised(d_, w);
    XSetInputFocus(d_, w, RevertToPointerRoot, CurrentTime);
  }

  void configure(const XConfigureRequestEvent& request) {
    XWindowChanges changes{};
    changes.x = request.x;
    changes.y = request.y;
    changes.width = request.width;
    changes.height = request.height;
    changes.border_width = request.border_width;
    changes.sibling = request.above;
    changes.stack_mode = request.detail;
    // The mask names the fields the client asked for; the server ignores the others, so copying
    // them all above is harmless.
    XConfigureWindow(d_, request.window, static_cast<unsigned>(request.value_mask), &changes);
  }

  void maximize(Window w, bool on) {
    // Maximising twice would otherwise save the full-screen size as the geometry to go back to.
    if (on == has(w, atoms_.maximized_vert)) return;
    if (on) {
      Window ignored;
      Geometry g{};
      unsigned border = 0;
      unsigned depth = 0;
      // The position is relative to the parent. Windows stay direct children of the root here, so
      // it can be used as it is to move the window back.
      XGetGeometry(d_, w, &ignored, &g.x, &g.y, &g.width, &g.height, &border, &depth);
      saved_[w] = g;
      XMoveResizeWindow(d_, w, 0, 0, DisplayWidth(d_, DefaultScreen(d_)),
                        DisplayHeight(d_, DefaultScreen(d_)));
    } else if (auto it = saved_.find(w); it != saved_.end()) {
      XMoveResizeWindow(d_, w, it->second.x, it->second.y, it->second.width, it->second.height);
    }
    put(w, atoms_.maximized_vert, on);
    put(w, atoms_.maximized_horz, on);
    set_net_state(w);
  }

  void iconify(Window w) {
    put(w, atoms_.hidden, true);
    set_net_state(w);
    set_wm_state(w, IconicState);
    XUnmapWindow(d_, w);
  }

  void message(const XClientMessageEvent& m) {
    if (m.message_type == atoms_.net_state) {
      const long action = m.data.l[0];  // 0 remove, 1 add, 2 toggle
      // A message can name two states. For a toggle of both halves on a normal window, the first
      // gives action 2 and now false, so the window is maximised; going on to the second would
      // read now as true and undo it.
      for (long index : {1, 2}) {
        const Atom state = static_cast<Atom>(m.data.l[index]);
        if (state != atoms_.maximized_vert && state != atoms_.maximized_horz) continue;
        const bool now = has(m.window, atoms_.maximized_vert);
        maximize(m.window, action == 2 ? !now : action == 1);
        break;  // both halves move together
      }
    } else if (m.message_type == atoms_.wm_change_state && m.data.l[0] == IconicState) {
      iconify(m.window);
    } else if (m.message_type == atoms_.net_active) {
      show(m.window);
    }
    XFlush(d_);
  }

  Display* d_;
  Window root_;
  Atoms atoms_;
  std::map<Window, std::vector<Atom>> states_;
  std::map<Window, Geometry> saved_;
};

}  // namespace

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fputs("qv-test-wm: cannot open the display\n", stderr);
    return 1;
  }
  // Installed before start, since the refused redirect would otherwise end the program in Xlib's
  // default handler instead of returning 1 with a message.
  XSetErrorHandler(on_error);
  Manager manager(display);
  if (!manager.start()) {
    std::fputs("qv-test-wm: another window manager runs\n", stderr);
    return 1;
  }
  std::puts("ready");
  // run does not return, so an unflushed "ready" could stay in the buffer while the reader waits
  // for it.
  std::fflush(stdout);
  manager.run();
}
