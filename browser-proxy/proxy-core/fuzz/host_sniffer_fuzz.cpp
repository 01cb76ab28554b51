// The first bytes of a browser's stream, as hostile as they come, into the host sniffer on both
// of its paths. The first input byte picks the port.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "qv/browser_proxy_core/host_sniffer.hpp"

namespace HostSniffer = qv::browser_proxy_core::HostSniffer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::int64_t port = (data[0] & 1) != 0 ? 80 : 443;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  const auto result = HostSniffer::sniff(bytes, port);
  if (const auto* host = result.hostName()) {
    // A name is never empty, never longer than 253 characters, and only lower case.
    if (host->empty() || host->size() > 253) std::abort();
    for (const char c : *host) {
      if (c >= 'A' && c <= 'Z') std::abort();
    }
  }
  return 0;
}
