// The browser's interception: listeners on loopback that take the group's redirected TCP, and
// the nftables table that redirects it.

#include "qv/netext/browser_interception.hpp"

#include <fmt/core.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <mutex>

#include "browser_table.hpp"
#include "flow_attribution.hpp"
#include "mark_filter.hpp"
#include "original_destination.hpp"
#include "qv/base/log.hpp"

namespace qv::netext {
namespace {

using asio::ip::tcp;

constexpr std::string_view kLog = "qv_netext::browser";
constexpr std::chrono::milliseconds kAcceptBackoff{100};

// The accepting side; it lives on the executor as long as an accept or a timer holds it.
class Listeners : public std::enable_shared_from_this<Listeners> {
 public:
  Listeners(asio::any_io_executor executor, gid_t group,
            std::shared_ptr<const BrowserExecutables> executables, RedirectedFlowHandler handler)
      : executor_(std::move(executor)),
        group_(group),
        executables_(std::move(executables)),
        handler_(std::move(handler)) {}

  Result<std::uint16_t, std::string> open(const asio::ip::address& address) {
    auto listener = std::make_unique<Listener>(executor_);
    const tcp::endpoint at(address, 0);
    asio::error_code error;
    listener->acceptor.open(at.protocol(), error);
    if (!error) listener->acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) listener->acceptor.bind(at, error);
    if (!error) listener->acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (!error) listener->endpoint = listener->acceptor.local_endpoint(error);
    if (error) {
      return qv::unexpected(
          fmt::format("listening on {}: {}", address.to_string(), error.message()));
    }
    const auto port = listener->endpoint.port();
    listeners_.push_back(std::move(listener));
    return port;
  }

  void start() {
    asio::post(executor_, [self = shared_from_this()] {
      for (auto& listener : self->listeners_) self->accept(*listener);
    });
  }

  // Ends accepting; no flow reaches the handler after this returns on the executor's side.
  void stop() {
    stopped_ = true;
    asio::post(executor_, [self = shared_from_this()] {
      for (auto& listener : self->listeners_) {
        asio::error_code ignored;
        listener->acceptor.close(ignored);
        listener->backoff.cancel();
      }
    });
  }

 private:
  struct Listener {
    explicit Listener(const asio::any_io_executor& executor)
        : acceptor(executor), backoff(executor) {}
    tcp::acceptor acceptor;
    tcp::endpoint endpoint;
    asio::steady_timer backoff;
  };

  void accept(Listener& listener) {
    if (stopped_) return;
    listener.acceptor.async_accept(
        [self = shared_from_this(), &listener](asio::error_code error, tcp::socket socket) {
          if (error == asio::error::operation_aborted || self->stopped_) return;
          if (!error) {
            self->take(std::move(socket));
            self->accept(listener);
            return;
          }
          // Out of descriptors, say: try again a little later rather than spin.
          base::log::warn(kLog, "accepting a browser connection: {}", error.message());
          listener.backoff.expires_after(kAcceptBackoff);
          listener.backoff.async_wait([self, &listener](asio::error_code waited) {
            if (!waited) self->accept(listener);
          });
        });
  }

  bool is_listener(const tcp::endpoint& endpoint) const {
    for (const auto& listener : listeners_) {
      if (listener->endpoint == endpoint) return true;
    }
    return false;
  }

  void take(tcp::socket socket) {
    asio::error_code error;
    const auto browser_side = socket.remote_endpoint(error);
    const auto destination = browser::original_destination(socket);
    // Not redirected: a connection made to the listener itself is no flow of the browser's.
    if (error || !destination || is_listener(*destination)) {
      socket.set_option(asio::socket_base::linger(true, 0), error);
      socket.close(error);
      return;
    }
    FlowMetaData metaData;
    if (executables_) {
      metaData = browser::attribute_flow(browser_side, *destination, group_, *executables_);
    }
    handler_(RedirectedFlow{std::move(socket), *destination, std::move(metaData)});
  }

  asio::any_io_executor executor_;
  gid_t group_;
  std::shared_ptr<const BrowserExecutables> executables_;
  RedirectedFlowHandler handler_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::atomic<bool> stopped_{false};
};

class NftBrowserInterception final : public BrowserInterception {
 public:
  NftBrowserInterception(std::string table, gid_t group, std::shared_ptr<Listeners> listeners,
                         browser::ListenerPorts ports)
      : table_(std::move(table)), group_(group), listeners_(std::move(listeners)), ports_(ports) {}

  ~NftBrowserInterception() override {
    listeners_->stop();
    clear();
  }

  Result<void, std::string> apply(const BrowserRules& rules) override {
    auto script = browser::browser_table_script(table_, group_, rules, ports_);
    if (!script) return qv::unexpected(std::move(script.error()));
    std::lock_guard lock(mutex_);
    return network::run_nft("intercepting the browser", *script);
  }

  void clear() override {
    std::lock_guard lock(mutex_);
    auto removed = network::run_nft("removing the browser's interception",
                                    browser::remove_table_script(table_));
    if (!removed) base::log::warn(kLog, "{}", removed.error());
  }

 private:
  std::string table_;
  gid_t group_;
  std::shared_ptr<Listeners> listeners_;
  browser::ListenerPorts ports_;
  std::mutex mutex_;
};

}  // namespace

Result<std::unique_ptr<BrowserInterception>, std::string> make_browser_interception(
    asio::any_io_executor executor, BrowserInterceptionOptions options,
    RedirectedFlowHandler handler) {
  if (!browser::is_table_name(options.table)) {
    return qv::unexpected(fmt::format("\"{}\" is not a plain table name", options.table));
  }
  if (options.group == 0) return qv::unexpected(std::string("the browser group may not be root's"));
  auto listeners = std::make_shared<Listeners>(std::move(executor), options.group,
                                               std::move(options.executables), std::move(handler));
  browser::ListenerPorts ports;
  auto v4 = listeners->open(asio::ip::make_address("127.0.0.1"));
  if (!v4) return qv::unexpected(std::move(v4.error()));
  ports.v4 = *v4;
  // Only where the machine has IPv6 loopback.
  if (auto v6 = listeners->open(asio::ip::make_address("::1"))) ports.v6 = *v6;
  auto interception =
      std::make_unique<NftBrowserInterception>(options.table, options.group, listeners, ports);
  auto installed = interception->apply(BrowserRules{});
  if (!installed) return qv::unexpected(std::move(installed.error()));
  listeners->start();
  return std::unique_ptr<BrowserInterception>(std::move(interception));
}

}  // namespace qv::netext
