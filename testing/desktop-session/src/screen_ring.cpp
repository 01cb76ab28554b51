/*
 * Finds a ring of a given colour in a screenshot. Both ring functions gather the pixels near the
 * colour, then count those whose distance from a centre fits the radius; find_ring() tries many
 * centres and keeps the one with the highest count. That count is the whole judgement, so the
 * caller decides how many pixels make a ring.
 */
#include "qv/desktop_session/screen_ring.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace qv::desktop_session {

namespace {

bool near(std::uint8_t a, std::uint8_t b, int tolerance) {
  return std::abs(static_cast<int>(a) - static_cast<int>(b)) <= tolerance;
}

std::vector<Point> pixels_of(const Screenshot& shot, Rgb colour, int tolerance) {
  std::vector<Point> found;
  for (int y = 0; y < shot.height; ++y) {
    for (int x = 0; x < shot.width; ++x) {
      const Rgb seen = shot.at(x, y);
      if (near(seen.red, colour.red, tolerance) && near(seen.green, colour.green, tolerance) &&
          near(seen.blue, colour.blue, tolerance)) {
        found.push_back({x, y});
      }
    }
  }
  return found;
}

// Accepts a band of 4 pixels either side of radius - 2: for radius 20, distances from 14 to 22.
bool on_ring(Point point, Point centre, int radius) {
  const double distance = std::hypot(point.x - centre.x, point.y - centre.y);
  return std::abs(distance - (radius - 2)) <= 4;
}

// Needs at least one value. Works on a copy, as nth_element() reorders it; an even count gives the
// upper middle, so {1, 3, 5, 9} gives 5.
int median(std::vector<int> values) {
  std::nth_element(values.begin(), values.begin() + static_cast<long>(values.size() / 2),
                   values.end());
  return values[values.size() / 2];
}

}  // namespace

int colour_pixels(const Screenshot& shot, Rgb colour, int tolerance) {
  return static_cast<int>(pixels_of(shot, colour, tolerance).size());
}

int ring_pixels(const Screenshot& shot, Rgb colour, Point centre, int radius, int tolerance) {
  const auto found = pixels_of(shot, colour, tolerance);
  return static_cast<int>(std::count_if(found.begin(), found.end(),
                                        [&](Point p) { return on_ring(p, centre, radius); }));
}

RingSighting find_ring(const Screenshot& shot, Rgb colour, int radius, int tolerance) {
  const auto all = pixels_of(shot, colour, tolerance);
  if (all.empty()) return {};
  std::vector<int> xs;
  std::vector<int> ys;
  for (const auto point : all) {
    xs.push_back(point.x);
    ys.push_back(point.y);
  }
  const auto count_at = [&](Point centre) {
    return static_cast<int>(
        std::count_if(all.begin(), all.end(), [&](Point p) { return on_ring(p, centre, radius); }));
  };
  // The centre with the most pixels on its ring: first on a coarse grid around the median
  // (which other pixels of the colour pull off the centre), then pixel by pixel around the best.
  RingSighting best{{median(xs), median(ys)}, 0};
  best.pixels = count_at(best.centre);
  const auto search = [&](Point around, int reach, int step) {
    for (int dy = -reach; dy <= reach; dy += step) {
      for (int dx = -reach; dx <= reach; dx += step) {
        const Point candidate{around.x + dx, around.y + dy};
        const int pixels = count_at(candidate);
        // On a tie the centre found earlier stays.
        if (pixels > best.pixels) best = {candidate, pixels};
      }
    }
  };
  // The centre is passed by value, so the grid stays put while `best` moves. Radius 20 tries
  // offsets -20, -17 and so on up to 19 on both axes, 196 centres in all, each counted over the
  // whole list of matching pixels.
  search(best.centre, radius, 3);
  search(best.centre, 3, 1);
  return best;
}

}  // namespace qv::desktop_session
