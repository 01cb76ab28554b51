// Self-update: (1) the time from pressing "Install and Relaunch" to the new build's window, in a
// desktop session under Xvfb (the user's copy of the bundle, the next build published by the
// local service); (2) the splash's copy of the bundle made with a reflink against a plain copy,
// on an XFS file system (reflinks on) made in a loop file beside the build. Runs as root; see
// README.md. Not a test: it prints the figures.

#include <fmt/format.h>
#include <sys/mount.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "desktop_update_world.hpp"
#include "qv/world/command.hpp"

namespace qv::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kCopyRounds = 5;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

class UpdateBench : public DesktopUpdateWorld {};

TEST_F(UpdateBench, FromInstallAndRelaunchToTheNewWindow) {
  auto tray = offer_next_build();
  ASSERT_NE(tray, nullptr);
  ASSERT_FALSE(HasFailure());
  const pid_t old_app = desktop_app_->pid();

  const auto pressed = Clock::now();
  ASSERT_NO_FATAL_FAILURE(press_default_button());
  ASSERT_TRUE(wait_for_splash(kBound).has_value()) << app_log();
  const double splash_seconds = seconds_since(pressed);
  // The old build quits; reaped here, as the session would, since the installer waits until
  // its pid is gone.
  ASSERT_TRUE(eventually([&] { return !desktop_app_->running(); }, 120s)) << app_log();
  const double quit_seconds = seconds_since(pressed);
  ASSERT_TRUE(eventually(
      [&] {
        const auto running = processes_in(bundle() / "Contents/MacOS");
        return !running.empty() &&
               std::find(running.begin(), running.end(), old_app) == running.end();
      },
      120s));
  const double started_seconds = seconds_since(pressed);
  ASSERT_TRUE(wait_for_app_window(kBound).has_value());
  const double window_seconds = seconds_since(pressed);
  EXPECT_EQ(build_of(bundle()), next_build_);
  fmt::print(
      "install and relaunch: the splash after {:.2f} s, the old build gone after {:.2f} s, the new "
      "build running after {:.2f} s, its window after {:.2f} s\n",
      splash_seconds, quit_seconds, started_seconds, window_seconds);
  RecordProperty("window_seconds", fmt::format("{:.2f}", window_seconds));
}

// The copy the splash makes (cp -a --reflink=auto) against cp -a --reflink=never, on XFS, each
// until its data is written out.
TEST(UpdateCopyBench, ReflinkAgainstPlainCopy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (a loop mount)";
  const fs::path bundle = fs::path(QV_DESKTOP_APP).parent_path().parent_path().parent_path();
  const fs::path folder = fs::path(QV_BENCH_BUILD_DIR) / "update-copy-bench";
  fs::remove_all(folder);
  fs::create_directories(folder / "mount");
  const auto image = folder / "xfs.img";
  auto done = world::check({"truncate", "-s", "4G", image.native()});
  ASSERT_TRUE(done) << done.error();
  done = world::check({"mkfs.xfs", "-q", "-m", "reflink=1", image.native()});
  ASSERT_TRUE(done) << done.error();
  done = world::check({"mount", "-o", "loop", image.native(), (folder / "mount").native()});
  ASSERT_TRUE(done) << done.error();
  const auto source = folder / "mount" / bundle.filename();
  done = world::check({"cp", "-a", bundle.native(), source.native()});
  EXPECT_TRUE(done) << done.error();
  std::uintmax_t bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(source)) {
    if (entry.is_regular_file()) bytes += entry.file_size();
  }

  std::vector<double> reflinked, plain;
  for (int round = 0; done && round < kCopyRounds; ++round) {
    for (auto* times : {&reflinked, &plain}) {
      const auto copy = folder / "mount" / "copy.app";
      const char* mode = times == &reflinked ? "--reflink=auto" : "--reflink=never";
      ::sync();
      const auto start = Clock::now();
      done = world::check({"cp", "-a", mode, source.native(), copy.native()});
      ::sync();
      times->push_back(seconds_since(start));
      EXPECT_TRUE(done) << done.error();
      fs::remove_all(copy);
    }
  }
  ::umount2((folder / "mount").c_str(), MNT_DETACH);
  fs::remove_all(folder);
  ASSERT_EQ(plain.size(), static_cast<std::size_t>(kCopyRounds));
  fmt::print(
      "bundle copy ({:.1f} MiB): reflink median {:.3f} s, plain median {:.3f} s over {} rounds; "
      "plain / reflink {:.1f}\n",
      static_cast<double>(bytes) / (1 << 20), median(reflinked), median(plain), kCopyRounds,
      median(plain) / median(reflinked));
}

}  // namespace
}  // namespace qv::e2e
