#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "qv/base/variant_error.hpp"
#include "qv/ipc/codec.hpp"

namespace qv::ipc {

// The alternatives of `Error`.
struct ErrorVariants {
  // "socket I/O: {}"
  struct Io {
    std::error_code error;
    friend bool operator==(const Io&, const Io&) = default;
  };
  // "malformed message: {}", with the JSON reader's or writer's failure text.
  struct Json {
    std::string failure;
    friend bool operator==(const Json&, const Json&) = default;
  };
  // "message too long or not UTF-8: {}"
  struct Frame {
    CodecError failure;
    friend bool operator==(const Frame&, const Frame&) = default;
  };
  // "the other end of the socket runs as user {}, not as this app"
  struct UntrustedPeer {
    std::uint32_t uid = 0;
    friend bool operator==(const UntrustedPeer&, const UntrustedPeer&) = default;
  };
  // "another service already listens on {}"
  struct SocketInUse {
    std::string path;
    friend bool operator==(const SocketInUse&, const SocketInUse&) = default;
  };
  // "{} exists and is not a socket"
  struct NotASocket {
    std::string path;
    friend bool operator==(const NotASocket&, const NotASocket&) = default;
  };
  // "the service {} speaks protocol {}, this app {}": the service's version text, its
  // protocol number, then this library's.
  struct ProtocolMismatch {
    std::uint32_t service = 0;
    std::string service_version;
    friend bool operator==(const ProtocolMismatch&, const ProtocolMismatch&) = default;
  };
  // "the service refused: {}"
  struct Service {
    std::string message;
    friend bool operator==(const Service&, const Service&) = default;
  };
  // "unexpected response: {}"
  struct UnexpectedResponse {
    std::string received;
    friend bool operator==(const UnexpectedResponse&, const UnexpectedResponse&) = default;
  };
  // "the service closed the connection"
  struct Closed {
    friend bool operator==(const Closed&, const Closed&) = default;
  };
  // "the service is not running (no socket at {})"
  struct ServiceNotRunning {
    std::string path;
    friend bool operator==(const ServiceNotRunning&, const ServiceNotRunning&) = default;
  };
  // "the service did not answer within {}", the duration as 15s, 1.5s or 500ms.
  struct Timeout {
    std::chrono::milliseconds after{0};
    friend bool operator==(const Timeout&, const Timeout&) = default;
  };

  using Variant =
      std::variant<Io, Json, Frame, UntrustedPeer, SocketInUse, NotASocket, ProtocolMismatch,
                   Service, UnexpectedResponse, Closed, ServiceNotRunning, Timeout>;
};

// The failures of the local-socket transport and of a client of the service. `text()` is
// the display form; the variant names serve diagnostics only.
class Error : public base::VariantError<ErrorVariants> {
 public:
  // Made from any of its variants.
  using VariantError::VariantError;
  // A framing failure is a Frame.
  Error(CodecError failure) : VariantError(Frame{std::move(failure)}) {}

  // An Io with the calling thread's errno.
  static Error last_io_error();

  std::string text() const;
};

}  // namespace qv::ipc
