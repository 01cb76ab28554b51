#pragma once

// The update splash's two halves: the launcher in the running app, which copies the bundle to
// the update folder and starts the copy in the splash mode, and the splash's waiter, which
// follows the installation until the new version is installed (and, when relaunching, runs).

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qv/base/result.hpp"
#include "qv/desktop_shell/launch.hpp"

namespace qv::desktop_shell {

// The app bundle around `executable` (its third ancestor, with the extension "app"), or
// "not in an app bundle (a development build)".
Result<std::filesystem::path, std::string> app_bundle_of(const std::filesystem::path& executable);

// The splash's command line after the program.
std::vector<std::string> splash_arguments(const std::string& display_version,
                                          const std::string& version, const std::string& language,
                                          const std::filesystem::path& app, pid_t pid,
                                          bool relaunch);

// Deletes `folder` with everything in it (a symbolic link as a link); failures are ignored.
// Nothing registers bundle copies on Linux, so there is nothing else to forget.
void forget_update_copies(const std::filesystem::path& folder);

// What the launcher touches; the app's is SplashLauncher::System::of_this_process().
struct SplashSystem {
  std::function<std::optional<std::filesystem::path>()> executable;
  // The per-user temporary folder (user_temporary_folder).
  std::function<Result<std::filesystem::path, std::string>()> temporary_folder;
  // `cp -a --reflink=auto from to`, run without a shell.
  std::function<Result<void, std::string>(const std::filesystem::path& from,
                                          const std::filesystem::path& to)>
      copy;
  // Starts without waiting, streams on /dev/null, in a process group of its own.
  std::function<Result<pid_t, std::string>(const std::filesystem::path& program,
                                           const std::vector<std::string>& arguments)>
      spawn;
  std::function<std::string()> language;
  pid_t pid = 0;

  static SplashSystem of_this_process();
};

// Starts the splash at most once per launcher (the process has one).
class SplashLauncher {
 public:
  explicit SplashLauncher(SplashSystem system) : system_(std::move(system)) {}
  // True when this call started the splash.
  bool begin(const std::string& display_version, const std::string& version, bool relaunch);

 private:
  Result<void, std::string> launch(const std::string& display_version, const std::string& version,
                                   bool relaunch);

  SplashSystem system_;
  std::atomic<bool> begun_{false};
};

SplashLauncher& process_splash_launcher();

// What the waiter reads: the clock, the process table and the installed bundle.
class WaiterSystem {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~WaiterSystem() = default;
  virtual Clock::time_point now() = 0;
  virtual void sleep(Clock::duration duration) = 0;
  virtual bool alive(pid_t pid) = 0;
  // The installed bundle's CFBundleVersion; none when unreadable or not a text.
  virtual std::optional<std::string> installed_build(const std::filesystem::path& app) = 0;
  // Whether a process named "qv-autoupdate" runs.
  virtual bool installer_running() = 0;
  // Whether a process other than `old_pid` runs an executable inside <app>/Contents/MacOS.
  virtual bool new_version_running(const std::filesystem::path& app, pid_t old_pid) = 0;
};

// The system's: /proc (names from "comm", paths from "exe"), kill(pid, 0), real sleeps.
std::unique_ptr<WaiterSystem> system_waiter();

enum class WaitOutcome { installed_and_opened, installed, installer_ended, timed_out, not_opened };

// Follows the installation for `start` (the waiter thread's work), logging as it goes. Ends
// at least 4 s after it began; the caller then forgets the copies and quits the splash.
WaitOutcome wait_for_install(const SplashStart& start, WaiterSystem& system);

}  // namespace qv::desktop_shell
