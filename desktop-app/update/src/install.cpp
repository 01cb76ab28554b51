/*
 * Carries an install request across a process boundary as command-line arguments, waits for the
 * app to exit and swaps the new bundle in. Writing and reading the arguments must agree on the
 * option names. The install checks the archive, unpacks it into a staging folder beside the app,
 * checks the unpacked bundle and only then exchanges the two, so a failure before the exchange
 * leaves the installed app as it was.
 */
#include "qv/update/install.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <thread>

namespace qv::update {
namespace {

namespace fs = std::filesystem;

template <class Number>
std::optional<Number> number(const std::string& text) {
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be the number: "12x" stops at the x and is refused, as are empty and
  // out-of-range texts.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A fresh folder beside the app, on its file system.
Result<fs::path, std::string> make_staging(const fs::path& app) {
  std::string pattern = (app.parent_path() / ("." + app.filename().string() + ".update-XXXXXX"));
  // mkdtemp replaces the X's inside pattern itself, so pattern names the created folder
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr)
    return unexpected("making a staging folder beside " + app.string() + ": " + ::strerror(errno));
  return fs::path(pattern);
}

}  // namespace

std::vector<std::string> installer_arguments(const InstallRequest& request) {
  std::vector<std::string> arguments{
      "--archive",    request.archive.string(),
      "--length",     std::to_string(request.expected_archive.length),
      "--sha256",     request.expected_archive.sha256,
      "--signature",  request.expected_archive.signature,
      "--app",        request.app.string(),
      "--identifier", request.expected_bundle.identifier,
      "--build",      request.expected_bundle.build,
      "--pid",        std::to_string(request.pid)};
  if (request.relaunch) arguments.emplace_back("--relaunch");
  return arguments;
}

// Rebuilds the request from option and value pairs in any order, with --relaunch as the one flag
// without a value. Unknown options that have a value are accepted and ignored.
std::optional<InstallRequest> read_installer_arguments(std::span<const std::string> arguments) {
  std::map<std::string, std::string, std::less<>> values;
  InstallRequest request;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == "--relaunch") {
      request.relaunch = true;
    } else if (arguments[i].starts_with("--") && i + 1 < arguments.size()) {
      // emplace keeps the first value when an option is repeated.
      values.emplace(arguments[i], arguments[i + 1]);
      ++i;
    } else {
      return std::nullopt;
    }
  }
  for (const char* key : {"--archive", "--length", "--sha256", "--signature", "--app",
                          "--identifier", "--build", "--pid"}) {
    if (!values.contains(key)) return std::nullopt;
  }
  auto length = number<std::uint64_t>(values["--length"]);
  auto pid = number<pid_t>(values["--pid"]);
  // kill() takes zero and negative numbers as process groups, so only a positive pid may reach
  // wait_for_exit.
  if (!length || !pid || *pid <= 0) return std::nullopt;
  request.archive = values["--archive"];
  request.expected_archive = {*length, values["--sha256"], values["--signature"]};
  request.app = values["--app"];
  request.expected_bundle = {
      .identifier = values["--identifier"], .build = values["--build"], .short_version = {}};
  request.pid = *pid;
  if (!request.archive.is_absolute() || !request.app.is_absolute() ||
      request.app.extension() != ".app")
    return std::nullopt;
  return request;
}

bool wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto began = std::chrono::steady_clock::now();
  // Signal 0 sends nothing and only tests that the process exists. EPERM means it exists but
  // belongs to another user, so the wait goes on.
  while (::kill(pid, 0) == 0 || errno == EPERM) {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - began);
    if (waited >= limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

Result<void, std::string> install_update(const InstallRequest& request,
                                         std::span<const std::uint8_t> public_key) {
  auto checked = check_archive(request.archive, request.expected_archive, public_key);
  if (!checked) return unexpected(checked.error());
  auto staging = make_staging(request.app);
  if (!staging) return unexpected(staging.error());
  const auto name = request.app.filename().string();
  const auto fresh = *staging / name;
  // The steps sit in a lambda so that each early return still passes through the removal of the
  // staging folder.
  auto result = [&]() -> Result<void, std::string> {
    auto unpacked = unpack_bundle(request.archive, *staging, name);
    if (!unpacked) return unexpected(unpacked.error());
    auto bundle = check_bundle(fresh, request.expected_bundle);
    if (!bundle) return unexpected(bundle.error());
    // The exchange is atomic and needs both paths to exist on one file system, so the app's path
    // is never empty. Afterwards the staging folder holds the old bundle, which the removal below
    // deletes.
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, request.app.c_str(), RENAME_EXCHANGE) != 0)
      return unexpected("swapping in the new bundle: " + std::string(::strerror(errno)));
    return {};
  }();
  std::error_code ignored;
  fs::remove_all(*staging, ignored);
  return result;
}

fs::path bundle_executable(const fs::path& app) {
  return app / "Contents" / "MacOS" / "desktop-app";
}

}  // namespace qv::update
