/*
 * Hosts the VPN service: one thread runs the io_context on which callers are accepted, checked and
 * served and the controllers do their work. start_system_vpn_service checks the options, prepares
 * the stored state, builds a VpnService and calls listen, which binds the socket, begins accepting
 * and launches the thread. stop only sets a flag that wakes wait; the real shutdown is the
 * destructor's, which posts shut_down to the service's thread, joins it and then releases the
 * members in a fixed order.
 */
#include <errno.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "configuration_store.hpp"
#include "connection.hpp"
#include "gate.hpp"
#include "parting_line.hpp"
#include "proxy_controller.hpp"
#include "qv/base/log.hpp"
#include "qv/base/private_folder.hpp"
#include "qv/base/repeat_log.hpp"
#include "qv/netext/service_host.hpp"
#include "qv/xpc/peer_policy.hpp"
#include "qv/xpc/public_socket.hpp"
#include "state_files.hpp"
#include "tunnel_controller.hpp"

namespace qv::netext {
namespace {

using base::RepeatLog;

constexpr std::string_view kServiceLog = "qv_netext::service";
// Callers served at once; the next one gets an error line and the close.
constexpr std::size_t kMaxCallers = 64;
// After a failed accept the next waits this long, so a lasting failure cannot spin.
constexpr auto kAcceptPause = std::chrono::milliseconds(50);
// A line per this interval at most for each kind of repeated failure.
constexpr auto kRepeatInterval = std::chrono::seconds(10);

class VpnService final : public SystemVpnService {
 public:
  using Protocol = asio::local::stream_protocol;

  VpnService(ServiceOptions options, ServiceHost host, ConfigurationStore store,
             ConfigurationStore split_store)
      : options_(std::move(options)),
        host_(std::move(host)),
        store_(std::move(store)),
        split_store_(std::move(split_store)),
        gate_(std::make_shared<Gate>(io_.get_executor())),
        work_(io_.get_executor()),
        acceptor_(io_) {
    // Both controllers get plain pointers to the stores and the clock, so these must outlive them;
    // the destructor resets the controllers explicitly, before any member goes.
    controller_ = std::make_unique<TunnelController>(TunnelController::Setup{
        .executor = io_.get_executor(),
        .gate = gate_,
        .clock = host_.clock,
        .store = &store_,
        .make_provider = options_.provider,
        .make_network = host_.make_network,
        .network = options_.network,
        .start_timeout = options_.start_timeout,
        .stop_timeout = host_.stop_timeout,
        .running_marker = running_marker_file(options_.state_dir),
        .watch_path = host_.watch_path,
        .hold_block = host_.hold_block,
    });
    split_proxy_ = std::make_unique<ProxyController>(ProxyController::Setup{
        .executor = io_.get_executor(),
        .gate = gate_,
        .clock = host_.clock,
        .store = &split_store_,
        .make_provider = options_.split_proxy,
        .make_interception = host_.make_interception,
        .verifier = host_.code_verifier,
        .socket_mark = options_.network.socket_mark,
        .start_timeout = options_.start_timeout,
        .stop_timeout = host_.stop_timeout,
    });
  }

  ~VpnService() override {
    // Goes first, since its handlers refer to the controller by plain pointer.
    sleep_watcher_.reset();
    // Posted so that it runs on the service's thread. If listen failed before the thread was
    // started, nobody runs it and there is nothing to join.
    asio::post(io_, [this] { shut_down(); });
    if (thread_.joinable()) thread_.join();
    // Closed before the controllers are reset, because work posted through the gate holds plain
    // pointers to them.
    gate_->close();
    connections_.clear();
    split_proxy_.reset();
    controller_.reset();
    // Only a service that bound the path removes it; one that failed to bind leaves the file there
    // alone.
    if (bound_) ::unlink(options_.socket_path.c_str());
    if (spare_descriptor_ >= 0) ::close(spare_descriptor_);
  }

