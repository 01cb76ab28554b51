// Teardown: closing connections, handing issued peers back, the user's disconnect, the end
// of the wish to be connected and another VPN app taking over.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "life_cycle/detail.hpp"
#include "qv/base/log.hpp"
#include "qv/base/timer.hpp"
#include "qv/vpn_core/closing.hpp"
#include "qv/vpn_core/owner.hpp"

namespace qv::vpn_core {

using life_detail::kReason;
using life_detail::kTarget;

namespace {

// Counts the first call too: the pauses are 2 s and 5 s, so a peer that cannot be released costs 7
// s of waiting besides the calls.
constexpr int kReleaseCalls = 3;

// The pause before release call `call` (2 or 3).
base::Clock::Duration release_pause(int call) {
  return call == 2 ? std::chrono::seconds(2) : std::chrono::seconds(5);
}

// Carries its own copy of the token and peer, so the release does not depend on what the owner
// holds by then.
struct Release {
  base::SecureString token;
  vpn::Issued issued;
  std::shared_ptr<void> releasing;  // held until the release ended
};

// Closes the connection on the blocking runner and then, if asked, releases its peer. The shared
// pointers keep the runner and connector alive for as long as the detached task runs.
asio::awaitable<void> close_in_background(std::shared_ptr<BlockingRunner> blocking,
                                          std::shared_ptr<Connection> connection,
                                          std::shared_ptr<PhaseConnector> connector,
                                          base::Clock& clock, std::optional<Release> release,
                                          std::shared_ptr<void> closing) {
  auto op = blocking->run([connection = std::move(connection)] { connection->close(); });
  co_await std::move(op);  // a failed close is not reported
  // Dropped here and not at the end of the coroutine, so that closes_done wakes as soon as the
  // connection is closed and does not sit through the release and its retries.
  closing.reset();
  if (!release) co_return;
  co_await release_peer(std::move(connector), clock, std::move(release->token),
                        std::move(release->issued));
  release->releasing.reset();
}

}  // namespace

namespace {

// Work of an owner that runs in the background and that a stop may wait for.
enum class Background { close, release };

// The number of guards alive for one owner and kind of work, with those who wait for it to reach
// zero.
struct Pending {
  std::size_t count = 0;
  std::vector<base::OneShotSender<void>> waiters;
};

using PendingKey = std::pair<const Owner*, Background>;

std::mutex& pending_lock() {
  static std::mutex lock;
  return lock;
}

// Only owners with such work under way have an entry.
std::map<PendingKey, Pending>& pending_by_owner() {
  static std::map<PendingKey, Pending> pending;
  return pending;
}

// Runs when a guard dies. With two closes under way the first end only lowers the count from 2 to
// 1; the second removes the entry and wakes the waiters.
void end_pending(const PendingKey& key) {
  std::vector<base::OneShotSender<void>> woken;
  {
    std::lock_guard lock(pending_lock());
    auto& pending = pending_by_owner();
    auto entry = pending.find(key);
    if (entry == pending.end() || --entry->second.count > 0) return;
    woken = std::move(entry->second.waiters);
    pending.erase(entry);
  }
  // Sent after the lock is let go, because a woken waiter may come back to this registry and the
  // mutex cannot be locked twice by one thread.
  for (auto& waiter : woken) waiter.send();
}

// Counts the work at once and returns a guard that uncounts it when its last copy is gone.
std::shared_ptr<void> begin_pending(const PendingKey& key) {
  {
    std::lock_guard lock(pending_lock());
    ++pending_by_owner()[key].count;
  }
  // A shared_ptr runs its deleter even for a null pointer. The guard therefore compares equal to
  // nullptr although it counts, and must not be tested for null.
  return std::shared_ptr<void>(nullptr, [key](void*) { end_pending(key); });
}

// Returns at once if nothing is pending. The lookup and the registration share one lock, so the
// last end cannot slip in between and leave the waiter asleep. Work of the same kind begun during
// the wait prolongs it, as it raises the same count.
asio::awaitable<void> pending_done(PendingKey key) {
  auto channel = base::make_one_shot<void>();
  {
    std::lock_guard lock(pending_lock());
    auto& pending = pending_by_owner();
    auto entry = pending.find(key);
    if (entry == pending.end()) co_return;
    entry->second.waiters.push_back(std::move(channel.first));
  }
  auto op = channel.second.receive();
  co_await std::move(op);
}

// release_peer, counted as a release of the owner while `releasing` lives.
asio::awaitable<void> release_counted(std::shared_ptr<PhaseConnector> connector, base::Clock& clock,
                                      base::SecureString token, vpn::Issued issued,
                                      std::shared_ptr<void> releasing) {
  co_await release_peer(std::move(connector), clock, std::move(token), std::move(issued));
  releasing.reset();
}

}  // namespace

// The owner's address is just a key here and is never followed, so a guard may outlive the owner.
std::shared_ptr<void> begin_closing(const Owner& owner) {
  return begin_pending({&owner, Background::close});
}

asio::awaitable<void> closes_done(const Owner& owner) {
  return pending_done({&owner, Background::close});
}

std::shared_ptr<void> begin_releasing(const Owner& owner) {
  return begin_pending({&owner, Background::release});
}

asio::awaitable<void> releases_done(const Owner& owner) {
  return pending_done({&owner, Background::release});
}

// Tries until a call succeeds or kReleaseCalls are used up. The last failure is only logged, so
// callers cannot tell whether the peer was released.
asio::awaitable<void> release_peer(std::shared_ptr<PhaseConnector> connector, base::Clock& clock,
                                   base::SecureString token, vpn::Issued issued) {
  for (int call = 1;; ++call) {
    auto op = connector->release_issued(token, issued);
    auto released = co_await std::move(op);
    if (released) {
      base::log::info(kTarget, "released the peer");
      co_return;
    }
    if (call == kReleaseCalls) {
      base::log::warn(kTarget, "releasing the peer: {}", released.error());
      co_return;
    }
    base::log::info(kTarget, "releasing the peer: {}; trying again", released.error());
    co_await base::sleep_for(clock, release_pause(call + 1));
  }
}

// Closes in the background and returns the peer at once. `keep` decides the peer's fate: no value
// releases it, an empty text keeps it, and a key keeps it only if it is this peer's own. With keep
// "K1" a peer "K1" stays issued, while a peer "K2" is released.
vpn::Issued LifeCycle::close(Owner& owner, Active active, std::optional<std::string> keep) {
  vpn::Issued issued = active.connection->issued();
  const std::string& key = issued.offer.public_key;
  const bool release = !keep || (!keep->empty() && *keep != key);
  // Otherwise owner.issued could still name this peer, and release_issued would hand it back a
  // second time.
  if (release) forget_issued(owner, key);
  std::optional<Release> handed;
  if (release) handed = Release{active.intent.token, issued, begin_releasing(owner)};
  // The guards are made while the arguments are built, before the task can run, so a closes_done
  // right after this call already finds the close.
  asio::co_spawn(
      services_.executor,
      close_in_background(services_.blocking, std::move(active.connection), services_.connector,
                          services_.clock, std::move(handed), begin_closing(owner)),
      asio::detached);
  return issued;
}

// Emptying owner.issued first makes a second call do nothing.
void LifeCycle::release_issued(Owner& owner) {
  auto taken = std::exchange(owner.issued, std::nullopt);
  if (!taken) return;
  asio::co_spawn(services_.executor,
                 release_counted(services_.connector, services_.clock, std::move(taken->token),
                                 std::move(taken->issued), begin_releasing(owner)),
                 asio::detached);
}

void LifeCycle::forget_issued(Owner& owner, const std::string& key) {
  if (owner.issued && owner.issued->issued.offer.public_key == key) owner.issued.reset();
}

// Settles the connection that was kept during an attempt to replace it. After a success it closes
// with the new peer's key, so a peer shared by both is not released under the new connection.
asio::awaitable<void> LifeCycle::close_replaced(Owner& owner, const AttemptResult& result) {
  if (!owner.replaced) co_return;
  // A passing failure such as a 503 needs the block before the old connection goes; a permanent
  // one such as a 401, or another VPN app, goes straight to the close.
  if (!result && !is_permanent(result.error()) && !result.error().is<vpn::Error::AnotherVpn>()) {
    auto& interfaces = *services_.interfaces;
    auto op =
        life_detail::on_blocking(*services_.blocking, [&interfaces] { return interfaces.block(); });
    auto blocked = co_await std::move(op);
    if (!blocked || !*blocked) {
      const std::string text =
          blocked ? blocked->error().text() : std::string("the block task ended abnormally");
      base::log::error(kTarget, "blocking after a failed replacement: {}", text);
      // Without the block the old connection stays in owner.replaced and is not closed here.
      co_return;
    }
  }
  Active previous = std::move(*owner.replaced);
  owner.replaced.reset();
  if (result) {
    close(owner, std::move(previous), (*result)->issued().offer.public_key);
  } else {
    close(owner, std::move(previous), std::nullopt);
  }
}

// Only one connection can wait to be replaced, so an earlier one is closed now. Its peer is
// released unless the newly kept connection uses the same key, which is read before the move.
void LifeCycle::keep_until_replaced(Owner& owner, Active active) {
  std::string kept_key = active.connection->issued().offer.public_key;
  auto before = std::exchange(owner.replaced, std::move(active));
  if (before) close(owner, std::move(*before), std::move(kept_key));
}

void LifeCycle::close_replaced_quietly(Owner& owner) {
  if (auto previous = std::exchange(owner.replaced, std::nullopt)) {
    close(owner, std::move(*previous), std::nullopt);
  }
}

// Ends everything under way on the user's wish. The attempt is stopped first, then the connections
// are closed, and owner.issued is released last, since close has by then dropped it if it was the
// same peer. The wait covers the closes but not the releases.
asio::awaitable<void> LifeCycle::disconnect(Owner& owner) {
  co_await stop_attempt(owner);
  owner.retry.reset();
  owner.last_disconnect = services_.clock.now();
  close_replaced_quietly(owner);
  if (auto live = std::exchange(owner.active, std::nullopt)) {
    owner.set_state(ipc::tunnel_state::Disconnecting{});
    owner.count_traffic(*live->connection);
    close(owner, std::move(*live), std::nullopt);
  }
  release_issued(owner);
  // The next session's TUN device can be made only once this one's is let go.
  co_await closes_done(owner);
  co_await not_wanted(owner, ipc::tunnel_state::Disconnected{});
}

// The common end of every path that gives up the wish to be connected. Callers count the live
// traffic beforehand, as end_session writes the totals into the history here.
asio::awaitable<void> LifeCycle::not_wanted(Owner& owner, ipc::TunnelState final_state) {
  close_replaced_quietly(owner);
  owner.retry.reset();
  owner.offline_since.reset();
  owner.stored.wanted = false;
  // Saved before the platform is stopped, so that resume does not bring the VPN back if the
  // process ends midway.
  owner.save_state();
  host::Platform& platform = owner.platform();
  auto op = life_detail::on_blocking(*services_.blocking, [&platform] {
    platform.stop_vpn();
    return true;
  });
  co_await std::move(op);
  binding_.bind_underlying();
  owner.end_session();
  owner.set_state(std::move(final_state));
}

// Gives up without a block, because the other app holds the slot. Unlike disconnect, it does not
// wait for the closes to finish.
asio::awaitable<void> LifeCycle::another_vpn(Owner& owner) {
  base::log::warn(kReason, "another VPN app holds the VPN slot");
  owner.retry.reset();
  close_replaced_quietly(owner);
  if (auto live = std::exchange(owner.active, std::nullopt)) {
    owner.count_traffic(*live->connection);
    close(owner, std::move(*live), std::nullopt);
  }
  release_issued(owner);
  owner.notify(ipc::notice::GaveUp{ipc::Problem::ThisPc, "Another VPN app is active"});
  co_await not_wanted(owner, ipc::tunnel_state::Disconnected{});
}

}  // namespace qv::vpn_core
