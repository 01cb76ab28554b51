// The nftables TPROXY interception: transparent TCP listeners on loopback, the table that
// marks and hands over what the settings cover, the policy rule and local route that bring
// marked packets to lo, and the relay of declined flows.

#include <fmt/core.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <asio/connect.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <future>
#include <thread>

#include "file_text.hpp"
#include "flow_loop.hpp"
#include "interception_rules.hpp"
#include "ip_prefix.hpp"
#include "mark_filter.hpp"
#include "owner_turns.hpp"
#include "qv/base/log.hpp"
#include "qv/base/repeat_log.hpp"
#include "qv/base/socket_mark.hpp"
#include "qv/netext/interception.hpp"
#include "qv/netext/process_table.hpp"
#include "qv/netext/relay_budget.hpp"
#include "qv/netext/socket_holders.hpp"
#include "qv/netext/socket_splice.hpp"
#include "route_netlink.hpp"
#include "tproxy_flow.hpp"
#include "tproxy_udp.hpp"

namespace qv::netext {
namespace {

using asio::ip::tcp;
using base::RepeatLog;
using network::RouteNetlink;
using network::RoutingRule;

constexpr std::string_view kInterceptionLog = "qv_netext::split";
// A flood of refusals writes one line per interval.
constexpr auto kRefusalLogInterval = std::chrono::seconds(10);
// Connections taken off a listener between two flows' set-ups: a flood that keeps the listener
// full still leaves the waiting flows their turns.
constexpr int kMaxAcceptsAtOnce = 512;

SocketAddress socket_address(const tcp::endpoint& endpoint) {
  return SocketAddress{endpoint.address().is_v4() ? AF_INET : AF_INET6,
                       endpoint.address().to_string(), endpoint.port()};
}

// Removes the table, the rules at our priority and our table's routes; nothing to do is fine.
void remove_interception(const InterceptionOptions& options) {
  // Adding the table first lets the delete succeed when there was none; nft would otherwise report
  // an error for a missing table.
  auto removed =
      network::run_nft("removing the interception",
                       fmt::format("add table inet {0}\ndelete table inet {0}\n", options.table));
  if (!removed) base::log::warn(kInterceptionLog, "{}", removed.error());
  auto netlink = RouteNetlink::connect();
  if (!netlink) return;
  // An empty keep list deletes every rule at the priority, and likewise every route of the table
  // below. Each step logs its own failure and lets the next one run.
  auto rules = netlink->delete_rules_except(options.rule_priority, {});
  if (!rules)
    base::log::warn(kInterceptionLog, "removing the interception's rules: {}", rules.error());
  auto routes = netlink->delete_routes_except(options.route_table, {});
  if (!routes)
    base::log::warn(kInterceptionLog, "removing the interception's routes: {}", routes.error());
}

// Relays a declined flow from a socket with the pass mark, the way the app's traffic would
// have gone: both directions spliced until each side has ended, an error ending both.
class PassRelay : public std::enable_shared_from_this<PassRelay> {
 public:
  // The remote socket takes its executor from app_, which therefore has to be declared before it.
  PassRelay(tcp::socket app, std::uint32_t mark, RelayBudget::Slot slot)
      : app_(std::move(app)), remote_(app_.get_executor()), mark_(mark), slot_(std::move(slot)) {}

  // The local address of the app's socket is the destination the app asked for, so that is where
  // the relay connects.
  void start() {
    asio::error_code error;
    const auto destination = app_.local_endpoint(error);
    // Opened by hand rather than by the connect, because the mark must be on the socket before its
    // first packet leaves.
    if (!error) remote_.open(destination.protocol(), error);
    if (!error && !base::mark_socket(remote_.native_handle(), mark_)) {
      error = asio::error_code(errno, asio::system_category());
    }
    if (error) {
      end();
      return;
    }
    // The handler's shared pointer is what keeps the relay alive while it connects; the caller
    // that started it holds none.
    remote_.async_connect(destination, [self = shared_from_this()](asio::error_code error) {
      if (!error) error = self->splice();
      if (error) self->end();
    });
  }

