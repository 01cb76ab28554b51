/*
 * Looks at an X server from the outside: which titled windows it has, where they are and what
 * colours its pixels show; it can also ask a window to close. An XDisplay comes from open() and
 * holds a shared Connection, whose end closes the link to the server. top_levels() hands the root
 * window to collect(), which walks the tree and asks title_of() and content_of() about what it
 * meets, and find() picks from that list. The list is read anew on each call, so it is a snapshot
 * that may soon be out of date.
 */
#include "qv/desktop_session/x_display.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace qv::desktop_session {

// Owns the Display. Copying is barred because a second owner would close the same Display twice;
// the shared pointer made in open() closes it when its last holder goes.
struct XDisplay::Connection {
  explicit Connection(Display* display) : display(display) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { XCloseDisplay(display); }
  Display* display;
};

namespace {

// A window that went away between two requests is not a reason to end the test process.
int ignore_error(Display*, XErrorEvent*) {
  return 0;
}

std::string title_of(Display* display, Window window) {
  const Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long left = 0;
  unsigned char* data = nullptr;
  std::string title;
  // The length of 1024 counts 32-bit units, so at most 4096 bytes of title arrive. A property that
  // is absent or not of type UTF8_STRING yields no items, which leaves the title empty and leads
  // on to the older WM_NAME below.
  if (XGetWindowProperty(display, window, net_name, 0, 1024, False, utf8, &type, &format, &count,
                         &left, &data) == Success &&
      data != nullptr) {
    title.assign(reinterpret_cast<const char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  if (!title.empty()) return title;
  char* name = nullptr;
  if (XFetchName(display, window, &name) != 0 && name != nullptr) {
    title = name;
    XFree(name);
  }
  return title;
}

// The window's frame less its _GTK_FRAME_EXTENTS (left, right, top, bottom).
Rectangle content_of(Display* display, Window window, Rectangle frame) {
  const Atom extents = XInternAtom(display, "_GTK_FRAME_EXTENTS", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long left = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, extents, 0, 4, False, XA_CARDINAL, &type, &format, &count,
                         &left, &data) == Success &&
      data != nullptr && format == 32 && count == 4) {
    // Format 32 comes as longs.
    const auto* margins = reinterpret_cast<const long*>(data);
    // A frame at 100,100 of 500x400 with margins 26, 26, 23, 29 has its content at 126,123,
    // measuring 448x348. Without the property the frame is returned unchanged.
    frame.x += static_cast<int>(margins[0]);
    frame.width -= static_cast<int>(margins[0] + margins[1]);
    frame.y += static_cast<int>(margins[2]);
    frame.height -= static_cast<int>(margins[2] + margins[3]);
  }
  if (data != nullptr) XFree(data);
  return frame;
}

// Starts with the root at depth 0. A titled window is recorded and its children are left alone; an
// untitled one is searched in turn until depth 2, so titles are found up to three levels below the
// root. XQueryTree lists children from the bottom of the stack to the top, and siblings keep that
// order in the output.
void collect(Display* display, Window root, Window window, int depth, std::vector<TopLevel>& out) {
  Window parent = 0;
  Window root_return = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, window, &root_return, &parent, &children, &count) == 0) return;
  for (unsigned int i = 0; i < count; ++i) {
    const Window child = children[i];
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, child, &attributes) == 0) continue;
    auto title = title_of(display, child);
    if (!title.empty()) {
      TopLevel top;
      top.id = child;
      top.title = std::move(title);
      Window ignored = 0;
      // The attributes give a position relative to the parent, which may be a frame, so the
      // window's own origin is translated to root coordinates.
      XTranslateCoordinates(display, child, root, 0, 0, &top.frame.x, &top.frame.y, &ignored);
      top.frame.width = attributes.width;
      top.frame.height = attributes.height;
      top.viewable = attributes.map_state == IsViewable;
      top.content = content_of(display, child, top.frame);
      out.push_back(std::move(top));
    } else if (depth < 2) {
      collect(display, root, child, depth + 1, out);  // a window manager's frame
    }
  }
  if (children != nullptr) XFree(children);
}

}  // namespace

Rgb Screenshot::at(int x, int y) const {
  // Rows follow each other with three bytes a pixel: at width 1280, the pixel 2,1 starts at (1280
  // + 2) * 3 = 3846. The caller keeps x and y inside the picture.
  const auto offset = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                       static_cast<std::size_t>(x)) *
                      3;
  return {rgb[offset], rgb[offset + 1], rgb[offset + 2]};
}

std::optional<XDisplay> XDisplay::open(const std::string& name) {
  // The handler holds for the whole process, not just this connection. Xlib's default one would
  // exit on an error.
  XSetErrorHandler(ignore_error);
  Display* display = XOpenDisplay(name.c_str());
  if (display == nullptr) return std::nullopt;
  return XDisplay(std::make_shared<Connection>(display));
}

int XDisplay::screen_width() const {
  return DisplayWidth(connection_->display, DefaultScreen(connection_->display));
}

int XDisplay::screen_height() const {
  return DisplayHeight(connection_->display, DefaultScreen(connection_->display));
}

std::vector<TopLevel> XDisplay::top_levels() const {
  Display* display = connection_->display;
  const Window root = DefaultRootWindow(display);
  std::vector<TopLevel> found;
  collect(display, root, root, 0, found);
  return found;
}

std::optional<TopLevel> XDisplay::find(std::string_view title) const {
  for (auto& top : top_levels()) {
    if (top.title == title) return top;
  }
  return std::nullopt;
}

std::optional<Rgb> XDisplay::pixel(int x, int y) const {
  Display* display = connection_->display;
  // A point outside the screen makes this request fail; with ignore_error in place the process
  // goes on and the null image becomes nullopt.
  XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) return std::nullopt;
  const unsigned long value = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  // A 24-bit TrueColor screen, as the session's server has.
  return Rgb{static_cast<std::uint8_t>((value >> 16) & 0xff),
             static_cast<std::uint8_t>((value >> 8) & 0xff),
             static_cast<std::uint8_t>(value & 0xff)};
}

std::optional<Screenshot> XDisplay::screenshot() const {
  Display* display = connection_->display;
  const int width = screen_width();
  const int height = screen_height();
  XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (image == nullptr) return std::nullopt;
  Screenshot shot{.width = width, .height = height, .rgb = {}};
  shot.rgb.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const unsigned long value = XGetPixel(image, x, y);
      shot.rgb.push_back(static_cast<std::uint8_t>((value >> 16) & 0xff));
      shot.rgb.push_back(static_cast<std::uint8_t>((value >> 8) & 0xff));
      shot.rgb.push_back(static_cast<std::uint8_t>(value & 0xff));
    }
  }
  XDestroyImage(image);
  return shot;
}

void XDisplay::request_close(unsigned long window) const {
  Display* display = connection_->display;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server sends the event to the client that created the window.
  XSendEvent(display, window, False, NoEventMask, &event);
  // Xlib buffers requests and no reply is awaited here, so without the flush the event could stay
  // unsent.
  XFlush(display);
}

}  // namespace qv::desktop_session
