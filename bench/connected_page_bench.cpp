// CPU of the home page while connected: qv-ui-host --window answers as a signed-in app with a
// connected tunnel and growing transfer counters, so the page redraws its connection time and
// polls statistics once a second. After 10 s to settle, the CPU time of the host and every
// process it started (the web engine's) over 60 s, as a share of one core; target at most 2 %.
// Needs a display (xvfb-run -a); see README.md. Not a test.

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

#include "process_cpu.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr double kTargetShare = 0.02;
constexpr auto kSettle = std::chrono::seconds(10);
constexpr auto kMeasured = std::chrono::seconds(60);

json connected_state() {
  const auto now = static_cast<long long>(std::time(nullptr));
  return {{"type", "connected"},
          {"info",
           {{"location", "paris"},
            {"server", "paris-1"},
            {"server_endpoint", "203.0.113.7:51820"},
            {"split", {{"type", "off"}}},
            {"locations", json::array()},
            {"transport", {{"type", "wire_guard"}}},
            {"connected_at", now}}}};
}

// The answer a signed-in app with a connected tunnel gives to `command`.
json answer(const std::string& command, long long& received) {
  if (command == "legacy_preferences") {
    return {{"favourites", json::array()},
            {"language", nullptr},
            {"location", nullptr},
            {"theme", nullptr}};
  }
  if (command == "account_profile") return {{"userId", "u-1"}, {"email", "ada@example.com"}};
  if (command == "account_check") return {{"type", "valid"}};
  if (command == "service_status") return {{"connected", true}, {"error", nullptr}};
  if (command == "vpn_state") return connected_state();
  if (command == "transport_options")
    return json::array({{{"mode", "automatic"}, {"name", "Automatic"}},
                        {{"mode", "wire_guard"}, {"name", "WireGuard"}}});
  if (command == "vpn_settings") {
    return {
        {"kill_switch", false},
        {"auto_connect", false},
        {"auto_connect_target", {{"type", "last_location"}}},
        {"auto_connect_networks", "any_network"},
        {"filters", {{"ad_block", false}, {"anti_malware", false}, {"family_safe_mode", false}}},
        {"split_tunnel",
         {{"enabled", false},
          {"mode", "include"},
          {"apps", json::array()},
          {"groups", json::array()}}},
        {"transport_mode", "wire_guard"},
        {"openvpn_transport", "auto"}};
  }
  if (command == "statistics") {
    received += 1'572'864;
    return {{"session",
             {{"started_at", 0},
              {"locations", {"paris"}},
              {"rx_bytes", received},
              {"tx_bytes", received / 8}}},
            {"history", json::array()}};
  }
  return nullptr;
}

}  // namespace

int main() {
  if (std::getenv("DISPLAY") == nullptr) {
    fmt::print("connected page: no display (run under xvfb-run -a)\n");
    return 2;
  }
  const fs::path data = fs::temp_directory_path() / fmt::format("qv-connected-page-{}", getpid());
  int to_host[2];
  int from_host[2];
  if (pipe(to_host) != 0 || pipe(from_host) != 0) return 2;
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
  FILE* out = fdopen(to_host[1], "w");

  std::string pending;
  long long received = 0;
  int statistics_calls = 0;
  // Answers every call until `until`; false when the host has gone.
  const auto serve = [&](Clock::time_point until) {
    while (Clock::now() < until) {
      pollfd wait{from_host[0], POLLIN, 0};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (poll(&wait, 1, static_cast<int>(std::max<long long>(left, 0))) <= 0) continue;
      char buffer[65536];
      const ssize_t got = read(from_host[0], buffer, sizeof buffer);
      if (got <= 0) return false;
      pending.append(buffer, static_cast<std::size_t>(got));
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        const auto line = json::parse(pending.substr(0, end), nullptr, false);
        pending.erase(0, end + 1);
        if (!line.is_object() || !line.contains("invoke")) continue;
        const auto& call = line["invoke"];
        const std::string command = call["command"];
        if (command == "statistics") ++statistics_calls;
        std::fputs(
            (json{{"reply", call["id"]}, {"ok", answer(command, received)}}.dump() + "\n").c_str(),
            out);
        std::fflush(out);
      }
    }
    return true;
  };

  bool ok = serve(Clock::now() + kSettle);
  const long long ticks_before = qv::bench::tree_ticks(child);
  const int polls_before = statistics_calls;
  const auto start = Clock::now();
  ok = ok && serve(start + kMeasured);
  const long long ticks_after = qv::bench::tree_ticks(child);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  std::fputs("{\"quit\":true}\n", out);
  std::fclose(out);
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  // The web engine's processes may still be writing there as they end; the figure stands.
  std::error_code ignored;
  fs::remove_all(data, ignored);

  const int polls = statistics_calls - polls_before;
  if (!ok || polls < 30) {
    fmt::print(
        "connected page: the page did not poll as connected ({} statistics calls in {:.0f} s)\n",
        polls, seconds);
    return 2;
  }
  const double share = qv::bench::share_of_one_core(ticks_after - ticks_before, seconds);
  fmt::print(
      "connected page: {:.2f} % of one core over {:.0f} s ({} statistics polls); target at most "
      "{:.0f} %, ratio {:.2f}\n",
      share * 100, seconds, polls, kTargetShare * 100, share / kTargetShare);
  return share <= kTargetShare ? 0 : 1;
}
