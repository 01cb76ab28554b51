// qv-screen-ring: waits until a ring of one colour shows on an X screen and prints its centre
// ("X Y"), for scripts that click a round button found by its colour.
//   qv-screen-ring --display :N --colour R,G,B --radius PIXELS [--at X,Y] [--min PIXELS]
//                  [--wait SECONDS]
// With --at, only a ring around that centre counts. Exits 1 when none shows in time, 2 on
// bad arguments.

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "qv/desktop_session/screen_ring.hpp"

namespace {

using namespace qv::desktop_session;
using namespace std::chrono_literals;

// The command line as read. An empty display, a missing colour and radius 0 stand for options not
// given, which parse() refuses.
struct Options {
  std::string display;
  std::optional<Rgb> colour;
  int radius = 0;
  std::optional<Point> at;
  int min_pixels = 1200;
  int wait_seconds = 60;
};

// Takes digits only, so no sign or space, and six at most, which keeps the value well within int:
// 999999 passes, 1000000 does not.
std::optional<int> number(std::string_view text) {
  if (text.empty() || text.size() > 6) return std::nullopt;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// "A,B" or "A,B,C" as numbers.
std::optional<std::vector<int>> numbers(std::string_view text, std::size_t count) {
  std::vector<int> values;
  while (true) {
    const auto comma = text.find(',');
    // Without a comma, substr(0, npos) takes the whole rest. An empty piece fails in number(), so
    // "1,,2" and "1,2," are both refused.
    const auto value = number(text.substr(0, comma));
    if (!value) return std::nullopt;
    values.push_back(*value);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (values.size() != count) return std::nullopt;
  return values;
}

// Reads the arguments as pairs of name and value; an option given twice keeps its later value. A
// radius, minimum or wait that number() refuses becomes 0 or -1, which the check at the end turns
// down.
std::optional<Options> parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const std::string_view value = argv[i + 1];
    if (name == "--display") {
      options.display = value;
    } else if (name == "--colour") {
      const auto rgb = numbers(value, 3);
      // Checked before the narrowing below, where 256 would turn into 0. There is no lower bound
      // to check, as number() gives no negatives.
      if (!rgb || (*rgb)[0] > 255 || (*rgb)[1] > 255 || (*rgb)[2] > 255) return std::nullopt;
      options.colour =
          Rgb{static_cast<std::uint8_t>((*rgb)[0]), static_cast<std::uint8_t>((*rgb)[1]),
              static_cast<std::uint8_t>((*rgb)[2])};
    } else if (name == "--radius") {
      options.radius = number(value).value_or(0);
    } else if (name == "--at") {
      const auto xy = numbers(value, 2);
      if (!xy) return std::nullopt;
      options.at = Point{(*xy)[0], (*xy)[1]};
    } else if (name == "--min") {
      options.min_pixels = number(value).value_or(0);
    } else if (name == "--wait") {
      options.wait_seconds = number(value).value_or(-1);
    } else {
      return std::nullopt;
    }
  }
  // The program name plus whole pairs makes argc odd, so an even one means a name without its
  // value. A wait of 0 is allowed.
  if (argc % 2 == 0 || options.display.empty() || !options.colour || options.radius <= 0 ||
      options.min_pixels <= 0 || options.wait_seconds < 0) {
    return std::nullopt;
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    std::fputs(
        "usage: qv-screen-ring --display :N --colour R,G,B --radius PIXELS [--at X,Y] "
        "[--min PIXELS] [--wait SECONDS]\n",
        stderr);
    return 2;
  }
  // A display that cannot be opened is not waited for; it ends the tool at once, with the same
  // exit code as a ring that did not show.
  const auto display = XDisplay::open(options->display);
  if (!display) {
    fmt::print(stderr, "qv-screen-ring: cannot open the display {}\n", options->display);
    return 1;
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(options->wait_seconds);
  RingSighting seen;
  while (true) {
    // A screenshot that fails is passed over and tried again after the pause.
    if (const auto shot = display->screenshot()) {
      if (options->at) {
        seen = {*options->at, ring_pixels(*shot, *options->colour, *options->at, options->radius)};
      } else {
        seen = find_ring(*shot, *options->colour, options->radius);
      }
      if (seen.pixels >= options->min_pixels) {
        fmt::print("{} {}\n", seen.centre.x, seen.centre.y);
        return 0;
      }
    }
    // Checked after the look, so "--wait 0" still takes one screenshot.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(500ms);
  }
  fmt::print(stderr, "qv-screen-ring: no ring of that colour showed ({} pixels at best {} {})\n",
             seen.pixels, seen.centre.x, seen.centre.y);
  return 1;
}
