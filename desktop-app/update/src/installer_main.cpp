// qv-autoupdate: installs a checked update once the app has quit, then reopens the app when
// asked. Started by the update framework from its copy in the update folder. When this user
// may not write beside the bundle it runs itself again through pkexec; as root it checks the
// archive again with the compiled-in release key before it swaps anything.

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "qv/update/install.hpp"
#include "qv/update/spawn.hpp"

#ifndef QV_UPDATE_PUBLIC_KEY
#define QV_UPDATE_PUBLIC_KEY ""
#endif

namespace {

namespace fs = std::filesystem;
using namespace qv::update;

// The app was asked to quit when the user chose to install now; an installation at quit waits
// for as long as the app runs.
constexpr auto kAppExitLimit = std::chrono::minutes(5);
constexpr auto kUntilQuit = std::chrono::milliseconds::max();
constexpr const char* kPkexec = "/usr/bin/pkexec";

void report(const std::string& text) {
  std::fprintf(stderr, "qv-autoupdate: %s\n", text.c_str());
  ::syslog(LOG_WARNING, "qv-autoupdate: %s", text.c_str());
}

bool may_write_beside(const fs::path& app) {
  return ::access(app.parent_path().c_str(), W_OK) == 0;
}

int run_elevated(char** argv, int argc) {
  std::vector<std::string> arguments{kPkexec, fs::read_symlink("/proc/self/exe").string()};
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  auto ran = run_and_wait(kPkexec, arguments);
  if (!ran) {
    report("the administrator's installation " + ran.error());
    return 1;
  }
  return 0;
}

// The update folder holds the archive and this program's copy; nothing of it is needed now.
void forget_update_folder(const fs::path& archive) {
  std::error_code ignored;
  fs::remove_all(archive.parent_path(), ignored);
}

}  // namespace

int main(int argc, char** argv) {
  ::openlog("qv-autoupdate", LOG_PID, LOG_USER);
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  auto request = read_installer_arguments(arguments);
  if (!request) {
    report(
        "usage: qv-autoupdate --archive A --length N --sha256 H --signature S --app B "
        "--identifier I --build N --pid P [--relaunch]");
    return 2;
  }
  auto key = read_public_key(QV_UPDATE_PUBLIC_KEY);
  if (!key) {
    report(key.error());
    return 1;
  }
  if (!wait_for_exit(request->pid, request->relaunch ? kAppExitLimit : kUntilQuit)) {
    report("the app did not quit; nothing installed");
    return 1;
  }
  if (::geteuid() != 0 && !may_write_beside(request->app)) {
    if (run_elevated(argv, argc) != 0) return 1;
  } else {
    auto installed = install_update(*request, *key);
    if (!installed) {
      report(request->expected_bundle.build + " not installed: " + installed.error());
      return 1;
    }
  }
  // Under pkexec the user's own run, which waits for this one, cleans up and reopens.
  if (::getenv("PKEXEC_UID") != nullptr) return 0;
  forget_update_folder(request->archive);
  if (request->relaunch) {
    const auto executable = bundle_executable(request->app);
    auto started = spawn_detached(executable, {executable.string()});
    if (!started) report("reopening the app: " + started.error());
  }
  return 0;
}
