/*
 * Makes a fresh temporary folder and writes whole files with a given mode, turning system failures
 * into messages that name the path.
 */
#include "state_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace qv::local_service {
namespace {

std::string system_error_text(const std::string& what, const std::filesystem::path& path) {
  return what + " " + path.string() + ": " + std::strerror(errno);
}

}  // namespace

Result<std::filesystem::path, std::string> make_temp_state_dir() {
  std::error_code error;
  const auto base = std::filesystem::temp_directory_path(error);
  if (error) return unexpected("no temporary folder: " + error.message());
  std::string pattern = (base / "qv-local-service-XXXXXX").string();
  // mkdtemp replaces the six X's in place, so it needs a writable string, and afterwards the
  // pattern holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return unexpected(system_error_text("cannot make", pattern));
  }
  return std::filesystem::path(pattern);
}

Result<void, std::string> write_state_file(const std::filesystem::path& path,
                                           const std::string& text, unsigned mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return unexpected(system_error_text("cannot open", path));
  // The mode passed to open applies only to a new file and is reduced by the umask. Setting it
  // here, before any text is written, covers existing files too.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    // The message is built before closing, since close may overwrite errno.
    const std::string failure = system_error_text("cannot set the mode of", path);
    ::close(fd);
    return unexpected(failure);
  }
  std::size_t written = 0;
  while (written < text.size()) {
    // A write may take only part: if 4 of 10 bytes go out, the next round sends 6 from offset 4.
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string failure = system_error_text("cannot write", path);
      ::close(fd);
      return unexpected(failure);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return unexpected(system_error_text("cannot close", path));
  return {};
}

}  // namespace qv::local_service
