/*
 * Lets a second process accompany an app update while the app itself is being replaced. In the old
 * app, SplashLauncher copies the bundle into a temporary folder and spawns the copy with the
 * arguments from splash_arguments. wait_for_install then polls until the bundle on disk has the
 * wanted build and, if a relaunch is expected, until the new version runs. Both sides reach the
 * operating system through SplashSystem and WaiterSystem, so neither flow depends on /proc or cp
 * directly.
 */
#include "qv/desktop_shell/update_splash.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "qv/base/log.hpp"
#include "qv/desktop_shell/language.hpp"
#include "qv/update/install.hpp"
#include "qv/update/spawn.hpp"
#include "qv/update/unpack.hpp"

namespace qv::desktop_shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr std::string_view kSplashLog = "qv_desktop";

constexpr auto kPoll = 250ms;
constexpr auto kOldAppLimit = 60s;
constexpr auto kInstallLimit = 300s;
constexpr auto kInstallerGoneLimit = 10s;
constexpr auto kNewVersionLimit = 30s;
constexpr auto kAfterNewVersion = 1500ms;
constexpr auto kShortestSplash = 4s;
constexpr std::size_t kMostProcesses = 4096;

// Up to 4096 process ids of /proc, each greater than zero.
std::vector<pid_t> process_ids() {
  std::vector<pid_t> pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (dirent* entry = ::readdir(proc)) {
    if (pids.size() >= kMostProcesses) break;
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Keeps names that are a number to the last character: "self" fails because no digits were
    // read, "12ab" because parsing stopped before the end.
    if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
    pids.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return pids;
}

// Compares whole path components, so "/a/MacOS2/x" is not inside "/a/MacOS", as a plain text
// prefix would suggest. The folder itself is not inside either, since the path needs at least one
// component more.
bool inside(const fs::path& path, const fs::path& folder) {
  auto [folder_end, path_at] =
      std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return folder_end == folder.end() && path_at != path.end();
}

class ProcWaiter final : public WaiterSystem {
 public:
  Clock::time_point now() override { return Clock::now(); }
  void sleep(Clock::duration duration) override { std::this_thread::sleep_for(duration); }
  // Signal 0 delivers nothing and just checks the target. EPERM means the process exists but
  // belongs to someone else. The test for a positive id comes first because kill treats zero and
  // negative values as process groups.
  bool alive(pid_t pid) override { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }
  std::optional<std::string> installed_build(const fs::path& app) override {
    auto info = update::read_bundle_info(app);
    if (!info) return std::nullopt;
    return info->build;
  }
  bool installer_running() override {
    for (pid_t pid : process_ids()) {
      // Linux cuts the comm name of an ordinary process to 15 characters, so kInstallerName has to
      // fit in that to be found. A process that ends during the scan simply fails to open and is
      // passed over.
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      if (std::getline(comm, name) && name == update::kInstallerName) return true;
    }
    return false;
  }
  bool new_version_running(const fs::path& app, pid_t old_pid) override {
    const auto folder = app / "Contents" / "MacOS";
    for (pid_t pid : process_ids()) {
      // The old process may still run from the same folder, so the path alone could not tell it
      // from the new version.
      if (pid == old_pid) continue;
      std::error_code error;
      auto executable = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
      // Links that cannot be read, such as those of other users' processes, are skipped and do not
      // end the search.
      if (!error && inside(executable, folder)) return true;
    }
    return false;
  }
};

Result<void, std::string> make_update_folder(const fs::path& folder) {
  forget_update_copies(folder);
  // mkdir fails if the folder still exists, so a launch never goes on with one that could not be
  // cleared. Mode 0700 keeps other users out of the copy.
  if (::mkdir(folder.c_str(), 0700) != 0)
    return unexpected("making " + folder.string() + ": " + std::strerror(errno));
  return {};
}

}  // namespace

// Goes up three levels: "/Apps/Q.app/Contents/MacOS/q" gives MacOS, then Contents, then
// "/Apps/Q.app". The result must be an existing folder ending in ".app".
Result<fs::path, std::string> app_bundle_of(const fs::path& executable) {
  const auto bundle = executable.parent_path().parent_path().parent_path();
  std::error_code error;
  if (bundle.extension() != ".app" || !fs::is_directory(bundle, error))
    return unexpected(std::string("not in an app bundle (a development build)"));
  return bundle;
}

// The program name is not included; launch puts it in front. Every option takes a value except
// "--relaunch", whose presence is the value.
std::vector<std::string> splash_arguments(const std::string& display_version,
                                          const std::string& version, const std::string& language,
                                          const fs::path& app, pid_t pid, bool relaunch) {
  std::vector<std::string> arguments{"--update-splash", "--version", display_version,    "--build",
                                     version,           "--lang",    language,           "--app",
                                     app.string(),      "--pid",     std::to_string(pid)};
  if (relaunch) arguments.emplace_back("--relaunch");
  return arguments;
}

