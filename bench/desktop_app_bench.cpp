// The desktop app against the web-view shell it stands on, in a desktop session of its own
// (Xvfb 1280x800, the user's bus and keyring): the time from exec to the window shown with its
// first screen, the bundle's desktop-app (which shows its window when the page is ready) against
// the shell's bare window (qv-ui-host --window, its calls answered as a signed-out app, until
// both its window is shown and its page said it was ready), and the page's command round trip, a
// command of the app's dispatch (qv-desktop-ui-host --window) against a shell operation of the bare
// bridge; each as the ratio shell / app (target at least 0.8). Then the app's resident memory after
// 10 s idle with its window shown. Root runs the session as an unprivileged user. See README.md.
// Not a test.
//
// Usage: qv_bench_desktop_app [launches, default 5] [calls per round trip, default 500]

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "qv/desktop_session/desktop_session.hpp"
#include "qv/desktop_session/x_display.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using qv::desktop_session::DesktopSession;

constexpr std::string_view kTitle = "Quorvel VPN";
constexpr double kTarget = 0.8;
// A command the app's dispatch answers on the main thread at once.
constexpr std::string_view kAppCommand = QV_BENCH_APP_COMMAND;
// A shell operation the bare bridge answers itself.
constexpr std::string_view kShellCommand = "shell:app_version";

[[noreturn]] void fail(const std::string& what) {
  fmt::print("desktop app bench: {}\n", what);
  std::exit(2);
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  const auto n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Milliseconds from `start` until the window titled kTitle is shown; -1 after 60 s.
double until_window(const DesktopSession& session, Clock::time_point start) {
  auto display = qv::desktop_session::XDisplay::open(session.display());
  if (!display) fail("no display");
  while (Clock::now() - start < 60s) {
    const auto window = display->find(kTitle);
    if (window && window->viewable) {
      return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    std::this_thread::sleep_for(2ms);
  }
  return -1;
}

// Answers the bare window's calls as a signed-out app does, on a thread of its own; notes when
// the page said it was ready (its first screen drawn) in `ready`.
std::thread answer_calls(qv::world::Conversation& host,
                         std::atomic<Clock::time_point>* ready = nullptr) {
  return std::thread([&host, ready] {
    std::size_t next = 0;
    for (;;) {
      auto line = host.wait_for(
          [](std::string_view text) { return text.find("\"invoke\"") != std::string_view::npos; },
          120s, next);
      if (!line) return;
      next = line->first + 1;
      const auto call = json::parse(line->second, nullptr, false);
      if (!call.is_object() || !call.contains("invoke")) continue;
      json answer = nullptr;
      if (ready != nullptr && call["invoke"]["command"] == "window_ready")
        ready->store(Clock::now());
      if (call["invoke"]["command"] == "legacy_preferences") {
        answer = {{"favourites", json::array()},
                  {"language", nullptr},
                  {"location", nullptr},
                  {"theme", nullptr}};
      }
      if (!host.send(json{{"reply", call["invoke"]["id"]}, {"ok", answer}}.dump())) return;
    }
  });
}

// Mean milliseconds per call of `command` from the page, over `calls` after 50 to warm up.
double round_trip(qv::world::Conversation& host, std::string_view command, int calls) {
  const auto body = fmt::format(
      "while (!window.__QV_IPC__) await new Promise(r => setTimeout(r, 20)); "
      "const call = () => fetch('ipc://localhost/{0}', {{method: 'POST', body: '{{}}'}}); "
      "for (let i = 0; i < 50; ++i) await call(); "
      "const t0 = performance.now(); for (let i = 0; i < {1}; ++i) await call(); "
      "return (performance.now() - t0) / {1}",
      command, calls);
  if (!host.send(json{{"eval", 1}, {"body", body}}.dump())) fail("the host's input is closed");
  auto answer = host.wait_for(
      [](std::string_view text) {
        const auto line = json::parse(text, nullptr, false);
        return line.is_object() && line.contains("eval");
      },
      300s);
  if (!answer) fail(fmt::format("no answer to the round trip of {}", command));
  const auto line = json::parse(answer->second);
  if (!line.contains("result") || !line["result"].is_number()) {
    fail(fmt::format("round trip of {}: {}", command, answer->second));
  }
  return line["result"].get<double>();
}

// Kilobytes of VmRSS of `pid`, and of it and every descendant (the web engine's processes).
std::pair<long, long> resident_kb(pid_t pid) {
  auto rss = [](pid_t of) {
    std::ifstream status(fmt::format("/proc/{}/status", of));
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
    }
    return 0L;
  };
  auto parent_of = [](pid_t of) {
    std::ifstream stat(fmt::format("/proc/{}/stat", of));
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    int parent = -1;
    std::sscanf(text.c_str() + close + 2, "%*c %d", &parent);
    return parent;
  };
  std::vector<pid_t> family = {pid};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const pid_t candidate = std::atoi(entry.path().filename().c_str());
      if (candidate <= 0 || std::ranges::find(family, candidate) != family.end()) continue;
      if (std::ranges::find(family, parent_of(candidate)) != family.end()) {
        family.push_back(candidate);
        grew = true;
      }
    }
  }
  long all = 0;
  for (const pid_t member : family) all += rss(member);
  return {rss(pid), all};
}

