// The menu bar's full rebuild (see README.md): the whole menu from a tray with 20 favourites and
// 5 recent locations while connected, in French (the label lookups that fall back the least),
// and the same through the state a "state_changed" event applies.

#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>
#include <memory>

#include "qv/desktop_menu/macos_desktop.hpp"
#include "qv/desktop_menu/macos_tray_texts.hpp"

namespace {

using namespace qv;

apple::TrayState full_tray() {
  apple::TrayState tray;
  tray.language = "fr";
  for (const auto& location : apple::location_catalog()) tray.favorites.emplace_back(location.id);
  tray.recent = {"paris", "london", "dubai", "osaka", "miami"};
  ipc::tunnel_state::Connected connected;
  connected.info.location = "paris";
  tray.state = connected;
  tray.kill_switch = true;
  return tray;
}

void BM_FullMenuBuild(benchmark::State& state) {
  const auto tray = full_tray();
  for (auto _ : state) {
    auto menu = apple::build_menu(tray, {true, true});
    benchmark::DoNotOptimize(menu);
  }
}
BENCHMARK(BM_FullMenuBuild)->Unit(benchmark::kMicrosecond);

// A host whose main thread is the caller and whose icon takes the menu.
struct Host final : apple::MenuBarHost {
  bool signed_in() override { return true; }
  bool has_token() override { return true; }
  bool updater_started() override { return false; }
  void open_main_window() override {}
  void exit(int) override {}
  void emit(std::string_view, std::string_view) override {}
  void check_for_updates() override {}
  void on_main(std::function<void()> work) override { work(); }
  void install_menu(std::vector<webview::MenuItem> menu) override {
    model.replace(std::move(menu));
  }
  webview::MenuModel model{nullptr};
};

void BM_StateChangedToMenu(benchmark::State& state) {
  Host host;
  auto full = full_tray();
  auto tray = std::make_shared<apple::Tray>(std::nullopt, "fr",
                                            apple::MenuLocations{full.favorites, full.recent});
  asio::io_context io;
  auto bar = std::make_shared<apple::MenuBar>(apple::Vpn{}, host, io.get_executor(), tray);
  const std::string event =
      R"({"type":"state_changed","state":{"type":"connected","info":{"location":"osaka",)"
      R"("server":"s","server_endpoint":"e","internal_ipv4":"10.0.0.2","internal_ipv6":null,)"
      R"("dns_servers":[],"connected_at":1}}})";
  for (auto _ : state) bar->on_service_event(event);
  benchmark::DoNotOptimize(host.model.revision());
}
BENCHMARK(BM_StateChangedToMenu)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
