// The browser's interception: listeners on loopback that take the group's redirected TCP, and
// the nftables table that redirects it.

#include "qv/netext/browser_interception.hpp"

#include <fmt/core.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>

#include "browser_table.hpp"
#include "flow_attribution.hpp"
#include "machine_resolvers.hpp"
#include "mark_filter.hpp"
#include "original_destination.hpp"
#include "qv/base/log.hpp"
#include "qv/base/repeat_log.hpp"

namespace qv::netext {
namespace {

using asio::ip::tcp;

constexpr std::string_view kLog = "qv_netext::browser";
constexpr std::chrono::milliseconds kAcceptBackoff{100};
constexpr std::chrono::seconds kResolverPoll{1};
// The poll comes round each second, so a refresh that keeps failing would otherwise warn at that
// rate.
constexpr std::chrono::minutes kRefreshErrorInterval{1};

// The accepting side; it lives on the executor as long as an accept or a timer holds it.
// Attribution reads /proc for every process of the group, so it runs on a thread of its own
// and the executor only accepts and hands over.
class Listeners : public std::enable_shared_from_this<Listeners> {
 public:
  Listeners(asio::any_io_executor executor, asio::thread_pool::executor_type attribution,
            gid_t group, std::shared_ptr<const BrowserExecutables> executables,
            RedirectedFlowHandler handler)
      : executor_(std::move(executor)),
        attribution_(std::move(attribution)),
        group_(group),
        executables_(std::move(executables)),
        handler_(std::move(handler)) {}

  // Binding to port 0 lets the system choose a free port, which is returned for the table to
  // redirect to. Each step runs only while the ones before it succeeded, so the error reported is
  // the first. Call it before `start`: afterwards the executor walks the list of listeners without
  // a lock.
  Result<std::uint16_t, std::string> open(const asio::ip::address& address) {
    auto listener = std::make_unique<Listener>(executor_);
    const tcp::endpoint at(address, 0);
    asio::error_code error;
    listener->acceptor.open(at.protocol(), error);
    if (!error) listener->acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) listener->acceptor.bind(at, error);
    if (!error) listener->acceptor.listen(asio::socket_base::max_listen_connections, error);
    // Kept with the port actually chosen, since is_listener compares whole endpoints.
    if (!error) listener->endpoint = listener->acceptor.local_endpoint(error);
    if (error) {
      return qv::unexpected(
          fmt::format("listening on {}: {}", address.to_string(), error.message()));
    }
    const auto port = listener->endpoint.port();
    listeners_.push_back(std::move(listener));
    return port;
  }

  const asio::any_io_executor& executor() const { return executor_; }

  void start() {
    asio::post(executor_, [self = shared_from_this()] {
      for (auto& listener : self->listeners_) self->accept(*listener);
    });
  }

  // Ends accepting and attributing; no flow reaches the handler after this. The attribution
  // thread may end once it returns.
  void stop() {
    // Set before anything is closed, so that completions already queued on the executor see it and
    // do not accept again.
    stopped_ = true;
    {
      // Waits for a `take` that is just posting to the attribution thread. One that comes later
      // finds no executor and drops its socket, so nothing more is posted to the pool.
      std::lock_guard lock(attribution_mutex_);
      attribution_.reset();
    }
    // Acceptors and timers may not be used from two threads at once, so they are closed where they
    // run. Their pending handlers then complete with an error and give up their hold on this
    // object.
    asio::post(executor_, [self = shared_from_this()] {
      for (auto& listener : self->listeners_) {
        asio::error_code ignored;
        listener->acceptor.close(ignored);
        listener->backoff.cancel();
      }
    });
  }