// The pid of the last process in the exec chain of `pid` that runs `program` (the wrappers
// exec, so it is `pid` itself once they are through).
pid_t settle(pid_t pid, const fs::path& program) {
  const auto give_up = Clock::now() + 20s;
  while (Clock::now() < give_up) {
    std::error_code error;
    if (fs::read_symlink(fmt::format("/proc/{}/exe", pid), error) == program) return pid;
    std::this_thread::sleep_for(5ms);
  }
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  const int launches = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int calls = argc > 2 ? std::max(10, std::atoi(argv[2])) : 500;
  const fs::path folder =
      fs::temp_directory_path() / fmt::format("qv-bench-desktop-app-{}", ::getpid());
  fs::create_directories(folder / "home");
  fs::permissions(folder, fs::perms::owner_all | fs::perms::others_exec);
  qv::desktop_session::SessionOptions options;
  options.folder = folder / "session";
  options.user.uid = ::getuid() == 0 ? 4242 : ::getuid();
  options.user.gid = ::getuid() == 0 ? 4242 : ::getgid();
  options.user.home = folder / "home";
  auto started = DesktopSession::start(std::move(options));
  if (!started) fail(started.error());
  auto& session = **started;

  std::vector<double> app_ms;
  std::vector<double> bare_ms;
  for (int i = 0; i < launches; ++i) {
    {
      const auto start = Clock::now();
      auto app = session.start_program({QV_DESKTOP_APP}, "desktop-app.log");
      if (!app) fail(app.error());
      app_ms.push_back(until_window(session, start));
      (*app)->stop(10s);
    }
    {
      const auto start = Clock::now();
      auto host = session.start_conversation({QV_UI_HOST, "--window"}, "ui-host.log");
      if (!host) fail(host.error());
      // The bare window is shown at once; the app's only once its page is ready, so the bare
      // one counts until its page says it is ready too.
      std::atomic<Clock::time_point> ready{Clock::time_point{}};
      auto answering = answer_calls(**host, &ready);
      const double shown = until_window(session, start);
      while (ready.load() == Clock::time_point{} && Clock::now() - start < 60s) {
        std::this_thread::sleep_for(2ms);
      }
      const double page_ready =
          ready.load() == Clock::time_point{}
              ? -1
              : std::chrono::duration<double, std::milli>(ready.load() - start).count();
      bare_ms.push_back(shown < 0 || page_ready < 0 ? -1 : std::max(shown, page_ready));
      (*host)->close_input();
      (*host)->stop(10s);
      answering.join();
    }
  }
  if (std::ranges::count(app_ms, -1.0) > 0 || std::ranges::count(bare_ms, -1.0) > 0) {
    fail("a window was never shown\n" + session.logs());
  }
  const double shown_ratio = median(bare_ms) / median(app_ms);
  fmt::print(
      "exec to window shown, median of {}: desktop-app {:.0f} ms, bare shell window {:.0f} ms, "
      "ratio {:.2f}\n",
      launches, median(app_ms), median(bare_ms), shown_ratio);

  double app_call = 0;
  double bare_call = 0;
  {
    auto host = session.start_conversation({QV_DESKTOP_UI_HOST, "--window"}, "app-host.log");
    if (!host) fail(host.error());
    app_call = round_trip(**host, kAppCommand, calls);
    (*host)->close_input();
    (*host)->stop(10s);
  }
  {
    auto host = session.start_conversation({QV_UI_HOST, "--window"}, "bare-host.log");
    if (!host) fail(host.error());
    auto answering = answer_calls(**host);
    bare_call = round_trip(**host, kShellCommand, calls);
    (*host)->close_input();
    (*host)->stop(10s);
    answering.join();
  }
  const double call_ratio = bare_call / app_call;
  fmt::print(
      "command round trip, mean of {} calls: {} through the app's dispatch {:.3f} ms, {} of the "
      "bare bridge {:.3f} ms, ratio {:.2f}\n",
      calls, kAppCommand, app_call, kShellCommand, bare_call, call_ratio);

  {
    const auto start = Clock::now();
    auto app = session.start_program({QV_DESKTOP_APP}, "desktop-app-idle.log");
    if (!app) fail(app.error());
    if (until_window(session, start) < 0) fail("the app's window was never shown");
    const pid_t pid = settle((*app)->pid(), QV_DESKTOP_APP);
    std::this_thread::sleep_for(10s);
    const auto [own, with_web] = resident_kb(pid);
    fmt::print(
        "idle resident memory after 10 s with the window shown: desktop-app {} KiB, "
        "with its web processes {} KiB\n",
        own, with_web);
    (*app)->stop(10s);
  }
  std::error_code ignored;
  started->reset();
  fs::remove_all(folder, ignored);
  const bool met = shown_ratio >= kTarget && call_ratio >= kTarget;
  fmt::print("target {:.1f}: {}\n", kTarget, met ? "met" : "missed");
  return met ? 0 : 1;
}
