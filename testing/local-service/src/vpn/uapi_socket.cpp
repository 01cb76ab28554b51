/*
 * Carries one configuration request to wireguard-go over a Unix stream socket and collects the
 * reply. Each exchange opens its own connection, writes the request in full, then reads until
 * uapi_answer_complete sees the closing empty line, so no state outlives a call. Failures come
 * back as text that names the socket path.
 */
#include "uapi_socket.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qv/base/unique_fd.hpp"
#include "uapi_text.hpp"

namespace qv::local_service {
namespace {

constexpr timeval kAnswerTimeout{5, 0};

std::string failure(const std::string& what, const std::filesystem::path& socket) {
  return what + " " + socket.string() + ": " + std::strerror(errno);
}

}  // namespace

std::filesystem::path uapi_socket_path(const std::string& interface) {
  return std::filesystem::path("/var/run/wireguard") / (interface + ".sock");
}

Result<std::string, std::string> uapi_exchange(const std::filesystem::path& socket,
                                               std::string_view request) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must be shorter than sun_path, because the copy below leaves out the terminator and
  // relies on the zeroed struct for it.
  if (socket.native().size() >= sizeof address.sun_path) {
    return unexpected("socket path too long: " + socket.string());
  }
  std::memcpy(address.sun_path, socket.c_str(), socket.native().size());
  const base::UniqueFd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (connection.get() < 0) return unexpected(failure("cannot open a socket for", socket));
  ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &kAnswerTimeout, sizeof kAnswerTimeout);
  if (::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
      0) {
    return unexpected(failure("cannot connect to", socket));
  }
  while (!request.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error here instead of a SIGPIPE. A partial send is
    // normal; the loop sends the rest.
    const ssize_t n = ::send(connection.get(), request.data(), request.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return unexpected(failure("cannot write to", socket));
    request.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string answer;
  char buffer[4096];
  while (!uapi_answer_complete(answer)) {
    const ssize_t n = ::recv(connection.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // A timeout also ends up here. It limits each recv, not the whole answer.
    if (n < 0) return unexpected(failure("no answer from", socket));
    if (n == 0) return unexpected("an incomplete answer from " + socket.string());
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  return answer;
}

}  // namespace qv::local_service
