#pragma once

#include "qv/desktop_session/x_display.hpp"

// Where a round button's ring of one colour lies in a picture of the screen, as a person finds
// it: the app's connect button is found by its coloured ring, and its colour is read back there.
namespace qv::desktop_session {

struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};

// A ring's centre and how many of its pixels have the colour (0 and no centre when none has).
struct RingSighting {
  Point centre;
  int pixels = 0;
};

// How many pixels of the whole picture lie within `tolerance` of `colour`.
int colour_pixels(const Screenshot& shot, Rgb colour, int tolerance = 2);

// How many pixels within `tolerance` of `colour` lie on the ring of outer radius `radius`
// (a line up to about 4 pixels wide) around `centre`.
int ring_pixels(const Screenshot& shot, Rgb colour, Point centre, int radius, int tolerance = 2);

// The ring of `colour` with outer radius `radius`, where most pixels of the colour lie on it:
// pixels of the colour elsewhere (text, icons) are few next to the ring, so the ring lies within
// its radius of their median.
RingSighting find_ring(const Screenshot& shot, Rgb colour, int radius, int tolerance = 2);

}  // namespace qv::desktop_session