 private:
  asio::error_code splice() {
    // The splice gets descriptors of its own, while app_ and remote_ stay here for end to reset
    // and close. A failure of either duplication is reported as EMFILE.
    auto app = base::UniqueFd::duplicate(app_.native_handle());
    auto remote = base::UniqueFd::duplicate(remote_.native_handle());
    if (!app || !remote) return asio::error_code(EMFILE, asio::system_category());
    // The splice's handler keeps this relay until both directions ended or one failed.
    splice_ = start_socket_splice(
        std::move(*app), std::move(*remote), app_.get_executor(),
        [self = shared_from_this()](SocketSplice::Direction, std::optional<NetworkError> error) {
          if (error) {
            self->end();
          } else if (++self->ended_ == 2) {
            // One direction may end long before the other, as when an app half-closes after its
            // request and still reads the answer. The first end raises the count to 1 and changes
            // nothing else; the second makes it 2 and stops the splice.
            self->splice_->stop();
          }
        });
    return {};
  }

  // Also reached before any splice exists, when the opening, marking or connecting failed, so the
  // app sees a reset in those cases too.
  void end() {
    // The duplicates go first, so that the app's reset is its socket's last close.
    if (splice_) splice_->stop();
    asio::error_code ignored;
    app_.set_option(asio::socket_base::linger(true, 0), ignored);
    app_.close(ignored);
    remote_.close(ignored);
  }

  tcp::socket app_;
  tcp::socket remote_;
  std::uint32_t mark_;
  std::shared_ptr<SocketSplice> splice_;
  int ended_ = 0;
  RelayBudget::Slot slot_;
};

// Owns the listeners, the loop and the one thread that runs it. Accepting, admitting, setting up
// and relaying start on that thread, while apply and clear change the system from the caller's
// thread. A TCP connection passes from admit, which counts it and finds its owner, through
// waiting_ to set_up, which offers it to the handler. Listen must have succeeded before apply,
// which reads the listeners' ports.
class TproxyInterception final : public Interception {
 public:
  // The work guard keeps the loop's run from returning while no connection or timer is pending.
  TproxyInterception(InterceptionOptions options, FlowHandler handler)
      : options_(std::move(options)), handler_(std::move(handler)), work_(io_.get_executor()) {}

  ~TproxyInterception() override {
    // The kernel stops diverting traffic first, so no new connections are sent to listeners that
    // are about to go. The thread is joined before the members it uses are taken down.
    clear();
    io_.stop();
    if (thread_.joinable()) thread_.join();
    // The flows that relays still hold let go of their sockets while the loop exists.
    loop_->end();
    udp_.clear();
  }

