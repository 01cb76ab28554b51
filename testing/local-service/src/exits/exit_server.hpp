#pragma once

#include <memory>
#include <string>

#include "../browser/browser_api.hpp"
#include "qv/base/result.hpp"
#include "qv/local_service/browser_exits.hpp"

namespace qv::local_service {

// One exit of the browser API: an HTTP/2 server (libnghttp2 over OpenSSL on asio, ALPN "h2"
// only) on the exit's address, one listener per port of its modes, answering the lease calls
// "POST /v1/lease/{open,renew,close}" through the browser API's lease logic. It counts the TCP
// connections it accepts and can be scripted (421 on a reused connection, a fixed status) or
// taken down. Serves on a thread of its own.
class ExitServer : public ExitControl {
 public:
  // `certificate_pem` and `key_pem`: its certificate for the exit's host name.
  static Result<std::unique_ptr<ExitServer>, std::string> start(BrowserExitOptions options,
                                                                std::string certificate_pem,
                                                                std::string key_pem,
                                                                BrowserApi& api);
  // Where it serves each mode.
  virtual ExitEndpoints endpoints() const = 0;
};

}  // namespace qv::local_service
