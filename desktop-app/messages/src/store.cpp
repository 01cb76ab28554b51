/*
 * Keeps the message state in a JSON file: reads it at start, falls back to the 1.0.x configuration
 * when the file does not exist, and saves through a temporary file and a rename. load ties this
 * together: read gives the state and, if the file could not be read, its path; both go into the
 * new Messages, and the schedule is spawned on it before it is returned. A failed save is logged
 * and not reported to the caller.
 */
#include "qv/messages/store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "qv/base/log.hpp"
#include "qv/base/unique_fd.hpp"
#include "qv/desktop_native/native.hpp"
#include "qv/messages/check_in.hpp"

namespace qv::messages::store {
namespace {

constexpr std::string_view kLog = "qv_app_lib::messages::store";

// replace_extension drops the last extension and adds the dot itself, so messages.json with
// "json.tmp" becomes messages.json.tmp in the same folder.
std::filesystem::path beside(const std::filesystem::path& path, std::string_view extension) {
  auto other = path;
  other.replace_extension(extension);
  return other;
}

// The whole file; the system's error otherwise.
Result<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return unexpected(std::error_code(errno, std::system_category()));
  std::string bytes;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(std::error_code(errno, std::system_category()));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

Result<void, std::error_code> write_file(const std::filesystem::path& path,
                                         std::string_view bytes) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return unexpected(std::error_code(errno, std::system_category()));
  while (!bytes.empty()) {
    // write may take fewer bytes than offered; the loop drops what was taken and offers the rest.
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(std::error_code(errno, std::system_category()));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // close can report an error of an earlier write, so its result counts. release gives the
  // descriptor up first, or the destructor would close it a second time.
  if (::close(fd.release()) != 0) return unexpected(std::error_code(errno, std::system_category()));
  return {};
}

}  // namespace

// Gives nothing when the folder, the file, the "appMessages" key or a valid state under it is
// absent; the caller then starts with an empty state.
std::optional<State> carry_over_1_0() {
  const char* folder = std::getenv("APPDATA");
  if (folder == nullptr) return std::nullopt;
  auto bytes = read_file(std::filesystem::path(folder) / "quorvel-vpn" / "config.json");
  if (!bytes) return std::nullopt;
  auto top = json::parse(*bytes);
  if (!top || top->kind() != json::Value::Kind::Object) return std::nullopt;
  const json::Value* old = nullptr;
  for (const auto& [key, value] : top->as_object()) {
    if (key == "appMessages") {
      old = &value;
      break;
    }
  }
  if (old == nullptr) return std::nullopt;
  auto state = read_state(*old);
  if (!state) return std::nullopt;
  // What the old version had fetched and when it checked in are dropped, so the state looks like
  // one that has not checked in yet. Other fields stay as read.
  state->cached.clear();
  state->last_check_in_at = 0;
  state->last_sent_locale.reset();
  base::log::info(kLog, "message state carried over from 1.0.x");
  return std::move(*state);
}

Found read(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) {
    // Only a missing file leads to the 1.0.x state. Any other error means a file may well be
    // there, so its path is returned as unread along with an empty state.
    if (bytes.error() == std::errc::no_such_file_or_directory) {
      return {carry_over_1_0().value_or(State{}), std::nullopt};
    }
    base::log::warn(kLog, "reading {}: {}", path.string(), bytes.error().message());
    return {State{}, path};
  }
  auto state = read_state(*bytes);
  if (state) return {std::move(*state), std::nullopt};
  base::log::warn(kLog, "{} is not valid ({}); starting over", path.string(), state.error());
  std::error_code ignored;
  // The invalid file is moved aside, not deleted, and replaces an earlier .corrupt one. A failed
  // rename is ignored because the result is an empty state either way.
  std::filesystem::rename(path, beside(path, "json.corrupt"), ignored);
  return {State{}, std::nullopt};
}

void save(const std::filesystem::path& path, const State& state) {
  const auto fail = [&path](const std::string& error) {
    base::log::warn(kLog, "saving {}: {}", path.string(), error);
  };
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return fail(error.message());
  const auto temporary = beside(path, "json.tmp");
  if (auto written = write_file(temporary, write_state(state)); !written) {
    return fail(fmt::format("{}: {}", temporary.string(), written.error().message()));
  }
  // The rename comes only after the whole text is written and closed. Both names are in one
  // folder, so a reader finds either the old file or the new one, and a failed write leaves the
  // old one as it was.
  std::filesystem::rename(temporary, path, error);
  if (error) fail(error.message());
}

Installation describe_installation() {
  Installation installation;
  const auto os = desktop_native::os_version();
  installation.os_version = fmt::format("macOS {}.{}.{}", os.major, os.minor, os.patch);
  installation.version_code = version_code_of(desktop_native::bundle_version());
  return installation;
}

std::shared_ptr<Messages> load(Services services, const std::filesystem::path& folder,
                               api::WebsiteClient api, Installation installation) {
  const auto path = folder / kFileName;
  auto found = read(path);
  auto messages =
      std::make_shared<Messages>(std::move(services), path, std::move(api), std::move(installation),
                                 std::move(found.state), found.unread);
  messages->services().spawn(run_schedule(messages));
  return messages;
}

}  // namespace qv::messages::store
