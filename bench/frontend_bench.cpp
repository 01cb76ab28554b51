// The front-end's weight and start: the embedded table's compressed sizes as ratios to the
// reference figures (scripts and style sheet 516,006 bytes, the whole table 5,723,960; target
// at most 1.0), and the time from launching the real window to the page's window_ready,
// median of 10 launches. Needs a display (xvfb-run -a); see README.md. Not a test.

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "qv/app_config/context.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr double kReferenceScriptsAndStyle = 516'006;
constexpr double kReferenceTable = 5'723'960;

void report_sizes() {
  const auto table = qv::app_config::build_context().assets;
  std::size_t code = 0;
  std::size_t all = 0;
  for (const auto& asset : table.assets) {
    all += asset.compressed_size;
    if (asset.path.ends_with(".js") || asset.path.ends_with(".css")) code += asset.compressed_size;
  }
  fmt::print("scripts and style sheet: {} bytes compressed, ratio {:.3f}\n", code,
             static_cast<double>(code) / kReferenceScriptsAndStyle);
  fmt::print("whole table: {} bytes compressed in {} assets, ratio {:.3f}\n", all,
             table.assets.size(), static_cast<double>(all) / kReferenceTable);
}

// One launch with a fresh data folder; every call is answered as a signed-out app would.
double first_screen_ms(int round) {
  const fs::path data =
      fs::temp_directory_path() / fmt::format("qv-first-screen-{}-{}", getpid(), round);
  int to_host[2];
  int from_host[2];
  if (pipe(to_host) != 0 || pipe(from_host) != 0) std::exit(1);
  const auto start = Clock::now();
  const pid_t child = fork();
  if (child == 0) {
    dup2(to_host[0], 0);
    dup2(from_host[1], 1);
    close(to_host[1]);
    close(from_host[0]);
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    execl(QV_UI_HOST, QV_UI_HOST, "--window", nullptr);
    _exit(127);
  }
  close(to_host[0]);
  close(from_host[1]);
  FILE* in = fdopen(from_host[0], "r");
  FILE* out = fdopen(to_host[1], "w");
  double elapsed = -1;
  char buffer[65536];
  while (std::fgets(buffer, sizeof buffer, in) != nullptr) {
    const auto line = json::parse(buffer, nullptr, false);
    if (!line.is_object() || !line.contains("invoke")) continue;
    const auto& call = line["invoke"];
    json answer = nullptr;
    if (call["command"] == "legacy_preferences") {
      answer = {{"favourites", json::array()},
                {"language", nullptr},
                {"location", nullptr},
                {"theme", nullptr}};
    }
    std::fputs((json{{"reply", call["id"]}, {"ok", answer}}.dump() + "\n").c_str(), out);
    std::fflush(out);
    if (call["command"] == "window_ready") {
      elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      break;
    }
  }
  std::fputs("{\"quit\":true}\n", out);
  std::fclose(out);
  while (std::fgets(buffer, sizeof buffer, in) != nullptr) {
  }
  std::fclose(in);
  waitpid(child, nullptr, 0);
  fs::remove_all(data);
  return elapsed;
}

}  // namespace

int main() {
  report_sizes();
  if (std::getenv("DISPLAY") == nullptr) {
    fmt::print("first screen: no display (run under xvfb-run -a)\n");
    return 0;
  }
  std::vector<double> times;
  for (int round = 0; round < 10; ++round) times.push_back(first_screen_ms(round));
  std::ranges::sort(times);
  fmt::print(
      "first screen in the real window: median {:.0f} ms (fastest {:.0f}, slowest {:.0f}) over {} "
      "launches\n",
      (times[4] + times[5]) / 2, times.front(), times.back(), times.size());
  return 0;
}