 private:
  // Each one is allocated on its own, so the references that pending handlers keep stay valid when
  // the list grows.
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
          // Closing the acceptor aborts a pending accept. The flag covers one that had completed
          // before the close; its socket is then closed on return.
          if (error == asio::error::operation_aborted || self->stopped_) return;
          if (!error) {
            self->take(std::move(socket));
            self->accept(listener);
            return;
          }
          // Out of descriptors, say: try again a little later rather than spin.
          base::log::warn(kLog, "accepting a browser connection: {}", error.message());
          listener.backoff.expires_after(kAcceptBackoff);
          // The wait keeps the object alive as an accept does. When `stop` cancels it, it ends
          // with an error and no new accept follows.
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
      // Lingering for zero seconds makes the close reset the connection instead of ending it in
      // the normal way. Errors no longer matter here.
      socket.set_option(asio::socket_base::linger(true, 0), error);
      socket.close(error);
      return;
    }
    // Held over both the check and the post, so `stop` cannot take the executor away in between.
    std::lock_guard lock(attribution_mutex_);
    if (!attribution_) return;
    // The task carries copies of what it needs and only a weak reference, so it neither touches
    // the listeners nor keeps them alive. It owns the socket: if the pool drops the task, the
    // connection closes.
    asio::post(*attribution_, [weak = weak_from_this(), executor = executor_, group = group_,
                               executables = executables_, browser_side, destination = *destination,
                               socket = std::move(socket)]() mutable {
      FlowMetaData metaData;
      // Without configured executables the flow is still handed over, with its metadata left at
      // the defaults.
      if (executables) {
        metaData = browser::attribute_flow(browser_side, destination, group, *executables);
      }
      // Only the executor's side holds the listeners, so they never end on this thread.
      asio::post(executor, [weak, flow = RedirectedFlow{std::move(socket), destination,
                                                        std::move(metaData)}]() mutable {
        // The listeners may have been stopped or destroyed while the flow was being attributed; it
        // is then dropped and its socket closed.
        const auto self = weak.lock();
        if (self && !self->stopped_) self->handler_(std::move(flow));
      });
    });
  }

  asio::any_io_executor executor_;
  std::mutex attribution_mutex_;
  // Guarded by the mutex above; empty once stopped, because the pool behind it may then be gone.
  std::optional<asio::thread_pool::executor_type> attribution_;
  gid_t group_;
  std::shared_ptr<const BrowserExecutables> executables_;
  RedirectedFlowHandler handler_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::atomic<bool> stopped_{false};
};

// The table as last applied; applied again when the machine's resolvers change.
class TableWriter {
 public:
  TableWriter(std::string table, gid_t group, browser::ListenerPorts ports,
              std::filesystem::path resolv_conf)
      : table_(std::move(table)),
        group_(group),
        ports_(ports),
        resolv_conf_(std::move(resolv_conf)) {}

  // The resolver file is read under the lock too, so a poll cannot write a table between this
  // reading and the write that uses it.
  Result<void, std::string> apply(const BrowserRules& rules) {
    std::lock_guard lock(mutex_);
    return write(rules, browser::read_nameservers(resolv_conf_));
  }

  // Writes the table again when the resolver file names other servers than it holds.
  void refresh() {
    std::lock_guard lock(mutex_);
    // There are no rules before the first successful apply and after a clear, so a late poll does
    // not bring a removed table back.
    if (!rules_) return;
    auto resolvers = browser::read_nameservers(resolv_conf_);
    // The order counts as well: the same servers listed differently cause another write.
    if (resolvers == resolvers_) return;
    // A failed write leaves the remembered resolvers as they were, so the next poll sees the
    // difference again and retries.
    auto written = write(*rules_, std::move(resolvers));
    if (!written) {
      if (auto line = refresh_errors_.line(written.error())) base::log::warn(kLog, "{}", *line);
    }
  }

  void clear() {
    std::lock_guard lock(mutex_);
    // Forgotten before the removal and whatever its outcome, so that later polls write nothing.
    rules_.reset();
    auto removed = network::run_nft("removing the browser's interception",
                                    browser::remove_table_script(table_));
    if (!removed) base::log::warn(kLog, "{}", removed.error());
  }

 private:
  // The caller holds the mutex. Rules and resolvers are remembered only after nft took the script,
  // so they describe the last table it accepted, and a failed apply leaves the earlier rules for
  // the poll to use.
  Result<void, std::string> write(const BrowserRules& rules,
                                  std::vector<asio::ip::address> resolvers) {
    auto script = browser::browser_table_script(table_, group_, rules, ports_, resolvers);
    if (!script) return qv::unexpected(std::move(script.error()));
    auto written = network::run_nft("intercepting the browser", *script);
    if (!written) return written;
    rules_ = rules;
    // The flag makes the first write log even with no resolvers: the new list and the remembered
    // one are both empty then, and comparing them alone would never log "none".
    if (!logged_ || resolvers != resolvers_) {
      std::string names;
      for (const auto& resolver : resolvers) {
        names += names.empty() ? "" : ", ";
        names += resolver.to_string();
      }
      base::log::info(kLog, "the browser group's DNS may reach the machine's resolvers: {}",
                      names.empty() ? "none" : names);
      logged_ = true;
    }
    resolvers_ = std::move(resolvers);
    return {};
  }

  const std::string table_;
  const gid_t group_;
  const browser::ListenerPorts ports_;
  const std::filesystem::path resolv_conf_;
  std::mutex mutex_;
  std::optional<BrowserRules> rules_;
  std::vector<asio::ip::address> resolvers_;
  bool logged_ = false;
  base::RepeatLog refresh_errors_{kRefreshErrorInterval};
};

