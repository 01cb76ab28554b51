// The page's command round trip in a real WebKitGTK window, against a fetch of a small asset
// from qv:// in the same page: p50 and p99 of each over 1,000 calls, and the ratio of the means
// (target at most 1.5). The page's clock ticks in whole milliseconds, so the percentiles are that
// coarse; the means come from the whole run's time and are exact. Needs a display; run it under
// xvfb-run. See README.md.

#include <fmt/core.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "qv/webview/gtk/app.hpp"
#include "qv/webview/gtk/window.hpp"
#include "qv/webview/shell_operations.hpp"

namespace qv::webview::gtk {
AssetTable fixture_assets();
}

namespace {

namespace wv = qv::webview;
using namespace std::chrono_literals;

constexpr double kTarget = 1.5;

// Times `call` 1,000 times after 100 to warm up; gives [p50, p99, mean] in milliseconds.
constexpr const char* kMeasure = R"(
  const time = async (call) => {
    for (let i = 0; i < 100; i++) await call();
    const ms = [];
    const begin = performance.now();
    for (let i = 0; i < 1000; i++) {
      const start = performance.now();
      await call();
      ms.push(performance.now() - start);
    }
    const mean = (performance.now() - begin) / 1000;
    ms.sort((a, b) => a - b);
    return [ms[499], ms[989], mean];
  };
  const ipc = await time(() => invoke('vpn_state'));
  const asset = await time(async () => (await fetch('/assets/bridge.js', {cache: 'no-store'})).text());
  return {ipc, asset};
)";

template <class Done>
bool spin_until(Done done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, TRUE);
  }
  return true;
}

}  // namespace

int main() {
  const auto data =
      std::filesystem::temp_directory_path() / ("qv-webview-bench-" + std::to_string(::getpid()));
  wv::gtk::ShellConfig config;
  config.app_version = "bench";
  wv::WindowDefinition main;
  main.label = "main";
  main.page = "index.html";
  main.size = {900, 750};
  config.windows = {main};
  config.csp = {{"default-src", "'self'"}, {"connect-src", "ipc: 'self'"}};
  config.assets = wv::gtk::fixture_assets();
  config.acl.allowed["vpn_state"] = {wv::Grant{{"main"}, wv::ExecutionContext::local}};
  config.data_folder = data;
  auto app = wv::gtk::App::create(std::move(config), [](wv::Invocation& call) {
    call.reply.resolve({{"type", "disconnected"}});
    return true;
  });
  if (!app) {
    fmt::print(stderr, "{}\n", app.error());
    return 2;
  }
  auto* window = (*app)->create_window("main");
  window->show();
  std::optional<qv::Result<std::string, std::string>> result;
  auto ask = [&](const char* body) {
    result.reset();
    window->eval(body, [&](qv::Result<std::string, std::string> r) { result = std::move(r); });
    return spin_until([&] { return result.has_value(); }, 120s) && result->has_value();
  };
  while (!(ask("return window.bridgeReady === true") && **result == "true")) {
    std::this_thread::sleep_for(10ms);
  }
  const bool measured = ask(kMeasure);
  app->reset();
  std::filesystem::remove_all(data);
  if (!measured) {
    fmt::print(stderr, "the measurement failed: {}\n", result ? result->error() : "no answer");
    return 2;
  }
  const auto json = qv::json::Json::parse(**result);
  const double ipc50 = json["ipc"][0], ipc99 = json["ipc"][1];
  const double asset50 = json["asset"][0], asset99 = json["asset"][1];
  const double ipc_mean = json["ipc"][2], asset_mean = json["asset"][2];
  const double ratio = ipc_mean / asset_mean;
  fmt::print("ipc round trip  p50 {:.0f} ms  p99 {:.0f} ms  mean {:.3f} ms\n", ipc50, ipc99,
             ipc_mean);
  fmt::print("qv: asset fetch p50 {:.0f} ms  p99 {:.0f} ms  mean {:.3f} ms\n", asset50, asset99,
             asset_mean);
  fmt::print("ratio of the means {:.2f} (target at most {})\n", ratio, kTarget);
  return ratio <= kTarget ? 0 : 1;
}
