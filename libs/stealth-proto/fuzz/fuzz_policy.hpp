#pragma once

// The server policy the request fuzz targets check against; the committed corpora hold
// requests with tickets signed by its key for its node.

#include <cstdint>

#include "qv/stealth_proto/upgrade_server.hpp"

namespace qv::stealth_proto::fuzz {

// Before every ticket's expiry in the corpora.
inline constexpr std::uint64_t kNow = 1'700'000'000;
inline constexpr std::string_view kPath = "/tunnel";
inline constexpr std::string_view kNode = "node-a";

// The seed's bytes are all 42.
inline const upgrade::RequestPolicy& policy() {
  static const upgrade::RequestPolicy value = [] {
    ticket::Key seed{};
    seed.fill(42);
    return upgrade::RequestPolicy{
        std::string(kPath), {*ticket::public_key(seed)}, std::string(kNode)};
  }();
  return value;
}

}  // namespace qv::stealth_proto::fuzz
