/*
 * Keeps one configuration on disk with a copy of it in memory. Opening prepares the folder and
 * reads the file once; from then on loading answers from the copy and does not look at the disk
 * again. Saving and removing change the disk first and the copy only once that has worked, so a
 * failed call leaves the copy as it was.
 */
#include "configuration_store.hpp"

#include <errno.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bounded_json.hpp"
#include "qv/base/log.hpp"
#include "qv/base/private_folder.hpp"

namespace qv::netext {
namespace {

constexpr std::string_view kStoreLog = "qv_netext::service";

std::string system_text(std::string_view what, const std::filesystem::path& path) {
  return fmt::format("{} {}: {}", what, path.string(), ::strerror(errno));
}

// A missing file is a success with no configuration; a file that is there but cannot be read, is
// too long or does not parse is an error.
Result<std::optional<TunnelConfiguration>, std::string> read_file(
    const std::filesystem::path& file) {
  auto opened = base::open_private_file(file);
  if (!opened) return unexpected(std::move(opened.error()));
  if (!*opened) return std::nullopt;
  const int fd = **opened;
  // Read one byte past the bound to tell a file that is too long.
  std::string text;
  char chunk[8192];
  ssize_t n = 0;
  // The bound is 262144 bytes. A file of exactly that size ends the loop with a read of 0 and is
  // accepted; with one byte more, `text` passes the bound, the loop stops and the file is refused
  // below.
  while (text.size() <= ConfigurationStore::kMaxBytes &&
         (n = ::read(fd, chunk, sizeof(chunk))) > 0) {
    text.append(chunk, static_cast<std::size_t>(n));
  }
  const bool failed = n < 0;
  ::close(fd);
  if (failed) return unexpected(system_text("reading", file));
  if (text.size() > ConfigurationStore::kMaxBytes) {
    return unexpected(fmt::format("the stored VPN configuration {} is too large", file.string()));
  }
  const auto broken = [&file](std::string_view why) {
    return unexpected(
        fmt::format("the stored VPN configuration {} is broken: {}", file.string(), why));
  };
  auto json = parse_bounded_json(text);
  if (!json && json.error() == kNotJson) {
    return unexpected(fmt::format("the stored VPN configuration {} is not JSON", file.string()));
  }
  if (!json) return broken(json.error());
  auto configuration = configuration_from_json(*json);
  if (!configuration) return broken(configuration.error());
  return std::move(*configuration);
}

// A write may take only part of the data: if 4096 of 10000 bytes are taken, the next round offers
// the remaining 5904. An interrupted write is repeated with nothing dropped.
Result<void, std::string> write_fully(int fd, std::string_view data,
                                      const std::filesystem::path& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(system_text("writing", path));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes `text` to "<file>.tmp" (0600), flushes it to disk and renames it over `file`.
Result<void, std::string> replace_file(const std::filesystem::path& file, std::string_view text) {
  std::filesystem::path temporary = file;
  temporary += ".tmp";
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return unexpected(system_text("creating", temporary));
  auto written = write_fully(fd, text, temporary);
  // The mode given to `open` counts only when the file is created and is cut by the umask, so a
  // leftover temporary file gets its mode here.
  if (written && ::fchmod(fd, 0600) != 0)
    written = unexpected(system_text("protecting", temporary));
  // The content must reach the disk before the rename; otherwise a crash could leave the final
  // name on an incomplete file.
  if (written && ::fsync(fd) != 0) written = unexpected(system_text("flushing", temporary));
  ::close(fd);
  if (written && ::rename(temporary.c_str(), file.c_str()) != 0) {
    written = unexpected(system_text("replacing", file));
  }
  if (!written) {
    ::unlink(temporary.c_str());
    return written;
  }
  // The rename itself reaches the disk with the folder.
  const int folder = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new file is already in place here, so a folder that cannot be opened does not fail the
  // save.
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return written;
}

}  // namespace

Result<ConfigurationStore, std::string> ConfigurationStore::open(
    const std::filesystem::path& state_dir, const char* file_name) {
  auto folder = base::prepare_private_folder(state_dir);
  if (!folder) return unexpected(std::move(folder.error()));
  ConfigurationStore store(state_dir / file_name);
  // A read error stays in `state_` for `load` to report, until a successful `save` or `remove`
  // replaces it.
  store.state_ = read_file(store.file_);
  if (!store.state_) base::log::error(kStoreLog, "{}", store.state_.error());
  return store;
}

Result<std::optional<TunnelConfiguration>, std::string> ConfigurationStore::load() const {
  return state_;
}

Result<void, std::string> ConfigurationStore::save(const TunnelConfiguration& configuration) {
  // Compact, so that the file grows with what was sent and not with its depth.
  auto text = configuration_to_json(configuration)
                  .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
              "\n";
  // The size includes the final newline and has the same bound as reading, checked before the disk
  // is touched, so an earlier configuration survives a refusal.
  if (text.size() > kMaxBytes) {
    return unexpected(fmt::format("the VPN configuration is too large: {} bytes, at most {}",
                                  text.size(), kMaxBytes));
  }
  auto written = replace_file(file_, text);
  if (!written) return written;
  state_ = configuration;
  return {};
}

Result<void, std::string> ConfigurationStore::remove() {
  // A file that is already gone counts as removed. A broken one can be removed too, which clears
  // its kept error.
  if (::unlink(file_.c_str()) != 0 && errno != ENOENT) {
    return unexpected(system_text("removing", file_));
  }
  state_ = std::nullopt;
  return {};
}

}  // namespace qv::netext
