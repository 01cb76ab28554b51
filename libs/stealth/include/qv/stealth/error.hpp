#pragma once

#include <string>
#include <variant>

namespace qv::stealth {

// The failure of the Tessline client: of a start (Certificates, Connect, Refused, Timeout,
// Local) or of a running session (Session). `text()` is what the user or the log sees; the
// inner texts are those of the system, the TLS library or the wire library.
class Error {
 public:
  struct Connect {  // "connecting to the Tessline server {}: {}"
    std::string server;
    std::string reason;
    friend bool operator==(const Connect&, const Connect&) = default;
  };
  struct Refused {  // "the Tessline server {} did not accept the connection"
    std::string server;
    friend bool operator==(const Refused&, const Refused&) = default;
  };
  struct Timeout {  // "timed out connecting to the Tessline server {}"
    std::string server;
    friend bool operator==(const Timeout&, const Timeout&) = default;
  };
  struct Local {  // "the local Tessline socket: {}"
    std::string text;
    friend bool operator==(const Local&, const Local&) = default;
  };
  struct Certificates {  // "the certificate settings are invalid: {}"
    std::string text;
    friend bool operator==(const Certificates&, const Certificates&) = default;
  };
  struct Session {  // "the Tessline connection: {}"
    std::string text;
    friend bool operator==(const Session&, const Session&) = default;
  };

  using Value = std::variant<Connect, Refused, Timeout, Local, Certificates, Session>;

  template <class V>
  requires std::is_constructible_v<Value, V&&> Error(V&& value)
      : value_(std::forward<V>(value)) {}  // NOLINT: implicit from a variant

  const Value& value() const { return value_; }
  template <class V>
  const V* as() const {
    return std::get_if<V>(&value_);
  }

  std::string text() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Value value_;
};

}  // namespace qv::stealth
