#pragma once

#include <string>
#include <vector>

#include "qv/base/result.hpp"

namespace qv::api {

// Resolves host names for the HTTP clients in place of their own name lookup.
//
// `resolve` blocks its caller and is called from several threads at once. It gives the
// host's IP addresses in the order to try, each in numeric text form ("192.0.2.1",
// "2001:db8::1", IPv6 without brackets), or a text saying why the name did not resolve.
// Ports are not its business: the client connects to the port of the URL.
//
// A client that stops waiting for an answer (its connect time-out, a cancelled request)
// leaves the call running on its own thread; the hook is held by shared ownership, so it
// outlives every call in flight.
class ResolveHook {
 public:
  virtual ~ResolveHook() = default;
  virtual Result<std::vector<std::string>, std::string> resolve(const std::string& host) = 0;
};

}  // namespace qv::api
