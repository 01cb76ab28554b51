/*
 * Connects to a Unix stream socket and moves whole lines over it with blocking calls. The caller
 * owns the descriptor from a successful connect and passes the same buffer to every read on it,
 * since that buffer may already hold the start of later lines.
 */
#include "line_socket.hpp"

#include <errno.h>
#include <fmt/core.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace qv::netext::wire {
namespace {

std::string system_text(std::string_view what) {
  return fmt::format("{}: {}", what, ::strerror(errno));
}

}  // namespace

Result<int, std::string> connect_unix(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The equal case is refused too, because the copy below includes the terminating zero.
  if (text.size() >= sizeof(address.sun_path)) {
    return unexpected(fmt::format("the socket path is too long: {}", text));
  }
  ::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return unexpected(system_text("socket"));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    // The text is made before closing, which could change `errno`.
    auto error = system_text(fmt::format("connecting to {}", text));
    ::close(fd);
    return unexpected(std::move(error));
  }
  return fd;
}

Result<void, std::string> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // With MSG_NOSIGNAL, a peer that has gone gives an error here instead of a SIGPIPE that could
    // end the process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(system_text("writing to the VPN service"));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string, std::string> read_line(int fd, std::string& buffered) {
  for (;;) {
    // The buffer is searched before receiving: if "a\nb" came in one piece, "a" is returned and
    // "b" waits for the next call.
    if (auto end = buffered.find('\n'); end != std::string::npos) {
      std::string line = buffered.substr(0, end);
      buffered.erase(0, end + 1);
      return line;
    }
    if (buffered.size() >= kMaxLine) return unexpected(std::string("the answer is too long"));
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(system_text("reading from the VPN service"));
    }
    if (n == 0) return unexpected(std::string("the VPN service closed the connection"));
    buffered.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace qv::netext::wire