// Reads the resolver file every kResolverPoll on the executor: a poll also sees the file written
// in place under a bind mount, or replaced behind a symbolic link.
class ResolverPoll : public std::enable_shared_from_this<ResolverPoll> {
 public:
  ResolverPoll(const asio::any_io_executor& executor, std::shared_ptr<TableWriter> writer)
      : timer_(executor), writer_(std::move(writer)) {}

  void start() {
    asio::post(timer_.get_executor(), [self = shared_from_this()] { self->wait(); });
  }

  void stop() {
    stopped_ = true;
    // The timer belongs to the executor, so it is cancelled there. A wait that had already expired
    // is not undone by this; its handler stops at the flag instead.
    asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
  }

 private:
  void wait() {
    if (stopped_) return;
    timer_.expires_after(kResolverPoll);
    // The next wait starts only after the refresh has returned, so polls do not overlap and the
    // interval runs from the end of one to the start of the next.
    timer_.async_wait([self = shared_from_this()](asio::error_code error) {
      if (error || self->stopped_) return;
      self->writer_->refresh();
      self->wait();
    });
  }

  asio::steady_timer timer_;
  std::shared_ptr<TableWriter> writer_;
  std::atomic<bool> stopped_{false};
};

class NftBrowserInterception final : public BrowserInterception {
 public:
  NftBrowserInterception(std::unique_ptr<asio::thread_pool> attribution,
                         std::shared_ptr<Listeners> listeners, std::shared_ptr<TableWriter> writer,
                         std::shared_ptr<ResolverPoll> poll)
      : attribution_(std::move(attribution)),
        listeners_(std::move(listeners)),
        writer_(std::move(writer)),
        poll_(std::move(poll)) {}

  // The order matters. The listeners give up the pool's executor before the pool stops, and the
  // join waits for an attribution still running. The table goes last; a refresh in progress on the
  // executor finishes first, as both take the writer's mutex, and a later one finds no rules.
  ~NftBrowserInterception() override {
    poll_->stop();
    listeners_->stop();
    attribution_->stop();
    attribution_->join();
    clear();
  }

  Result<void, std::string> apply(const BrowserRules& rules) override {
    return writer_->apply(rules);
  }

  void clear() override { writer_->clear(); }

 private:
  std::unique_ptr<asio::thread_pool> attribution_;
  std::shared_ptr<Listeners> listeners_;
  std::shared_ptr<TableWriter> writer_;
  std::shared_ptr<ResolverPoll> poll_;
};

}  // namespace

// The listeners open first because the table needs their ports. Failures up to that point leave no
// table behind; once the interception object exists, its destructor undoes the rest.
Result<std::unique_ptr<BrowserInterception>, std::string> make_browser_interception(
    asio::any_io_executor executor, BrowserInterceptionOptions options,
    RedirectedFlowHandler handler) {
  if (!browser::is_table_name(options.table)) {
    return qv::unexpected(fmt::format("\"{}\" is not a plain table name", options.table));
  }
  if (options.group == 0) return qv::unexpected(std::string("the browser group may not be root's"));
  // With a single thread, flows are attributed one at a time, in the order they were posted.
  auto attribution = std::make_unique<asio::thread_pool>(1);
  auto listeners =
      std::make_shared<Listeners>(std::move(executor), attribution->get_executor(), options.group,
                                  std::move(options.executables), std::move(handler));
  browser::ListenerPorts ports;
  auto v4 = listeners->open(asio::ip::make_address("127.0.0.1"));
  if (!v4) return qv::unexpected(std::move(v4.error()));
  ports.v4 = *v4;
  // Only where the machine has IPv6 loopback; elsewhere the table refuses the group's IPv6 TCP.
  if (auto v6 = listeners->open(asio::ip::make_address("::1"))) ports.v6 = *v6;
  auto writer = std::make_shared<TableWriter>(options.table, options.group, ports,
                                              std::move(options.resolv_conf));
  // The executor parameter was moved into the listeners above, so it is taken back from them.
  auto poll = std::make_shared<ResolverPoll>(listeners->executor(), writer);
  auto interception = std::make_unique<NftBrowserInterception>(std::move(attribution), listeners,
                                                               std::move(writer), poll);
  // The sockets already listen, so a connection redirected before `start` waits in the backlog
  // instead of being refused.
  auto installed = interception->apply(BrowserRules{});
  if (!installed) return qv::unexpected(std::move(installed.error()));
  listeners->start();
  poll->start();
  return std::unique_ptr<BrowserInterception>(std::move(interception));
}

}  // namespace qv::netext
