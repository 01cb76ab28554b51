// The menu bar's full rebuild (see README.md): the whole menu from a tray with 20 favourites and
// 5 recent locations while connected, in French (the label lookups that fall back the least),
// and the same through the state a "state_changed" event applies; then that event until a panel
// reads the new status line from the real GTK tray over the session bus of a desktop session.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <gtk/gtk.h>

#include <asio/io_context.hpp>
#include <memory>

#include "qv/desktop_menu/desktop_session.hpp"
#include "qv/desktop_menu/tray_texts.hpp"
#include "qv/desktop_session/panel_session.hpp"
#include "qv/desktop_session/tray_host.hpp"
#include "qv/webview/gtk/tray.hpp"

namespace {

using namespace qv;

desktop_menu::TrayState full_tray() {
  desktop_menu::TrayState tray;
  tray.language = "fr";
  for (const auto& location : desktop_menu::location_catalog())
    tray.favorites.emplace_back(location.id);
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
    auto menu = desktop_menu::build_menu(tray, {true, true});
    benchmark::DoNotOptimize(menu);
  }
}
BENCHMARK(BM_FullMenuBuild)->Unit(benchmark::kMicrosecond);

// A host whose main thread is the caller and whose icon takes the menu (and gives it to the real
// tray when there is one).
struct Host final : desktop_menu::MenuBarHost {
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
    if (tray) tray->refresh();
  }
  webview::MenuModel model{nullptr};
  std::unique_ptr<webview::gtk::Tray> tray;
};

std::string connected_event(std::string_view location) {
  return fmt::format(
      R"({{"type":"state_changed","state":{{"type":"connected","info":{{"location":"{}",)"
      R"("server":"s","server_endpoint":"e","internal_ipv4":"10.0.0.2","internal_ipv6":null,)"
      R"("dns_servers":[],"connected_at":1}}}}}})",
      location);
}

// The menu bar over the full tray, its tasks never run.
struct Bar {
  Host host;
  asio::io_context io;
  std::shared_ptr<desktop_menu::MenuBar> bar = [this] {
    auto full = full_tray();
    auto tray = std::make_shared<desktop_menu::Tray>(
        std::nullopt, "fr", desktop_menu::MenuLocations{full.favorites, full.recent});
    return std::make_shared<desktop_menu::MenuBar>(desktop_vpn::Vpn{}, host, io.get_executor(),
                                                   tray);
  }();
};

void BM_StateChangedToMenu(benchmark::State& state) {
  Bar menu;
  auto& host = menu.host;
  auto& bar = menu.bar;
  const std::string event = connected_event("osaka");
  for (auto _ : state) bar->on_service_event(event);
  benchmark::DoNotOptimize(host.model.revision());
}
BENCHMARK(BM_StateChangedToMenu)->Unit(benchmark::kMicrosecond);

// One panel session for the process: GTK keeps the bus it first connected to.
desktop_session::PanelSession* panel_session() {
  static auto panel = [] {
    auto started = desktop_session::PanelSession::start();
    if (started && gtk_init_check(nullptr, nullptr)) return std::move(*started);
    return std::unique_ptr<desktop_session::PanelSession>();
  }();
  return panel.get();
}

// Each iteration switches the connected location, so each is a full rebuild the panel must see;
// the time runs from the event to the panel's reading of the new status line.
void BM_StateChangedToPanel(benchmark::State& state) {
  auto* panel = panel_session();
  if (panel == nullptr) {
    state.SkipWithError("no desktop session for the tray");
    return;
  }
  Bar menu;
  auto& host = menu.host;
  auto& bar = menu.bar;
  bar->refresh_menu();
  host.tray = std::make_unique<webview::gtk::Tray>("qv-bench-menu", QV_TRAY_ICON, "Quorvel VPN",
                                                   host.model);
  auto attached = desktop_session::TrayHost::attach(
      {.bus_address = panel->session().bus_address(),
       .while_waiting = [] { g_main_context_iteration(nullptr, FALSE); }});
  if (!attached) {
    state.SkipWithError(attached.error().c_str());
    return;
  }
  const auto& reader = **attached;
  const std::pair<std::string, std::string> places[] = {{"osaka", "Connecté : Osaka"},
                                                        {"paris", "Connecté : Paris"}};
  std::size_t turn = 0;
  for (auto _ : state) {
    const auto& [location, status] = places[turn++ % 2];
    bar->on_service_event(connected_event(location));
    const auto seen = reader.wait_for(
        [&](const desktop_session::TrayEntry& menu) {
          return !menu.children.empty() && menu.children.front().label == status;
        },
        std::chrono::seconds(30));
    if (!seen) {
      state.SkipWithError("the panel never read the new status line");
      break;
    }
  }
}
BENCHMARK(BM_StateChangedToPanel)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
