#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "qv/base/result.hpp"
#include "qv/local_service/browser_exits.hpp"

namespace qv::local_service {

// One origin of OriginOptions: HTTP/1.1 (over TLS when asked), one answer per connection, on a
// thread of its own.
class OriginServer {
 public:
  virtual ~OriginServer() = default;
  // `certificate_pem` and `key_pem` are used when the origin speaks TLS.
  static Result<std::unique_ptr<OriginServer>, std::string> start(OriginOptions options,
                                                                  std::string certificate_pem,
                                                                  std::string key_pem);
  virtual std::uint16_t port() const = 0;
};

// Largest body "/large?bytes=N" answers; it is sent from one fixed buffer, never held.
inline constexpr std::uint64_t kMaxLargeBody = std::uint64_t{16} << 30;

// N of a "/large?bytes=N" target (at most kMaxLargeBody); none for other targets.
std::optional<std::uint64_t> large_body_size(const std::string& target);

// The body an origin answers, other than a large one, for a client at `peer`.
std::string origin_answer(const OriginOptions& options, const std::string& peer);

}  // namespace qv::local_service
