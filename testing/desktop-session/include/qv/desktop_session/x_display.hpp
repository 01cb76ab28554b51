#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What a test sees of an X server: its top-level windows with their titles, where they are on
// the screen and whether they are shown, and the colour of a point of the screen.
namespace qv::desktop_session {

struct Rectangle {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct TopLevel {
  unsigned long id = 0;
  std::string title;
  // The X window in screen coordinates.
  Rectangle frame;
  // The window as its user sees it: the frame less the invisible or shadow margins that a
  // client-side decorated window declares (_GTK_FRAME_EXTENTS); the frame when it declares none.
  Rectangle content;
  bool viewable = false;
};

struct Rgb {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  bool operator==(const Rgb&) const = default;
};

// A picture of the whole screen, three bytes (red, green, blue) a pixel, row by row.
struct Screenshot {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;

  Rgb at(int x, int y) const;
};

class XDisplay {
 public:
  // A connection to `name` (":N"); none when the server does not answer.
  static std::optional<XDisplay> open(const std::string& name);

  int screen_width() const;
  int screen_height() const;

  // The top-level windows (children of the root and, under a window manager, the client
  // windows inside its frames) that carry a title.
  std::vector<TopLevel> top_levels() const;
  // The first top-level whose title is `title`.
  std::optional<TopLevel> find(std::string_view title) const;

  // The colour shown at a point of the screen.
  std::optional<Rgb> pixel(int x, int y) const;
  // The whole screen as it shows now.
  std::optional<Screenshot> screenshot() const;

  // Asks the window's client to close it, as a window manager's close button does
  // (WM_DELETE_WINDOW).
  void request_close(unsigned long window) const;

 private:
  struct Connection;
  explicit XDisplay(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
  std::shared_ptr<Connection> connection_;
};

}  // namespace qv::desktop_session
