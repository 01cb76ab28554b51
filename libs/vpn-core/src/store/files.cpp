/*
 * Reads, replaces and removes whole files for the store, passing system failures on as the
 * system's own error texts. A missing file is a normal case: reading gives an empty optional and
 * removing succeeds.
 */
#include "store/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "qv/base/replace_file.hpp"
#include "qv/base/unique_fd.hpp"
#include "qv/base/utf8.hpp"

namespace qv::vpn_core::store_files {
namespace {

std::string system_text(int error) {
  return std::system_category().message(error);
}

}  // namespace

Result<std::optional<std::string>, std::string> read_text(const std::filesystem::path& path) {
  base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    return unexpected(system_text(errno));
  }
  std::string text;
  std::array<char, 4096> chunk;
  for (;;) {
    const ssize_t got = ::read(file.get(), chunk.data(), chunk.size());
    if (got < 0) {
      // A signal interrupted the read before it delivered anything, so the same read is tried
      // again.
      if (errno == EINTR) continue;
      return unexpected(system_text(errno));
    }
    if (got == 0) break;
    // Only the first `got` bytes belong to this read; the rest of the chunk may hold older data.
    text.append(chunk.data(), static_cast<std::size_t>(got));
  }
  // Checked over the whole text, since a multi-byte character can straddle two chunks.
  if (!base::is_utf8(text)) return unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

Result<void, std::string> replace_text(const std::filesystem::path& path, std::string_view text) {
  // Root-only: settings, state and history are nobody else's to read.
  auto replaced = base::replace_file(path, text, {.mode = 0600, .sync = false});
  if (!replaced) return unexpected(system_text(replaced.error().error));
  return {};
}

Result<void, std::string> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return unexpected(system_text(errno));
  return {};
}

}  // namespace qv::vpn_core::store_files
