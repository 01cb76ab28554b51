#include "resolver_file.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qv::netext::network {
namespace {

std::string system_error(std::string_view doing, const std::filesystem::path& path) {
  return fmt::format("{} {}: {}", doing, path.string(), std::strerror(errno));
}

// The file's text, or none when it does not exist.
Result<std::optional<std::string>, std::string> read_text(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return qv::unexpected(system_error("reading", path));
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto error = system_error("reading", path);
      ::close(fd);
      return qv::unexpected(std::move(error));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>{std::move(text)};
}

// Overwrites the file's content in place (creating it when missing).
Result<void, std::string> write_text(const std::filesystem::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return qv::unexpected(system_error("writing", path));
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto error = system_error("writing", path);
      ::close(fd);
      return qv::unexpected(std::move(error));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::ftruncate(fd, static_cast<off_t>(text.size())) != 0) {
    auto error = system_error("writing", path);
    ::close(fd);
    return qv::unexpected(std::move(error));
  }
  ::close(fd);
  return {};
}

}  // namespace

std::string resolver_text(const std::vector<std::string>& servers) {
  std::string text =
      "# Quorvel VPN: the tunnel's DNS servers; the previous file returns when it ends\n";
  for (const auto& server : servers) text += fmt::format("nameserver {}\n", server);
  return text;
}

Result<void, std::string> ResolverFile::use(const std::vector<std::string>& servers) {
  if (path_.empty()) return {};
  if (!original_) {
    auto original = read_text(path_);
    if (!original) return qv::unexpected(std::move(original.error()));
    original_ = std::move(*original);
  }
  return write_text(path_, resolver_text(servers));
}

Result<void, std::string> ResolverFile::restore() {
  if (path_.empty() || !original_) return {};
  Result<void, std::string> restored;
  if (*original_) {
    restored = write_text(path_, **original_);
  } else if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    restored = qv::unexpected(system_error("removing", path_));
  }
  if (restored) original_.reset();
  return restored;
}

}  // namespace qv::netext::network
