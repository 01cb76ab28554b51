// The split-tunnel operations of the host: its rules, the routes it adds to tunnel settings and
// the refresher that keeps the domains' routes current.

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <iterator>
#include <utility>

#include "qv/base/blocking.hpp"
#include "qv/base/log.hpp"
#include "qv/base/select.hpp"
#include "qv/tunnel/address.hpp"
#include "qv/vpn_core/host.hpp"

namespace qv::vpn_core::host {
namespace {

constexpr std::string_view kSplitHostLog = "qv_vpn_core::split";
constexpr std::chrono::seconds kRefreshPeriod{300};

// Each candidate in order, unless a network already kept covers it at least as widely.
std::vector<tunnel::IpPrefix> uncovered(const std::vector<tunnel::IpPrefix>& candidates) {
  std::vector<tunnel::IpPrefix> kept;
  for (const auto& candidate : candidates) {
    const bool covered = std::ranges::any_of(kept, [&](const tunnel::IpPrefix& network) {
      return network.length() <= candidate.length() && split::covers(network, candidate.address());
    });
    if (!covered) kept.push_back(candidate);
  }
  return kept;
}

// Looks up one name and hands its addresses to the refresher. A task that ends without sending
// drops its sender all the same, so the refresher never waits for it in vain.
asio::awaitable<void> look_up(std::string name, base::Clock& clock, asio::thread_pool& blocking,
                              Lookup lookup, base::QueueSender<Addresses> answers) {
  auto resolving = resolve(std::move(name), clock, blocking, std::move(lookup));
  Addresses addresses = co_await std::move(resolving);
  (void)answers.try_send(std::move(addresses));
}

// Every address of the answers once, in the order the answers came.
asio::awaitable<Addresses> gather(base::QueueReceiver<Addresses> answers) {
  Addresses all;
  for (;;) {
    auto answer = co_await answers.receive();
    if (!answer) break;  // every lookup has answered
    for (auto& address : *answer) {
      if (std::ranges::find(all, address) == all.end()) all.push_back(std::move(address));
    }
  }
  co_return all;
}

}  // namespace

std::optional<std::string> Host::split_refused(const ipc::SplitTunnel& choice) {
  return split::refusal(choice);
}

void Host::set_rules(const ipc::SplitTunnel& choice) {
  split::Rules rules = split::rules(choice);
  {
    std::lock_guard lock(split_mutex_);
    if (rules == rules_) return;
    rules_ = std::move(rules);
  }
  wake_split();
}

void Host::set_split(const ipc::SplitTunnel& choice) {
  set_rules(choice);
}

std::optional<ipc::SplitStatus> Host::split_status(const ipc::SplitTunnel& choice) const {
  (void)split::rules(choice);
  return std::nullopt;
}

bool Host::split_has_domains() const {
  std::lock_guard lock(split_mutex_);
  return !rules_.domains.empty();
}

void Host::wake_split() {
  // A copy of its own: each sender is used by one thread at a time. A full signal already
  // holds the one wake-up it remembers.
  const auto sender = split_wake_.first;
  (void)sender.try_send(true);
}

NetworkSettings Host::with_split(const NetworkSettings& settings) const {
  if (kill_switch_.load()) return settings;  // no route bypasses the VPN under the kill switch
  std::lock_guard lock(split_mutex_);
  std::vector<tunnel::IpPrefix> candidates = rules_.ranges;
  std::ranges::move(resolved_.routes_for(rules_.domains), std::back_inserter(candidates));
  const std::vector<tunnel::IpPrefix> kept = uncovered(candidates);

  NetworkSettings out = settings;
  // The tunnel's DNS servers stay reachable through the tunnel.
  for (const auto& server : settings.dns_servers) {
    const auto address = tunnel::parse_ip_address(server);
    if (!address) continue;
    const bool bypassed = std::ranges::any_of(
        kept, [&](const tunnel::IpPrefix& network) { return split::covers(network, *address); });
    if (!bypassed) continue;
    std::string route = tunnel::IpPrefix::host(*address).to_string();
    if (std::ranges::find(out.included_routes, route) == out.included_routes.end()) {
      out.included_routes.push_back(std::move(route));
    }
  }
  out.excluded_routes.clear();
  for (const auto& network : kept) out.excluded_routes.push_back(network.to_string());
  return out;
}

void Host::reapply_split() {
  std::lock_guard lock(tunnel_mutex_);
  if (!applied_) return;
  NetworkSettings fresh = with_split(applied_->base);
  if (fresh == applied_->applied) return;
  if (stopping_.load()) return;
  base::log::info(kSplitHostLog, "split changed: {} routes bypass the VPN",
                  fresh.excluded_routes.size());
  // The engine keeps the descriptor it runs on; this duplicate closes at once.
  auto descriptor = apply(fresh);
  if (!descriptor) {
    base::log::error(kSplitHostLog, "applying the split: {}", descriptor.error().text());
    return;
  }
  applied_->applied = std::move(fresh);
}

asio::awaitable<bool> Host::resolve_split(asio::thread_pool& blocking) {
  std::vector<std::string> domains;
  {
    std::lock_guard lock(split_mutex_);
    domains = rules_.domains;
  }
  Addresses addresses;
  if (!kill_switch_.load() && !domains.empty()) {
    std::vector<std::string> names;
    for (const auto& domain : domains) {
      std::ranges::move(split::hosts(domain), std::back_inserter(names));
    }
    auto [answers, answered] = base::make_queue<Addresses>(names.size());
    const auto executor = co_await asio::this_coro::executor;
    for (auto& name : names) {
      asio::co_spawn(executor, look_up(std::move(name), clock_, blocking, lookup_, answers),
                     asio::detached);
    }
    // From here only the lookups' senders keep the queue open.
    { const auto spent = std::move(answers); }
    auto gathering = gather(std::move(answered));
    addresses = co_await std::move(gathering);
  }
  bool changed = false;
  {
    std::lock_guard lock(split_mutex_);
    changed = resolved_.update(domains, addresses, wall_clock_.unix_seconds());
  }
  co_return changed;
}

asio::awaitable<void> Host::refresh_split(std::shared_ptr<Host> host, asio::thread_pool& blocking) {
  auto& woken = host->split_wake_.second;
  for (;;) {
    const auto due = host->clock_.now() + kRefreshPeriod;
    auto waited = base::select(base::when::received(woken), base::when::reached(host->clock_, due));
    auto picked = co_await std::move(waited);
    if (!picked) co_return;  // the run time cancelled the refresher
    const bool by_time = picked->index() == 1;
    if (by_time && !host->tunnel_applied_.load()) continue;

    auto resolving = host->resolve_split(blocking);
    const bool changed = co_await std::move(resolving);
    if (changed) {
      split::Resolved copy;
      {
        std::lock_guard lock(host->split_mutex_);
        copy = host->resolved_;
      }
      auto saving = base::run_blocking(
          blocking, [copy = std::move(copy), path = host->split_file_] { copy.save(path); });
      (void)co_await std::move(saving);
    }
    auto reapplying = base::run_blocking(blocking, [host] { host->reapply_split(); });
    (void)co_await std::move(reapplying);
  }
}

}  // namespace qv::vpn_core::host