  Result<void, std::string> listen() {
    auto bound = xpc::bind_public_socket(acceptor_, options_.socket_path);
    if (!bound) return bound;
    bound_ = true;
    asio::error_code error;
    acceptor_.listen(asio::socket_base::max_listen_connections, error);
    // Lets accept4 in shed_waiting_caller return at once when the waiting caller has already left,
    // instead of blocking the service's thread.
    if (!error) acceptor_.native_non_blocking(true, error);
    if (error) return unexpected(fmt::format("listening: {}", error.message()));
    spare_descriptor_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    accept_next();
    watch_sleep();
    // Queued here and run by thread_, so the controller is driven from the service's thread from
    // the start. Resuming an interrupted tunnel comes before On-Demand gets its say.
    asio::post(io_, [this] {
      controller_->resume_after_restart();
      controller_->start_on_demand();
    });
    thread_ = std::thread([this] { io_.run(); });
    ::pthread_setname_np(thread_.native_handle(), "qv-vpn-service");
    base::log::info(kServiceLog, "listening on {}", options_.socket_path.string());
    return {};
  }

  void wait() override {
    std::unique_lock lock(mutex_);
    // The condition is tested before waiting, so a stop that came earlier returns at once, and a
    // spurious wake-up goes back to waiting.
    stopped_.wait(lock, [this] { return stop_requested_; });
  }

  void stop() override {
    std::lock_guard lock(mutex_);
    stop_requested_ = true;
    stopped_.notify_all();
  }

 private:
  // One accept is pending at a time, and each handler arranges the next: directly after a caller,
  // or through accept_failed after an error. Closing the acceptor ends the chain. With 64
  // connections open, the 65th caller gets the parting line and accepting goes on.
  void accept_next() {
    acceptor_.async_accept([this](asio::error_code error, Protocol::socket socket) {
      if (error == asio::error::operation_aborted || !acceptor_.is_open()) return;
      if (error) {
        accept_failed(error);
        return;
      }
      if (connections_.size() >= kMaxCallers) {
        send_parting_line(std::move(socket), too_many_callers_line(kMaxCallers));
        log_repeated(too_many_callers_, "refused a caller: {} callers are connected", kMaxCallers);
      } else {
        serve(std::move(socket));
      }
      accept_next();
    });
  }

  // Out of descriptors, the waiting caller would make every accept fail at once again: the
  // spare descriptor makes room to take it off the queue and close it. Either way the next
  // accept waits a moment.
  void accept_failed(const asio::error_code& error) {
    // no_descriptors is the process's own limit (EMFILE), ENFILE the whole system's; other errors
    // leave the queue alone and just wait.
    if (error == asio::error::no_descriptors || error.value() == ENFILE) shed_waiting_caller();
    log_repeated(accept_errors_, "accepting a caller: {}", error.message());
    accept_pause_.expires_after(kAcceptPause);
    accept_pause_.async_wait([this](asio::error_code error) {
      if (!error && acceptor_.is_open()) accept_next();
    });
  }

  void shed_waiting_caller() {
    // The order matters: closing the spare frees one descriptor, the accept uses it, closing the
    // caller frees it again, and the reopen takes it back for the next time.
    if (spare_descriptor_ >= 0) ::close(spare_descriptor_);
    const int caller = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (caller >= 0) ::close(caller);
    spare_descriptor_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }

  template <class... Args>
  static void log_repeated(RepeatLog& repeats, fmt::format_string<Args...> format, Args&&... args) {
    // An empty result means the line is held back for now, so a flood of equal failures does not
    // flood the log.
    auto line = repeats.line(fmt::format(format, std::forward<Args>(args)...));
    if (line) base::log::warn(kServiceLog, "{}", *line);
  }

  void watch_sleep() {
    if (!host_.watch_sleep) return;
    // The handlers capture the gate and the controller, not the service, and post through the
    // gate, so the controller is reached on the service's thread whichever thread the watcher
    // calls from.
    auto gate = gate_;
    TunnelController* controller = controller_.get();
    sleep_watcher_ = host_.watch_sleep(SleepHandlers{
        .will_sleep =
            [gate, controller](std::function<void()> done) {
              gate->post([controller, done] { controller->will_sleep(done); });
            },
        .did_wake = [gate, controller] { gate->post([controller] { controller->did_wake(); }); },
    });
  }

  // The caller is checked before anything it sent is read.
  void serve(Protocol::socket socket) {
    xpc::PeerPolicy policy{.allowed_uid = options_.allowed_uid,
                           .allowed_gid = options_.allowed_gid};
    // With no executable set the list of programs stays empty, and the policy carries only the
    // user and the group.
    if (options_.allowed_executable) policy.programs.push_back(*options_.allowed_executable);
    auto allowed = xpc::check_peer(socket.native_handle(), policy);
    if (!allowed) {
      log_repeated(refused_callers_, "{}", allowed.error());
      send_parting_line(std::move(socket), refusal_line());
      return;
    }
    auto connection = std::make_shared<Connection>(
        std::move(socket), *controller_, *split_proxy_, gate_, [this](Connection* closed) {
          std::erase_if(connections_, [closed](const auto& c) { return c.get() == closed; });
        });
    // Inserted before start, so that a connection that closes during start is found and erased by
    // its callback. The set holds a reference that keeps the connection alive until then.
    connections_.insert(connection);
    connection->start();
  }

