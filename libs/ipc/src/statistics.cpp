/*
 * Lists the JSON keys of the traffic statistics records for the shared record code. Byte counts,
 * times and locations are all required, so a record lacking one is refused instead of being read
 * as zero. Only the current session may be absent.
 */
#include "qv/ipc/statistics.hpp"

#include "record_io.hpp"

namespace qv::ipc::detail {

template <>
struct Schema<TunnelTraffic> {
  static constexpr std::string_view name = "struct TunnelTraffic";
  template <class Self, class Visit>
  static void keys(Self& r, Visit&& visit) {
    visit("location", r.location, kRequired);
    visit("rx_bytes", r.rx_bytes, kRequired);
    visit("tx_bytes", r.tx_bytes, kRequired);
  }
};

template <>
struct Schema<LiveSession> {
  static constexpr std::string_view name = "struct LiveSession";
  template <class Self, class Visit>
  static void keys(Self& r, Visit&& visit) {
    // A running session has no `ended_at` and carries a list of tunnels; a past one has the end
    // time and totals but no tunnels.
    visit("started_at", r.started_at, kRequired);
    visit("locations", r.locations, kRequired);
    visit("rx_bytes", r.rx_bytes, kRequired);
    visit("tx_bytes", r.tx_bytes, kRequired);
    visit("tunnels", r.tunnels, kRequired);
  }
};

template <>
struct Schema<PastSession> {
  static constexpr std::string_view name = "struct PastSession";
  template <class Self, class Visit>
  static void keys(Self& r, Visit&& visit) {
    visit("locations", r.locations, kRequired);
    visit("started_at", r.started_at, kRequired);
    visit("ended_at", r.ended_at, kRequired);
    visit("rx_bytes", r.rx_bytes, kRequired);
    visit("tx_bytes", r.tx_bytes, kRequired);
  }
};

template <>
struct Schema<Statistics> {
  static constexpr std::string_view name = "struct Statistics";
  template <class Self, class Visit>
  static void keys(Self& r, Visit&& visit) {
    // With no session running the key stays in the text as `"session":null`. An empty history must
    // still be present, as `[]`.
    visit("session", r.session, kOptional);
    visit("history", r.history, kRequired);
  }
};

}  // namespace qv::ipc::detail

QV_IPC_DEFINE_JSON_FORM(qv::ipc::TunnelTraffic)
QV_IPC_DEFINE_JSON_FORM(qv::ipc::LiveSession)
QV_IPC_DEFINE_JSON_FORM(qv::ipc::PastSession)
QV_IPC_DEFINE_JSON_FORM(qv::ipc::Statistics)
