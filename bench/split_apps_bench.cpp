// The installed-apps list of the split-tunnel app choice (see README.md): 500 desktop entries
// with PNG icons in a planted data folder, listed by `split_installed_apps`'s task on the
// blocking pool, sorted, with icons; and the same list without icons, to show what the icons
// cost.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <filesystem>
#include <fstream>
#include <random>

#include "qv/desktop_vpn/split_app_commands.hpp"
#include "qv/desktop_vpn/split_apps.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qv;

constexpr int kEntries = 500;

// A host with a blocking pool and nothing else.
class PoolHost final : public desktop_vpn::AppHost {
 public:
  std::string language() override { return "en"; }
  bool main_window_active() override { return false; }
  int local_hour() override { return 12; }
  void notify(std::string, std::string) override {}
  asio::thread_pool& blocking() override { return pool_; }
  void pick_file(std::string, std::function<void(std::optional<std::string>)>) override {}

 private:
  asio::thread_pool pool_{2};
};

// 500 entries with names in random order, half with a themed 128 px icon of about 8 KiB and
// half with an absolute one, plus 200 icons of apps that are not listed.
class Planted {
 public:
  Planted() {
    char name[] = "/tmp/qv-apps-bench-XXXXXX";
    root_ = ::mkdtemp(name);
    const auto apps = root_ / "share" / "applications";
    const auto icons = root_ / "share" / "icons" / "hicolor" / "128x128" / "apps";
    fs::create_directories(apps);
    fs::create_directories(icons);
    std::mt19937 random(7);
    const std::string png = std::string("\x89PNG\r\n\x1a\n") + std::string(8192, 'x');
    for (int i = 0; i < kEntries + 200; ++i) {
      const auto icon = icons / fmt::format("app{}.png", i);
      std::ofstream(icon, std::ios::binary) << png;
      if (i >= kEntries) continue;
      const std::string icon_key = i % 2 == 0 ? fmt::format("app{}", i) : icon.string();
      std::ofstream(apps / fmt::format("org.example.App{}.desktop", i))
          << fmt::format("[Desktop Entry]\nType=Application\nName=App {}\nExec=true\nIcon={}\n",
                         random() % 100000, icon_key);
    }
    ::setenv("XDG_DATA_HOME", (root_ / "share").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (root_ / "none").c_str(), 1);
  }
  ~Planted() { fs::remove_all(root_); }

 private:
  fs::path root_;
};

void BM_InstalledAppsCommand(benchmark::State& state) {
  Planted planted;
  auto host = std::make_shared<PoolHost>();
  std::size_t listed = 0;
  for (auto _ : state) {
    asio::io_context context;
    auto guard = asio::make_work_guard(context);
    asio::co_spawn(context, desktop_vpn::split::installed_apps_command(host),
                   [&](std::exception_ptr, json::Json list) {
                     listed = list.size();
                     guard.reset();
                   });
    context.run();
  }
  if (listed != kEntries) state.SkipWithError("not every entry was listed");
}
BENCHMARK(BM_InstalledAppsCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListWithoutIcons(benchmark::State& state) {
  Planted planted;
  for (auto _ : state) {
    std::vector<desktop_vpn::split::AppDetails> list;
    for (const auto& folder : desktop_vpn::split::application_folders()) {
      std::error_code error;
      for (fs::directory_iterator it(folder, error), end; !error && it != end;
           it.increment(error)) {
        list.push_back(desktop_vpn::split::app_details(it->path().string(), false));
      }
    }
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ListWithoutIcons)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
