/*
 * Turns each kind of Error into one line of English text and captures the error of a failed system
 * call. Error::text passes the stored alternative to a visitor with one overload per kind.
 */
#include "qv/ipc/error.hpp"

#include <cerrno>

#include "qv/base/duration_text.hpp"
#include "qv/ipc/protocol.hpp"

namespace qv::ipc {
namespace {

// std::visit needs a matching overload for every alternative, so a new kind of error without one
// here does not compile.
struct TextOf {
  std::string operator()(const Error::Io& e) const {
    return fmt::format("socket I/O: {}", e.error.message());
  }
  std::string operator()(const Error::Json& e) const {
    return fmt::format("malformed message: {}", e.failure);
  }
  std::string operator()(const Error::Frame& e) const {
    return fmt::format("message too long or not UTF-8: {}", e.failure.text());
  }
  std::string operator()(const Error::UntrustedPeer& e) const {
    return fmt::format("the other end of the socket runs as user {}, not as this app", e.uid);
  }
  std::string operator()(const Error::SocketInUse& e) const {
    return fmt::format("another service already listens on {}", e.path);
  }
  std::string operator()(const Error::NotASocket& e) const {
    return fmt::format("{} exists and is not a socket", e.path);
  }
  std::string operator()(const Error::ProtocolMismatch& e) const {
    // The first two values come from the service and the last is this library's own number: a
    // service "2.1" with protocol 15 gives "the service 2.1 speaks protocol 15, this app 16".
    return fmt::format("the service {} speaks protocol {}, this app {}", e.service_version,
                       e.service, kProtocol);
  }
  std::string operator()(const Error::Service& e) const {
    return fmt::format("the service refused: {}", e.message);
  }
  std::string operator()(const Error::UnexpectedResponse& e) const {
    return fmt::format("unexpected response: {}", e.received);
  }
  std::string operator()(const Error::Closed&) const { return "the service closed the connection"; }
  std::string operator()(const Error::ServiceNotRunning& e) const {
    return fmt::format("the service is not running (no socket at {})", e.path);
  }
  std::string operator()(const Error::Timeout& e) const {
    return fmt::format("the service did not answer within {}", base::duration_text(e.after));
  }
};

}  // namespace

// Call this directly after the failing call, since any library call in between may overwrite
// errno. It reads the value of the calling thread only.
Error Error::last_io_error() {
  return Io{std::error_code(errno, std::system_category())};
}

std::string Error::text() const {
  return std::visit(TextOf{}, variant());
}

}  // namespace qv::ipc
