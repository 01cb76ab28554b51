#pragma once

// One taken TCP flow of the browser: held until the exit is healthy when asked, given a slot of
// the tunnel scheduler, its host read from its first bytes when only an address is known, then
// connected straight or through the exit's relay hop (one retry) and copied both ways until
// both sides have ended or something fails.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "qv/base/clock.hpp"
#include "qv/browser_provider/byte_stream.hpp"
#include "qv/browser_provider/exit_relay.hpp"
#include "qv/browser_proxy_core/flow_decision.hpp"
#include "qv/browser_proxy_core/tunnel_scheduler.hpp"

namespace qv::browser_provider {

class TCPSession;

// The live sessions of the proxy, by id. Thread-safe.
class SessionRegistry {
 public:
  void add(std::shared_ptr<TCPSession> session);
  void remove(std::uint64_t id);
  std::size_t size() const;
  // A copy of the live sessions.
  std::vector<std::shared_ptr<TCPSession>> all() const;
  // Closes every session without error.
  void closeAll();

 private:
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<TCPSession>> sessions_;
};

// What a session needs of the proxy's controller. Every member is thread-safe.
class SessionController {
 public:
  struct Snapshot {
    browser_proxy_core::ProxyPolicy policy;
    std::shared_ptr<ExitRelay> relay;  // none while there is no hop
  };

  virtual ~SessionController() = default;
  // True once the policy is healthy with a credential in place; false at the deadline.
  virtual asio::awaitable<bool> waitUntilHealthy(base::Clock::Duration timeout) = 0;
  virtual std::shared_ptr<browser_proxy_core::TunnelScheduler> scheduler() = 0;
  virtual Snapshot snapshot() = 0;
  // When a tunnel through the relay last succeeded, on clock().
  virtual std::optional<base::Clock::Instant> lastRelaySuccess() = 0;
  virtual void setLastRelaySuccess(base::Clock::Instant when) = 0;
  virtual void relayFailed() = 0;
  virtual SessionRegistry& sessions() = 0;
  // The continuous clock of the proxy.
  virtual base::Clock& clock() = 0;
};

class TCPSession : public std::enable_shared_from_this<TCPSession> {
 public:
  enum class TunnelError { timeout, failed };

  static constexpr auto kHoldWait = std::chrono::seconds(10);
  static constexpr auto kConnectTimeout = std::chrono::seconds(10);
  static constexpr auto kRecentlyWorked = std::chrono::seconds(10);
  static constexpr std::size_t kMaxChunk = 65536;

  // `flow` is the browser's side, already open; it is used on `executor`'s strand only.
  static std::shared_ptr<TCPSession> create(const asio::any_io_executor& executor,
                                            std::unique_ptr<ByteStream> flow,
                                            browser_proxy_core::FlowFacts facts, bool hold,
                                            std::weak_ptr<SessionController> controller);

  std::uint64_t id() const { return id_; }
  // When a byte last moved, on the controller's clock (its creation before that).
  std::optional<base::Clock::Instant> activity() const;

  // Starts the session's task and returns at once.
  void start();
  // Ends the session; `refused` resets the browser's side. Any thread, any number of times:
  // only the first cancels the outgoing connection and gives the slot back.
  void close(bool refused);

  TCPSession(const asio::any_io_executor& executor, std::unique_ptr<ByteStream> flow,
             browser_proxy_core::FlowFacts facts, bool hold,
             std::weak_ptr<SessionController> controller);

 private:
  struct Destination {
    std::string host;
    bool direct = false;
  };

  static asio::awaitable<void> life(std::shared_ptr<TCPSession> self);
  asio::awaitable<void> run();
  asio::awaitable<std::optional<Destination>> destination(SessionController& controller);
  asio::awaitable<void> connectDirect(std::shared_ptr<SessionController> controller);
  asio::awaitable<void> tunnel(std::shared_ptr<SessionController> controller, std::string host);
  asio::awaitable<StreamResult<std::shared_ptr<ByteStream>>> openTunnel(ExitRelay& relay,
                                                                        std::string host);
  // Sends what sniffing read; the stream is kept as the session's connection.
  asio::awaitable<bool> adopt(std::shared_ptr<ByteStream> connection);
  void splice(std::shared_ptr<ByteStream> connection);
  // Copies one direction; holds the session weakly and both streams strongly.
  static asio::awaitable<void> pump(std::weak_ptr<TCPSession> weak,
                                    std::shared_ptr<ByteStream> from,
                                    std::shared_ptr<ByteStream> to, bool fromBrowser);
  bool isClosed() const;
  void touch();
  std::uint16_t port() const;

  const std::uint64_t id_;
  asio::strand<asio::any_io_executor> strand_;
  const std::shared_ptr<ByteStream> flow_;
  const browser_proxy_core::FlowFacts facts_;
  const bool hold_;
  const std::weak_ptr<SessionController> controller_;
  base::Clock* const clock_;  // the controller's, which outlives its sessions

  mutable std::mutex mutex_;
  std::shared_ptr<ByteStream> connection_;
  bool closed_ = false;
  bool acquired_ = false;
  bool appEOF_ = false;
  bool remoteEOF_ = false;
  std::optional<base::Clock::Instant> activity_;

  std::vector<std::uint8_t> pending_;  // touched by the session's task only
};

}  // namespace qv::browser_provider
