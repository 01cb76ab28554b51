/*
 * Answers statistics requests from the live IKEv2 session if there is one, else from the
 * extension, else from the copy in the link file. An extension answer refreshes that copy and
 * marks whether its session is live. When the tunnel goes down, the stored live session is turned
 * into a history entry.
 */
#include "qv/desktop_vpn/statistics.hpp"

#include "qv/ipc/messages.hpp"

namespace qv::desktop_vpn::link {
namespace {

using desktop_link::is_active;

// The live session of the IKEv2 connection, when one is up with a held lease.
std::optional<ipc::Statistics> ikev2_statistics(Link& link, Ikev2Handle& handle) {
  const std::uint64_t now = unix_now(link);
  auto state = link.lock_state();
  if (!is_active(state->ikev2_status) || !state->file.ikev2) return std::nullopt;
  const desktop_link::Ikev2Held lease = *state->file.ikev2;
  // Without a traffic reading the totals keep their last values, so the session is still reported.
  if (auto traffic = handle.traffic(lease.endpoint)) {
    state->rx_counter.update(traffic->rx_bytes);
    state->tx_counter.update(traffic->tx_bytes);
  }
  ipc::LiveSession session;
  // If no start time is known, the session counts as starting now.
  session.started_at = state->ikev2_up_since.value_or(now);
  session.locations = {lease.location};
  session.rx_bytes = state->rx_counter.total;
  session.tx_bytes = state->tx_counter.total;
  session.tunnels = {{lease.location, session.rx_bytes, session.tx_bytes}};
  ipc::Statistics statistics;
  statistics.session = std::move(session);
  // The history comes from the stored copy; the IKEv2 session itself is not written there.
  if (state->file.statistics) statistics.history = state->file.statistics->history;
  return statistics;
}

}  // namespace

std::uint64_t unix_now(Link& link) {
  return link.wall_clock().unix_seconds();
}

std::shared_ptr<Ikev2Handle> ikev2(Link& link) {
  return link.ikev2_handle();
}

asio::awaitable<ipc::Statistics> statistics(Link& link) {
  if (auto handle = ikev2(link)) {
    if (auto live = ikev2_statistics(link, *handle)) co_return std::move(*live);
  }
  ipc::Request request = ipc::request::GetStatistics{};
  auto answer = co_await link.request(std::move(request));
  if (answer) {
    if (auto* statistics = std::get_if<ipc::response::Statistics>(&*answer)) {
      {
        auto state = link.lock_state();
        state->file.statistics = statistics->statistics;
        state->statistics_live = statistics->statistics.session.has_value();
      }
      link.save_link_file();
      co_return std::move(statistics->statistics);
    }
  }
  co_return link.lock_state()->file.statistics.value_or(ipc::Statistics{});
}

void end_stored_session(Link& link) {
  const std::uint64_t now = unix_now(link);
  {
    auto state = link.lock_state();
    if (!state->statistics_live) return;
    // Clearing the flag first means a second call returns early and cannot record the same session
    // twice.
    state->statistics_live = false;
    auto& stored = state->file.statistics;
    if (!stored || !stored->session) return;
    ipc::LiveSession ended = std::move(*stored->session);
    stored->session.reset();
    stored->history.insert(stored->history.begin(),
                           ipc::PastSession{std::move(ended.locations), ended.started_at, now,
                                            ended.rx_bytes, ended.tx_bytes});
    // New sessions go in at the front, so the cut removes the oldest ones.
    if (stored->history.size() > kHistoryLimit) stored->history.resize(kHistoryLimit);
  }
  link.save_link_file();
}

}  // namespace qv::desktop_vpn::link
