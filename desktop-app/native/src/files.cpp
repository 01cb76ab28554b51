/*
 * Finds the user's configuration folder, reads files whole and replaces them with synced writes. A
 * failed read becomes an empty optional, while a failed write returns a text for the user or log.
 * Writing makes the parent folders first, since the temporary file is created beside the target.
 */
#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "qv/base/replace_file.hpp"

namespace qv::desktop_native {
namespace {

namespace fs = std::filesystem;

std::string failure(std::string_view step, const fs::path& path, int error) {
  return std::string(step) + " " + path.string() + ": " + std::strerror(error);
}

Result<void, std::string> make_folders(const fs::path& folder) {
  fs::path made;
  for (const auto& part : folder) {
    made /= part;
    // The path grows part by part, as "/", "/home", "/home/u". EEXIST lets parts that are already
    // there pass, and they keep their mode.
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
      return unexpected(failure("making", made, errno));
    }
  }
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
  // An empty file sets failbit on `bytes`, not badbit on `in`, so it gives an empty string rather
  // than none.
  if (in.bad()) return std::nullopt;
  return std::move(bytes).str();
}

Result<void, std::string> write_file_atomically(const fs::path& file, std::string_view bytes,
                                                mode_t mode) {
  if (auto made = make_folders(file.parent_path()); !made) return made;
  auto written = base::replace_file(file, bytes, {.mode = mode, .sync = true});
  if (!written) return unexpected(written.error().text());
  return {};
}

}  // namespace qv::desktop_native