  // On the service's thread: no new callers, the open connections closed, a running tunnel
  // stopped; the thread ends once no session is left.
  void shut_down() {
    asio::error_code ignored;
    acceptor_.close(ignored);
    accept_pause_.cancel();
    // A copy, because closing a connection can run the callback that erases it from connections_,
    // which would invalidate the iterator of a loop over the set itself.
    auto open = connections_;
    for (const auto& connection : open) connection->close();
    // The split proxy ends first: its relays need no tunnel, but its interception must go.
    split_proxy_->shut_down([this] { controller_->shut_down([this] { io_.stop(); }); });
  }

  ServiceOptions options_;
  ServiceHost host_;
  ConfigurationStore store_;
  ConfigurationStore split_store_;
  // Declared before the acceptor and the timer built on it: members are destroyed in reverse
  // order, so those go while the io_context still exists.
  asio::io_context io_;
  std::shared_ptr<Gate> gate_;
  // Keeps io_.run from returning while nothing is pending; the thread ends through io_.stop, the
  // last step of shut_down.
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  Protocol::acceptor acceptor_;
  std::unique_ptr<TunnelController> controller_;
  std::unique_ptr<ProxyController> split_proxy_;
  std::set<std::shared_ptr<Connection>> connections_;
  std::unique_ptr<SleepWatcher> sleep_watcher_;
  std::thread thread_;
  bool bound_ = false;
  asio::steady_timer accept_pause_{io_};
  int spare_descriptor_ = -1;
  base::RepeatLog accept_errors_{kRepeatInterval};
  base::RepeatLog too_many_callers_{kRepeatInterval};
  base::RepeatLog refused_callers_{kRepeatInterval};

  // Guards stop_requested_, which wait and stop share across threads; the connections and the
  // acceptor are not covered by it.
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stop_requested_ = false;
};

}  // namespace

// Fails before any socket is bound if the options, the host, a store or a private folder is not
// usable. The defaults are filled in before the options and the host are moved into the service.
Result<std::unique_ptr<SystemVpnService>, std::string> start_system_vpn_service(
    ServiceOptions options, ServiceHost host) {
  if (!options.provider) return unexpected(std::string("no provider factory"));
  if (!host.make_network || !host.clock) return unexpected(std::string("an incomplete host"));
  auto store = ConfigurationStore::open(options.state_dir);
  if (!store) return unexpected(std::move(store.error()));
  auto split_store =
      ConfigurationStore::open(options.state_dir, ConfigurationStore::kSplitProxyFileName);
  if (!split_store) return unexpected(std::move(split_store.error()));
  for (const auto& folder : options.private_folders) {
    auto prepared = base::prepare_private_folder(folder);
    if (!prepared) return unexpected(std::move(prepared.error()));
  }
  // Filled in before restore_network, so that the restore and the later sessions use the same
  // state file.
  if (options.network.state_file.empty()) {
    options.network.state_file = network_state_file(options.state_dir);
  }
  // Before anyone can start a session: what a process that died left behind.
  if (host.restore_network) host.restore_network(options.network);
  if (!host.make_interception) {
    host.make_interception = [](FlowHandler) -> Result<std::unique_ptr<Interception>, std::string> {
      return unexpected(std::string("flows cannot be intercepted here"));
    };
  }
  // Returns a null provider, which ProxyController::start reports as a provider that could not be
  // made; the tunnel is unaffected.
  if (!options.split_proxy) {
    options.split_proxy = [](std::shared_ptr<ProxySystem>) {
      return std::shared_ptr<TransparentProxyProvider>();
    };
  }
  auto service = std::make_unique<VpnService>(std::move(options), std::move(host),
                                              std::move(*store), std::move(*split_store));
  auto listening = service->listen();
  // The service is destroyed on this return, and its destructor copes with a thread that was never
  // started.
  if (!listening) return unexpected(std::move(listening.error()));
  return service;
}

}  // namespace qv::netext
