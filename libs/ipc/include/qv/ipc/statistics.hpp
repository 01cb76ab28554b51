#pragma once

// The current session and the history of ended ones. Instants are whole seconds since
// 1970-01-01 00:00 UTC; "rx" counts bytes that came in through the tunnel, "tx" bytes that
// went out through it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qv/ipc/json_form.hpp"

namespace qv::ipc {

// The traffic of one tunnel of the current session.
struct TunnelTraffic {
  std::string location;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;

  bool operator==(const TunnelTraffic&) const = default;
};

struct LiveSession {
  std::uint64_t started_at = 0;
  // The locations used, each once, in the order of first use.
  std::vector<std::string> locations;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  std::vector<TunnelTraffic> tunnels;

  bool operator==(const LiveSession&) const = default;
};

// An ended session; its keys are written with `locations` first. The record does not
// compare `ended_at` with `started_at`.
struct PastSession {
  std::vector<std::string> locations;
  std::uint64_t started_at = 0;
  std::uint64_t ended_at = 0;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;

  bool operator==(const PastSession&) const = default;
};

struct Statistics {
  std::optional<LiveSession> session;
  // The most recent first.
  std::vector<PastSession> history;

  bool operator==(const Statistics&) const = default;
};

}  // namespace qv::ipc

QV_IPC_DECLARE_JSON_FORM(qv::ipc::TunnelTraffic);
QV_IPC_DECLARE_JSON_FORM(qv::ipc::LiveSession);
QV_IPC_DECLARE_JSON_FORM(qv::ipc::PastSession);
QV_IPC_DECLARE_JSON_FORM(qv::ipc::Statistics);