  Result<void, std::string> listen() {
    auto v4 = open_listener(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    if (!v4) return qv::unexpected(std::move(v4.error()));
    listeners_.push_back(std::move(*v4));
    // IPv6 is optional: without its listener the interception covers IPv4 alone, and apply skips
    // the IPv6 route and rule. Port 0 lets the kernel choose a free port for each listener.
    if (auto v6 = open_listener(tcp::endpoint(asio::ip::make_address("::1"), 0))) {
      listeners_.push_back(std::move(*v6));
    }
    // The handlers keep a reference to the acceptor; it stays valid because the vector holds
    // pointers, not the acceptors themselves.
    for (auto& listener : listeners_) accept_next(*listener);
    for (const char* loopback : {"127.0.0.1", "::1"}) {
      auto udp = std::make_unique<network::UdpInterception>(loop_, handler_, options_.pass_mark);
      auto port = udp->listen(asio::ip::make_address(loopback));
      if (!port) {
        base::log::warn(kInterceptionLog, "{}", port.error());
        // A missing UDP listener does not fail the start; its port stays empty and is passed on
        // that way to the script.
        continue;
      }
      (std::string_view(loopback) == "::1" ? udp_ports_.second : udp_ports_.first) = *port;
      udp_.push_back(std::move(udp));
    }
    // Started last, so the set-up above runs without another thread touching the same members.
    thread_ = std::thread([this] { io_.run(); });
    ::pthread_setname_np(thread_.native_handle(), "qv-split-flows");
    return {};
  }

  Result<void, std::string> apply(const ProxyNetworkSettings& settings) override {
    // With no included rules there is nothing to intercept, so an earlier interception is taken
    // down.
    if (settings.includedNetworkRules.empty()) {
      clear();
      return {};
    }
    network::InterceptionPorts ports{listeners_[0]->local_endpoint().port(), std::nullopt,
                                     udp_ports_.first, udp_ports_.second};
    if (listeners_.size() > 1) ports.tcp6 = listeners_[1]->local_endpoint().port();
    // Built before anything is changed: settings that can't be expressed leave the system and the
    // record as they were.
    auto script = network::interception_script(options_, settings, ports);
    if (!script) return qv::unexpected(std::move(script.error()));
    // Recorded before the system changes, so a crash leaves nothing the next start misses.
    auto recorded = record(true);
    if (!recorded) return recorded;
    auto netlink = RouteNetlink::connect();
    if (!netlink) return qv::unexpected(std::move(netlink.error()));
    const int lo = static_cast<int>(::if_nametoindex("lo"));
    for (const int family : {AF_INET, AF_INET6}) {
      if (family == AF_INET6 && !ports.tcp6) continue;
      // A local route for the whole family makes the kernel deliver a marked packet to this
      // machine although its destination address is foreign.
      auto route =
          netlink->replace_route(options_.route_table, network::any_prefix(family), lo, RTN_LOCAL);
      if (!route) return route;
    }
    std::vector<RoutingRule> rules;
    for (const int family : {AF_INET, AF_INET6}) {
      if (family == AF_INET6 && !ports.tcp6) continue;
      rules.push_back(RoutingRule{.family = family,
                                  .priority = options_.rule_priority,
                                  .destination = std::nullopt,
                                  .unless_mark = std::nullopt,
                                  .with_mark = options_.intercept_mark,
                                  .table = options_.route_table,
                                  .ip_protocol = std::nullopt,
                                  .destination_port = std::nullopt,
                                  .suppress_default_routes = false});
    }
    auto existing = netlink->rules(options_.rule_priority);
    // A repeated apply finds the expected count, 2 rules with IPv6 or 1 without, and leaves them
    // in place, so marked packets keep their route meanwhile. After a first start the count is 0
    // and they are added.
    if (!existing || existing->size() != rules.size()) {
      auto cleared = netlink->delete_rules_except(options_.rule_priority, {});
      if (!cleared) return cleared;
      for (const auto& rule : rules) {
        auto added = netlink->add_rule(rule);
        if (!added) return added;
      }
    }
    // The table that marks packets comes last, when the route and rules that carry marked packets
    // already exist.
    return network::run_nft("intercepting flows", *script);
  }

  void clear() override {
    // Makes a second clear, or the destructor's clear after one, do nothing.
    if (!installed_) return;
    remove_interception(options_);
    auto recorded = record(false);
    if (!recorded) base::log::warn(kInterceptionLog, "{}", recorded.error());
  }

 private:
  // Each step runs only if the ones before it succeeded, so the error reported at the end is that
  // of the first failure.
  Result<std::unique_ptr<tcp::acceptor>, std::string> open_listener(const tcp::endpoint& at) {
    auto acceptor = std::make_unique<tcp::acceptor>(io_);
    asio::error_code error;
    acceptor->open(at.protocol(), error);
    const int on = 1;
    const bool v4 = at.address().is_v4();
    // TPROXY hands over connections whose destination is not an address of this machine, and the
    // listening socket must be transparent to take them.
    if (!error && ::setsockopt(acceptor->native_handle(), v4 ? SOL_IP : SOL_IPV6,
                               v4 ? IP_TRANSPARENT : IPV6_TRANSPARENT, &on, sizeof on) != 0) {
      error = asio::error_code(errno, asio::system_category());
    }
    if (!error) acceptor->bind(at, error);
    if (!error) acceptor->listen(asio::socket_base::max_listen_connections, error);
    // take_waiting accepts until the listener has nothing more.
    if (!error) acceptor->non_blocking(true, error);
    if (error) {
      return qv::unexpected(
          fmt::format("listening on {}: {}", at.address().to_string(), error.message()));
    }
    return acceptor;
  }

  // Each accepted connection is counted at once, refused at once past its owner's cap, and
  // otherwise waits for its owner's turn to be set up.
  void accept_next(tcp::acceptor& listener) {
    listener.async_accept([this, &listener](asio::error_code error, tcp::socket socket) {
      // An aborted accept means the listener is closing, so the chain ends here; otherwise each
      // completion starts the next accept.
      if (error == asio::error::operation_aborted) return;
      if (!error) {
        admit(std::move(socket));
        take_waiting(listener);
        schedule_set_up();
      }
      accept_next(listener);
    });
  }

  // The connections already waiting on the listener, up to a bound.
  void take_waiting(tcp::acceptor& listener) {
    for (int taken = 0; taken < kMaxAcceptsAtOnce; ++taken) {
      asio::error_code error;
      tcp::socket socket(io_);
      listener.accept(socket, error);
      // On a non-blocking listener an empty queue shows up as an error, which is the usual way out
      // of the loop.
      if (error) return;
      admit(std::move(socket));
    }
  }

  void admit(tcp::socket socket) {
    asio::error_code error;
    const auto app = socket.remote_endpoint(error);
    const auto destination = socket.local_endpoint(error);
    if (error) return;
    // The replies to the app are not intercepted again.
    base::mark_socket(socket.native_handle(), options_.pass_mark);
    // The lookup is made from the app's side of the connection: its own address comes first and
    // the destination second.
    const auto identity =
        socket_identity(IPPROTO_TCP, socket_address(app), socket_address(destination));
    // Connections whose owner can't be found share one count, so they are capped together.
    const uid_t owner = identity ? identity->uid : RelayBudget::kUnknownOwner;
    auto slot = budget_.take(owner);
    if (!slot) {
      refuse(socket, owner);
      return;
    }
    // The slot goes along into the queue, so a waiting connection counts against its owner's cap
    // just like a running relay.
    waiting_.push(owner, Waiting{std::move(socket), identity, std::move(*slot)});
  }

  // At most one turn is posted at a time, and a turn sets up one flow before posting the next.
  // Three waiting flows thus take three turns, with the loop's other handlers able to run in
  // between.
  void schedule_set_up() {
    if (set_up_scheduled_ || waiting_.empty()) return;
    set_up_scheduled_ = true;
    asio::post(io_, [this] {
      // Cleared before the call at the end of this turn, which would otherwise return at once and
      // leave the queue standing.
      set_up_scheduled_ = false;
      // Taking new arrivals first lets an owner who has just connected compete for this turn with
      // those already queued.
      for (auto& listener : listeners_) take_waiting(*listener);
      if (auto next = waiting_.pop()) set_up(std::move(*next));
      schedule_set_up();
    });
  }

  // A connection between admit and set_up. Dropping one closes its socket and gives back its slot.
  struct Waiting {
    tcp::socket socket;
    std::optional<SocketIdentity> identity;
    RelayBudget::Slot slot;
  };

  void set_up(Waiting waiting) {
    // Finding the process is left until the flow's turn; admit looks up just the socket's
    // identity, which it needs for the cap.
    auto metaData = waiting.identity ? owner_of(*waiting.identity) : FlowMetaData{};
    auto flow = network::TproxyTcpFlow::make(loop_, std::move(waiting.socket), std::move(metaData),
                                             std::move(waiting.slot));
    // True means the handler took the flow. When it declines, the socket and the slot move out of
    // the flow into the relay, so the connection stays counted until the relay is gone.
    if (handler_(flow)) return;
    std::make_shared<PassRelay>(std::move(flow->socket()), options_.pass_mark,
                                std::move(flow->slot()))
        ->start();
  }

  // A flow past its owner's cap, or the total's, ends at once with a reset.
  void refuse(tcp::socket& socket, uid_t owner) {
    asio::error_code ignored;
    // Set before the close, so that the app gets a reset at once instead of a connection that
    // opens and then ends normally.
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
    auto line = refusals_.line(
        fmt::format("refused a flow of {}: {} relays of its uid, {} in all",
                    owner == RelayBudget::kUnknownOwner ? std::string("an unknown uid")
                                                        : fmt::format("uid {}", owner),
                    budget_.in_use(owner), budget_.in_use()));
    // No line comes back while the log interval is being held, and the refusal then passes
    // silently.
    if (line) base::log::warn(kInterceptionLog, "{}", *line);
  }

  // Goes from the socket's inode and uid to a process, then to its executable. The start time is
  // paired with the pid because the system reuses pids. A process that exits between the lookups
  // yields empty metadata, as an unknown one does.
  FlowMetaData owner_of(const SocketIdentity& identity) {
    const auto pid = holders_.holder(identity.inode, identity.uid);
    if (!pid) return {};
    auto start = process_start_time(*pid);
    auto executable = process_executable(*pid);
    if (!start || !executable) return {};
    return FlowMetaData{std::move(*executable), AuditToken{*pid, *start}};
  }

  Result<void, std::string> record(bool installed) {
    // Set before the file is written, so that clear still does its work if the write or a later
    // step of apply fails.
    installed_ = installed;
    if (options_.state_file.empty()) return {};
    if (!installed) {
      ::unlink(options_.state_file.c_str());
      return {};
    }
    // The doubled braces are fmt's escape for literal ones; the result is a single JSON object on
    // one line.
    return network::replace_atomically(
        options_.state_file,
        fmt::format("{{\"table\":\"{}\",\"rule_priority\":{},\"route_table\":{}}}\n",
                    options_.table, options_.rule_priority, options_.route_table),
        0600);
  }

  InterceptionOptions options_;
  FlowHandler handler_;
  // The hint of 1 tells asio that a single thread runs this context. It is declared ahead of the
  // sockets, guard and loop that refer to it, so it is destroyed after them.
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  const std::shared_ptr<network::FlowLoop> loop_ =
      std::make_shared<network::FlowLoop>(io_.get_executor());
  // Index 0 is the IPv4 listener; index 1 exists when the IPv6 one could be opened.
  std::vector<std::unique_ptr<tcp::acceptor>> listeners_;
  std::vector<std::unique_ptr<network::UdpInterception>> udp_;
  // The IPv4 port is first and the IPv6 port second, each empty when its listener failed.
  std::pair<std::optional<std::uint16_t>, std::optional<std::uint16_t>> udp_ports_;
  std::thread thread_;
  bool installed_ = false;
  // Used on the interception's thread only (the budget's slots end on any thread).
  RelayBudget budget_;
  SocketHolders holders_;
  RepeatLog refusals_{kRefusalLogInterval};
  // Queued per owner, so one uid with many connections does not hold back the turns of the others.
  network::OwnerTurns<Waiting> waiting_;
  bool set_up_scheduled_ = false;
};

}  // namespace

Result<std::unique_ptr<Interception>, std::string> make_tproxy_interception(
    InterceptionOptions options, FlowHandler handler) {
  auto interception = std::make_unique<TproxyInterception>(std::move(options), std::move(handler));
  auto listening = interception->listen();
  // On failure the object is destroyed with nothing installed and no thread started, so its
  // destructor leaves the system alone.
  if (!listening) return qv::unexpected(std::move(listening.error()));
  return std::unique_ptr<Interception>(std::move(interception));
}

void restore_interception(const InterceptionOptions& options) {
  // The file decides just the log line and its own deletion; the removal runs either way, so
  // leftovers without a record are cleared too.
  const bool recorded = !options.state_file.empty() && std::filesystem::exists(options.state_file);
  if (recorded) base::log::info(kInterceptionLog, "removing the interception the last run left");
  remove_interception(options);
  // Deleted after the removal, so a process that dies halfway leaves the record for the next
  // start.
  if (recorded) ::unlink(options.state_file.c_str());
}

}  // namespace qv::netext
