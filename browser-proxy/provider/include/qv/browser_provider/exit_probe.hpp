#pragma once

// The connection check: one HTTPS request through the exit to the server's probe address,
// proving that the exit carries traffic and that it leaves from the expected address.

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <string>
#include <string_view>

#include "qv/browser_core/browser_api.hpp"
#include "qv/browser_core/random_source.hpp"
#include "qv/browser_core/records.hpp"

namespace qv::browser_provider {

struct ProbeAnswer {
  std::string ip;
  double latencyMs = 0;
  friend bool operator==(const ProbeAnswer&, const ProbeAnswer&) = default;
};

struct ProbeOptions {
  // Where libcurl's blocking transfer runs.
  asio::thread_pool* pool = nullptr;
  std::shared_ptr<browser_core::RandomSource> random = browser_core::system_random();
};

// The body of a probe answer is read up to this size.
inline constexpr std::size_t kMaxProbeBody = 64 * 1024;

class ExitProbe {
 public:
  // Through a new relay hop made from `credential`; 8 s at most. Failures are QVError with the
  // check's sentences, or the transport's failure as it came.
  static asio::awaitable<browser_core::BrowserResult<ProbeAnswer>> check(
      browser_core::Server server, browser_core::Credential credential, ProbeOptions options);
};

// The probe address with the item "qv" = `uuid` appended to its query; "Invalid server
// catalog." when it does not parse, "The protected connection check failed." when it parses
// but names no host to reach.
browser_core::BrowserResult<std::string> probe_address(const std::string& probe_url,
                                                       const std::string& uuid);

// The check's verdict on an answer of `status` with `body`, `elapsed` seconds after the start.
browser_core::BrowserResult<ProbeAnswer> probe_verdict(const browser_core::Server& server,
                                                       int status, std::string_view body,
                                                       double elapsed);

}  // namespace qv::browser_provider
