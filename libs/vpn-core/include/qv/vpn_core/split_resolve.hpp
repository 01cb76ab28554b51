#pragma once

// The lookup of one split-tunnel host name.

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "qv/base/clock.hpp"
#include "qv/vpn_core/resolver_lookup.hpp"

namespace qv::vpn_core::host {

// A blocking lookup of a host name's addresses; the system resolver's is `system_lookup`.
// Runs on the blocking pool and may be left running after its time-out.
using Lookup = std::function<LookupResult(std::string_view name)>;

// How long one split-tunnel name may take to resolve.
inline constexpr std::chrono::seconds kSplitLookupLimit{5};

// The addresses of `name` by `lookup`, run on `blocking` for at most 5 seconds on `clock`.
// A failure or a time-out is logged at debug level and gives no addresses. The clock and the
// pool outlive the wait.
asio::awaitable<Addresses> resolve(std::string name, base::Clock& clock,
                                   asio::thread_pool& blocking, Lookup lookup);

}  // namespace qv::vpn_core::host