void forget_update_copies(const fs::path& folder) {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

SplashSystem SplashSystem::of_this_process() {
  return {
      .executable = []() -> std::optional<fs::path> {
        std::error_code error;
        auto path = fs::read_symlink("/proc/self/exe", error);
        if (error) return std::nullopt;
        return path;
      },
      .temporary_folder = user_temporary_folder,
      .copy = [](const fs::path& from, const fs::path& to) -> Result<void, std::string> {
        // With -a, cp keeps modes, times and symbolic links. --reflink=auto shares the data blocks
        // where the file system can and makes an ordinary copy elsewhere.
        auto copied = update::run_and_wait(
            "/bin/cp", {"cp", "-a", "--reflink=auto", from.string(), to.string()});
        if (!copied) return unexpected("copying the app: " + copied.error());
        return {};
      },
      .spawn = update::spawn_detached,
      .language = current_language,
      .pid = ::getpid(),
  };
}

bool SplashLauncher::begin(const std::string& display_version, const std::string& version,
                           bool relaunch) {
  // The exchange lets one caller through even when two threads arrive together. The flag stays set
  // if the launch fails, so a launcher makes a single attempt; false means either a repeat or a
  // failure.
  if (begun_.exchange(true)) return false;
  auto launched = launch(display_version, version, relaunch);
  if (!launched) {
    base::log::warn(kSplashLog, "update to {} ({}): no splash: {}", display_version, version,
                    launched.error());
    return false;
  }
  base::log::info(kSplashLog, "update to {} ({}): splash started", display_version, version);
  return true;
}

Result<void, std::string> SplashLauncher::launch(const std::string& display_version,
                                                 const std::string& version, bool relaunch) {
  auto executable = system_.executable();
  if (!executable) return unexpected(std::string("not in an app bundle (a development build)"));
  auto bundle = app_bundle_of(*executable);
  if (!bundle) return unexpected(bundle.error());
  auto temporary = system_.temporary_folder();
  if (!temporary) return unexpected(temporary.error());
  const auto folder = *temporary / kUpdateFolder;
  auto made = make_update_folder(folder);
  if (!made) return unexpected(made.error());
  const auto copy = folder / bundle->filename();
  auto copied = system_.copy(*bundle, copy);
  if (!copied) return unexpected(copied.error());
  auto again = system_.executable();
  if (!again) return unexpected(std::string("not in an app bundle (a development build)"));
  const auto copy_executable = copy / "Contents" / "MacOS" / again->filename();
  auto language = system_.language();
  if (language.empty()) language = "en";
  // "--app" names the original bundle, not the copy, because that is where the new build will
  // appear. The id is that of the old app, whose exit the splash waits for first.
  auto arguments =
      splash_arguments(display_version, version, language, *bundle, system_.pid, relaunch);
  // The first argument is the program's own path, as exec expects.
  arguments.insert(arguments.begin(), copy_executable.string());
  auto started = system_.spawn(copy_executable, arguments);
  if (!started) return unexpected(started.error());
  return {};
}

// The one launcher of the process. Its begun flag is what keeps the different triggers in the
// updater code from starting two splashes.
SplashLauncher& process_splash_launcher() {
  static SplashLauncher launcher(SplashSystem::of_this_process());
  return launcher;
}

std::unique_ptr<WaiterSystem> system_waiter() {
  return std::make_unique<ProcWaiter>();
}

WaitOutcome wait_for_install(const SplashStart& start, WaiterSystem& system) {
  const auto began = system.now();
  // Measured from the very start, so the install limit includes the wait for the old app: if that
  // takes the full 60 seconds, 240 of the 300 remain.
  const auto elapsed = [&] { return system.now() - began; };
  while (system.alive(start.pid) && elapsed() < kOldAppLimit) system.sleep(kPoll);

  WaitOutcome outcome = WaitOutcome::timed_out;
  // The moment from which the installer has been missing without a break. If it is missing at 2s,
  // seen at 8s and missing from 9s on, the wait gives up after 19s, not 12s.
  std::optional<WaiterSystem::Clock::time_point> installer_gone_since;
  for (;;) {
    // Checked before the installer, so one that finished its work and exited counts as installed.
    // A bundle that cannot be read while it is being replaced has no build, matches nothing and is
    // polled again.
    if (system.installed_build(start.app) == start.build) {
      base::log::info(kSplashLog, "update splash: {} installed", start.version);
      outcome = WaitOutcome::installed;
      break;
    }
    if (system.installer_running()) {
      installer_gone_since.reset();
    } else {
      if (!installer_gone_since) installer_gone_since = system.now();
      if (system.now() - *installer_gone_since > kInstallerGoneLimit) {
        base::log::warn(kSplashLog, "update splash: the installer ended, {} not installed",
                        start.version);
        outcome = WaitOutcome::installer_ended;
        break;
      }
    }
    if (elapsed() > kInstallLimit) {
      base::log::warn(kSplashLog, "update splash: {} not installed within {}s", start.version,
                      std::chrono::duration_cast<std::chrono::seconds>(kInstallLimit).count());
      outcome = WaitOutcome::timed_out;
      break;
    }
    system.sleep(kPoll);
  }

  if (outcome == WaitOutcome::installed && start.relaunch) {
    const auto looking_since = system.now();
    // Assumed until the new version is seen, so running out of time needs no case of its own.
    outcome = WaitOutcome::not_opened;
    while (system.now() - looking_since <= kNewVersionLimit) {
      if (system.new_version_running(start.app, start.pid)) {
        // The splash stays a little longer once the process is found, since a running process does
        // not yet mean a visible window.
        system.sleep(kAfterNewVersion);
        outcome = WaitOutcome::installed_and_opened;
        break;
      }
      system.sleep(kPoll);
    }
    if (outcome == WaitOutcome::not_opened)
      base::log::warn(kSplashLog, "update splash: the new version did not open");
  }
  // Keeps the splash up for at least 4 seconds: an outcome after 1.5s sleeps another 2.5s. If the
  // limit passes between the two readings the duration is negative and sleep_for returns at once.
  if (elapsed() < kShortestSplash) system.sleep(kShortestSplash - elapsed());
  return outcome;
}

}  // namespace qv::desktop_shell
