#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "qv/base/unique_fd.hpp"

namespace qv::desk {
namespace {

namespace fs = std::filesystem;

std::string failure(std::string_view step, const fs::path& path, int error) {
  return std::string(step) + " " + path.string() + ": " + std::strerror(error);
}

Result<void, std::string> make_folders(const fs::path& folder) {
  fs::path made;
  for (const auto& part : folder) {
    made /= part;
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
      return unexpected(failure("making", made, errno));
    }
  }
  return {};
}

Result<void, std::string> write_all(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    const auto written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return unexpected(failure("writing", path, errno));
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::fsync(fd) != 0) return unexpected(failure("syncing", path, errno));
  return {};
}

}  // namespace

std::optional<fs::path> config_home() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/') {
    return fs::path(config);
  }
  if (const char* home = std::getenv("HOME"); home && home[0] != '\0') {
    return fs::path(home) / ".config";
  }
  return std::nullopt;
}

std::optional<std::string> read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(bytes).str();
}

Result<void, std::string> write_file_atomically(const fs::path& file, std::string_view bytes,
                                                mode_t mode) {
  if (auto made = make_folders(file.parent_path()); !made) return made;
  std::string temporary =
      (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
  base::UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd) return unexpected(failure("creating", temporary, errno));
  auto written = write_all(fd.get(), bytes, temporary);
  if (written && ::fchmod(fd.get(), mode) != 0) {
    written = unexpected(failure("setting the mode of", temporary, errno));
  }
  if (written && fd.close() != 0) written = unexpected(failure("closing", temporary, errno));
  if (written && ::rename(temporary.c_str(), file.c_str()) != 0) {
    written = unexpected(failure("renaming onto", file, errno));
  }
  if (!written) ::unlink(temporary.c_str());
  return written;
}

}  // namespace qv::desk
