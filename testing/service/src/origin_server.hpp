#pragma once

#include <memory>
#include <string>

#include "qv/base/result.hpp"
#include "qv/testing/browser_exits.hpp"

namespace qv::testing {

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

// The body an origin answers to `target` (path and query) for a client at `peer`.
std::string origin_answer(const OriginOptions& options, const std::string& target,
                          const std::string& peer);

}  // namespace qv::testing
