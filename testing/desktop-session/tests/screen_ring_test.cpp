#include "qv/desktop_session/screen_ring.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace qv::desktop_session {
namespace {

constexpr Rgb kOrange{250, 125, 41};
constexpr Rgb kGreen{16, 185, 129};
constexpr Rgb kPage{11, 20, 38};

Screenshot blank(int width, int height) {
  Screenshot shot{.width = width, .height = height, .rgb = {}};
  for (int i = 0; i < width * height; ++i) {
    shot.rgb.insert(shot.rgb.end(), {kPage.red, kPage.green, kPage.blue});
  }
  return shot;
}

void paint(Screenshot& shot, int x, int y, Rgb colour) {
  const auto offset = (static_cast<std::size_t>(y) * static_cast<std::size_t>(shot.width) +
                       static_cast<std::size_t>(x)) *
                      3;
  shot.rgb[offset] = colour.red;
  shot.rgb[offset + 1] = colour.green;
  shot.rgb[offset + 2] = colour.blue;
}

// A ring 4 pixels wide inside the outer radius, as the connect button draws it.
void ring(Screenshot& shot, Point centre, int radius, Rgb colour) {
  for (int y = 0; y < shot.height; ++y) {
    for (int x = 0; x < shot.width; ++x) {
      const double distance = std::hypot(x - centre.x, y - centre.y);
      if (distance <= radius && distance > radius - 4) paint(shot, x, y, colour);
    }
  }
}

// Text of the same colour far from the ring (the "Connect" label, a link) does not pull the
// centre away, and the colour is read back at that centre once it changes.
TEST(ScreenRingTest, FindsTheRingDespiteStrayPixelsAndReadsItsColourInPlace) {
  auto shot = blank(640, 400);
  const Point centre{420, 180};
  ring(shot, centre, 75, kOrange);
  for (int x = 20; x < 120; ++x) {
    paint(shot, x, 380, kOrange);
    paint(shot, x, 381, kOrange);
  }
  const auto found = find_ring(shot, kOrange, 75);
  EXPECT_LE(std::abs(found.centre.x - centre.x), 1);
  EXPECT_LE(std::abs(found.centre.y - centre.y), 1);
  EXPECT_GT(found.pixels, 1200);
  EXPECT_EQ(colour_pixels(shot, kOrange), found.pixels + 200);
  EXPECT_EQ(ring_pixels(shot, kGreen, found.centre, 75), 0);

  ring(shot, centre, 75, kGreen);
  EXPECT_GT(ring_pixels(shot, kGreen, found.centre, 75), 1200);
  EXPECT_EQ(ring_pixels(shot, kOrange, found.centre, 75), 0);
  // Within the tolerance only: a near colour counts, another does not.
  EXPECT_GT(ring_pixels(shot, Rgb{18, 183, 129}, found.centre, 75), 1200);
  EXPECT_EQ(ring_pixels(shot, Rgb{30, 185, 129}, found.centre, 75), 0);
}

TEST(ScreenRingTest, NoPixelOfTheColourIsNoRing) {
  const auto shot = blank(64, 64);
  const auto found = find_ring(shot, kOrange, 20);
  EXPECT_EQ(found.pixels, 0);
}

}  // namespace
}  // namespace qv::desktop_session
