/*
 * Carries one TCP flow of the browser from its acceptance to its close. run waits for health if
 * asked to, takes a scheduler slot, finds the destination by a known name or from the first bytes,
 * and connects directly or through the exit. Bytes read while looking for the name are sent first,
 * then splice starts one pump for each direction. The mutex guards the closed flag, the slot, the
 * connection, the activity time and the end marks, since close and the registry's users may come
 * from other threads.
 */
#include "qv/browser_provider/tcp_session.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <random>

#include "qv/base/timer.hpp"
#include "qv/browser_proxy_core/host_sniffer.hpp"

namespace qv::browser_provider {
namespace {

using browser_proxy_core::FlowAction;
using browser_proxy_core::FlowDecision::afterSniff;
namespace HostSniffer = browser_proxy_core::HostSniffer;
using browser_proxy_core::RelayRecovery::afterStreamFailure;

std::atomic<std::uint64_t> ids{0};

// 200 ms plus a uniformly random 0 to 199 ms.
base::Clock::Duration retry_delay() {
  // One generator for each thread, so no lock is needed.
  thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<int> extra(0, 199);
  return std::chrono::milliseconds(200 + extra(random));
}

}  // namespace

std::shared_ptr<TCPSession> TCPSession::create(const asio::any_io_executor& executor,
                                               std::unique_ptr<ByteStream> flow,
                                               browser_proxy_core::FlowFacts facts, bool hold,
                                               std::weak_ptr<SessionController> controller) {
  return std::make_shared<TCPSession>(executor, std::move(flow), std::move(facts), hold,
                                      std::move(controller));
}

// The first session gets id 1. clock_ is a bare pointer read through controller_, not through the
// moved-from parameter, so controller_ must be declared before it; it stays null if the controller
// is gone already, and activity is then not recorded.
TCPSession::TCPSession(const asio::any_io_executor& executor, std::unique_ptr<ByteStream> flow,
                       browser_proxy_core::FlowFacts facts, bool hold,
                       std::weak_ptr<SessionController> controller)
    : id_(ids.fetch_add(1) + 1),
      strand_(asio::make_strand(executor)),
      flow_(std::move(flow)),
      facts_(std::move(facts)),
      hold_(hold),
      controller_(std::move(controller)),
      clock_([&]() -> base::Clock* {
        auto c = controller_.lock();
        return c ? &c->clock() : nullptr;
      }()) {
  if (clock_) activity_ = clock_->now();
}

std::optional<base::Clock::Instant> TCPSession::activity() const {
  std::lock_guard lock(mutex_);
  return activity_;
}

void TCPSession::start() {
  asio::co_spawn(strand_, life(shared_from_this()), asio::detached);
}

// self is kept in this frame, so the session lives while run is suspended. Afterwards the
// registry's reference has to hold it.
asio::awaitable<void> TCPSession::life(std::shared_ptr<TCPSession> self) {
  co_await self->run();
}

bool TCPSession::isClosed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void TCPSession::touch() {
  if (!clock_) return;
  const auto now = clock_->now();
  std::lock_guard lock(mutex_);
  activity_ = now;
}

std::uint16_t TCPSession::port() const {
  return hop_port(facts_.port);
}

asio::awaitable<void> TCPSession::run() {
  auto controller = controller_.lock();
  if (!controller) {
    close(false);
    co_return;
  }
  if (hold_) {
    auto waiting = controller->waitUntilHealthy(kHoldWait);
    const bool healthy = co_await std::move(waiting);
    // Not healthy within kHoldWait: the flow is refused rather than sent on without protection.
    if (!healthy) {
      close(true);
      co_return;
    }
  }
  auto scheduler = controller->scheduler();
  auto acquiring = scheduler->acquire(id_);
  auto slot = co_await std::move(acquiring);
  if (!slot) {
    close(false);
    co_return;
  }
  // A close during the wait for a slot saw acquired_ as false and released nothing, so the slot is
  // given back here. Reading closed_ and setting acquired_ under one lock makes exactly one side
  // release it.
  bool closed_meanwhile = false;
  {
    std::lock_guard lock(mutex_);
    closed_meanwhile = closed_;
    if (!closed_meanwhile) acquired_ = true;
  }
  if (closed_meanwhile) {
    asio::co_spawn(strand_, scheduler->release(id_), asio::detached);
    co_return;
  }
  // The browser's flow is open already (an accepted connection).
  auto finding = destination(*controller);
  auto found = co_await std::move(finding);
  if (!found) {
    close(false);
    co_return;
  }
  if (found->direct) {
    auto connecting = connectDirect(controller);
    co_await std::move(connecting);
  } else {
    auto tunnelling = tunnel(controller, std::move(found->host));
    co_await std::move(tunnelling);
  }
}

// Finds where the flow is to go, and leaves the bytes it read in pending_ for adopt to send. A
// name the flow came with is used without reading. If sniffing yields no name, the address serves;
// without an address the result is empty and run closes the flow.
asio::awaitable<std::optional<TCPSession::Destination>> TCPSession::destination(
    SessionController& controller) {
  if (facts_.remoteHost) co_return Destination{*facts_.remoteHost, false};
  std::vector<std::uint8_t> buffer;
  while (pending_.size() < HostSniffer::maxBytes) {
    // Room for just the remaining bytes, so pending_ cannot grow past HostSniffer::maxBytes.
    buffer.resize(HostSniffer::maxBytes - pending_.size());
    auto reading = flow_->read(buffer);
    auto got = co_await std::move(reading);
    if (!got || *got == 0) break;  // the browser ended its side, or the read failed
    pending_.insert(pending_.end(), buffer.begin(),
                    buffer.begin() + static_cast<std::ptrdiff_t>(*got));
    // Looks at everything gathered so far, as the name may be split over several reads.
    const auto sniffed = HostSniffer::sniff(pending_, facts_.port);
    if (const auto* host = sniffed.hostName()) {
      // Reads the policy anew, as it may have changed since the flow was accepted.
      const auto policy = controller.snapshot().policy;
      co_return Destination{*host, afterSniff(*host, policy) == FlowAction::direct};
    }
    if (sniffed.isNone()) break;
  }
  if (facts_.remoteIP) co_return Destination{*facts_.remoteIP, false};
  co_return std::nullopt;
}

asio::awaitable<bool> TCPSession::adopt(std::shared_ptr<ByteStream> connection) {
  {
    std::lock_guard lock(mutex_);
    // Stored before the write, so a close that comes while the write is suspended finds the
    // connection and ends it.
    connection_ = connection;
  }
  if (!pending_.empty()) {
    auto sending = connection->write(pending_);
    auto sent = co_await std::move(sending);
    if (!sent) co_return false;
    // Cleared only after a successful write: a second tunnel attempt has to send the same first
    // bytes again.
    pending_.clear();
    pending_.shrink_to_fit();
  }
  co_return true;
}

asio::awaitable<void> TCPSession::connectDirect(std::shared_ptr<SessionController> controller) {
  // The direct way goes to the address the browser had chosen; a name alone is not resolved here,
  // so the flow is refused.
  if (!facts_.remoteIP) {
    close(true);
    co_return;
  }
  auto connecting =
      TcpStream::connect(strand_, controller->clock(), *facts_.remoteIP, port(), kConnectTimeout);
  auto connected = co_await std::move(connecting);
  if (!connected) {
    close(true);
    co_return;
  }
  std::shared_ptr<ByteStream> connection = std::move(*connected);
  auto adopting = adopt(connection);
  const bool sent = co_await std::move(adopting);
  if (!sent) {
    connection->close(false);
    close(true);
    co_return;
  }
  splice(std::move(connection));
}

// Tries the exit until a tunnel stands or afterStreamFailure says to give up. It is given 0 after
// the first failure and 1 after later ones, as attempt stays at 2.
asio::awaitable<void> TCPSession::tunnel(std::shared_ptr<SessionController> controller,
                                         std::string host) {
  auto& clock = controller->clock();
  for (int attempt = 1;; attempt = 2) {
    // Read again for each attempt, so a retry uses a relay that a pass has put in place meanwhile.
    // The local shared_ptr keeps it alive while openTunnel works on a reference.
    const auto relay = controller->snapshot().relay;
    if (isClosed() || !relay) {
      close(true);
      co_return;
    }
    auto opening = openTunnel(*relay, host);
    auto opened = co_await std::move(opening);
    if (opened) {
      controller->setLastRelaySuccess(clock.now());
      splice(std::move(*opened));
      co_return;
    }
    const auto last = controller->lastRelaySuccess();
    const bool recently = last && clock.now() - *last < kRecentlyWorked;
    // A recent success elsewhere speaks for the exit, so a verify pass is asked for only without
    // one.
    if (!recently) controller->relayFailed();
    if (isClosed() || afterStreamFailure(attempt - 1, recently) ==
                          browser_proxy_core::RelayRecovery::Step::fail) {
      close(true);
      co_return;
    }
    // The flow may close during this pause; isClosed at the top of the loop catches that.
    auto sleeping = base::sleep_for(clock, retry_delay());
    co_await std::move(sleeping);  // a cancelled sleep counts as finished
  }
}

asio::awaitable<StreamResult<std::shared_ptr<ByteStream>>> TCPSession::openTunnel(
    ExitRelay& relay, std::string host) {
  auto opening = relay.open(std::move(host), port(), std::chrono::milliseconds(kConnectTimeout));
  auto opened = co_await std::move(opening);
  if (!opened) co_return unexpected(StreamError{opened.error().message});
  std::shared_ptr<ByteStream> connection = std::make_shared<RelayByteStream>(std::move(*opened));
  auto adopting = adopt(connection);
  const bool sent = co_await std::move(adopting);
  if (!sent) {
    {
      std::lock_guard lock(mutex_);
      // A close may have taken the connection out already, so the field is reset only if it still
      // holds this one.
      if (connection_ == connection) connection_.reset();
    }
    connection->close(true);
    co_return unexpected(StreamError{"The first bytes could not be sent through the exit."});
  }
  co_return connection;
}

void TCPSession::splice(std::shared_ptr<ByteStream> connection) {
  // The session may have been closed while connecting, before or after the connection was stored;
  // pumps must not start then.
  if (isClosed()) {
    connection->close(false);
    return;
  }
  std::weak_ptr<TCPSession> weak = weak_from_this();
  asio::co_spawn(strand_, pump(weak, flow_, connection, true), asio::detached);
  asio::co_spawn(strand_, pump(weak, connection, flow_, false), asio::detached);
}

// One chunk in flight: the next read starts once the previous write completed. From the
// browser, a failed read counts as its end and a failed send refuses the flow; from the
// destination, a failed read (the connection failed after it was ready) refuses the flow and a
// failed write to the browser closes it without error.
asio::awaitable<void> TCPSession::pump(std::weak_ptr<TCPSession> weak,
                                       std::shared_ptr<ByteStream> from,
                                       std::shared_ptr<ByteStream> to, bool fromBrowser) {
  std::vector<std::uint8_t> buffer(kMaxChunk);
  while (true) {
    auto reading = from->read(buffer);
    auto got = co_await std::move(reading);
    {
      // The strong reference ends with this block, so a pump suspended in a read or write does not
      // keep the session alive.
      auto self = weak.lock();
      if (!self || self->isClosed()) co_return;
      if (!got && !fromBrowser) {
        self->close(true);
        co_return;
      }
      if (!got || *got == 0) {
        // Passes the end on as a half-close: the other direction may still be sending. The session
        // closes when the second pump sets its mark and sees both.
        to->shutdown_write();
        bool both = false;
        {
          std::lock_guard lock(self->mutex_);
          (fromBrowser ? self->appEOF_ : self->remoteEOF_) = true;
          both = self->appEOF_ && self->remoteEOF_;
        }
        if (both) self->close(false);
        co_return;
      }
      // Each chunk read, in either direction, counts as activity for the idle sweep.
      self->touch();
    }
    auto writing = to->write(std::span(buffer.data(), *got));
    auto written = co_await std::move(writing);
    if (!written) {
      if (auto self = weak.lock()) self->close(fromBrowser);
      co_return;
    }
  }
}

// Ends the session from any thread and may be called again. Only the first call takes the slot and
// the connection, so the slot is released at most once. The caller must hold a strong reference,
// because remove may drop the registry's and id_ is still read after it.
void TCPSession::close(bool refused) {
  bool first = false;
  bool held_slot = false;
  std::shared_ptr<ByteStream> connection;
  {
    std::lock_guard lock(mutex_);
    first = !closed_;
    if (first) {
      closed_ = true;
      held_slot = acquired_;
      acquired_ = false;
      connection = std::move(connection_);
    }
  }
  // The streams are closed on the strand, where run and the pumps use them. The handler owns both
  // pointers, so it works even if the session is gone by then.
  asio::post(strand_, [flow = flow_, connection = std::move(connection), refused] {
    if (connection) connection->close(false);
    flow->close(refused);
  });
  auto controller = controller_.lock();
  if (!controller) return;
  controller->sessions().remove(id_);
  if (held_slot) {
    // A separate task: a close that runs inside the scheduler's eviction never waits for it.
    asio::co_spawn(strand_, controller->scheduler()->release(id_), asio::detached);
  }
}

}  // namespace qv::browser_provider
