#include <errno.h>
#include <fmt/core.h>
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "configuration_store.hpp"
#include "connection.hpp"
#include "gate.hpp"
#include "peer_check.hpp"
#include "qv/base/log.hpp"
#include "qv/netext/service_host.hpp"
#include "tunnel_controller.hpp"

namespace qv::netext {
namespace {

constexpr std::string_view kLog = "qv_netext::service";

std::string system_text(std::string_view what, const std::filesystem::path& path) {
  return fmt::format("{} {}: {}", what, path.string(), ::strerror(errno));
}

// The socket's folder: made when missing, owned by this process's user and writable by it
// alone (0755), so nobody else can replace the socket.
Result<void, std::string> prepare_socket_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    return unexpected(system_text("creating", folder));
  }
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return unexpected(system_text("reading", folder));
  if (!S_ISDIR(info.st_mode)) return unexpected(fmt::format("{} is not a folder", folder.string()));
  if (info.st_uid != ::geteuid()) {
    return unexpected(fmt::format("{} belongs to another user", folder.string()));
  }
  if ((info.st_mode & 07777) != 0755 && ::chmod(folder.c_str(), 0755) != 0) {
    return unexpected(system_text("protecting", folder));
  }
  return {};
}

// A socket left by an earlier run is removed; any other file there is an error.
Result<void, std::string> remove_stale_socket(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return unexpected(system_text("reading", path));
  }
  if (!S_ISSOCK(info.st_mode)) {
    return unexpected(fmt::format("{} exists and is not a socket", path.string()));
  }
  if (::unlink(path.c_str()) != 0) return unexpected(system_text("removing", path));
  return {};
}

class VpnService final : public SystemVpnService {
 public:
  using Protocol = asio::local::stream_protocol;

  VpnService(ServiceOptions options, ServiceHost host, ConfigurationStore store)
      : options_(std::move(options)),
        host_(std::move(host)),
        store_(std::move(store)),
        gate_(std::make_shared<Gate>(io_.get_executor())),
        work_(io_.get_executor()),
        acceptor_(io_) {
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
        .running_marker = options_.state_dir / "tunnel-running",
    });
  }

  ~VpnService() override {
    sleep_watcher_.reset();
    asio::post(io_, [this] { shut_down(); });
    if (thread_.joinable()) thread_.join();
    gate_->close();
    connections_.clear();
    controller_.reset();
    if (bound_) ::unlink(options_.socket_path.c_str());
  }

  Result<void, std::string> listen() {
    auto folder = prepare_socket_folder(options_.socket_path.parent_path());
    if (!folder) return folder;
    auto stale = remove_stale_socket(options_.socket_path);
    if (!stale) return stale;
    asio::error_code error;
    acceptor_.open(Protocol(), error);
    if (!error) acceptor_.bind(Protocol::endpoint(options_.socket_path.native()), error);
    bound_ = !error;
    if (error) {
      return unexpected(
          fmt::format("binding {}: {}", options_.socket_path.string(), error.message()));
    }
    // Every caller is checked before it is served, so anyone may connect.
    if (::chmod(options_.socket_path.c_str(), 0666) != 0) {
      return unexpected(system_text("opening", options_.socket_path));
    }
    acceptor_.listen(asio::socket_base::max_listen_connections, error);
    if (error) return unexpected(fmt::format("listening: {}", error.message()));
    accept_next();
    watch_sleep();
    asio::post(io_, [this] { controller_->resume_after_restart(); });
    thread_ = std::thread([this] { io_.run(); });
    ::pthread_setname_np(thread_.native_handle(), "qv-vpn-service");
    base::log::info(kLog, "listening on {}", options_.socket_path.string());
    return {};
  }

  void wait() override {
    std::unique_lock lock(mutex_);
    stopped_.wait(lock, [this] { return stop_requested_; });
  }

  void stop() override {
    std::lock_guard lock(mutex_);
    stop_requested_ = true;
    stopped_.notify_all();
  }

 private:
  void accept_next() {
    acceptor_.async_accept([this](asio::error_code error, Protocol::socket socket) {
      if (error) {
        if (error != asio::error::operation_aborted) {
          base::log::error(kLog, "accepting a caller: {}", error.message());
        }
        if (acceptor_.is_open() && error != asio::error::operation_aborted) accept_next();
        return;
      }
      serve(std::move(socket));
      accept_next();
    });
  }

  void watch_sleep() {
    if (!host_.watch_sleep) return;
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
    const PeerPolicy policy{options_.allowed_uid, options_.allowed_gid,
                            options_.allowed_executable};
    auto allowed = check_peer(socket.native_handle(), policy);
    if (!allowed) {
      base::log::warn(kLog, "{}", allowed.error());
      asio::error_code ignored;
      socket.close(ignored);
      return;
    }
    auto connection = std::make_shared<Connection>(
        std::move(socket), *controller_, gate_, [this](Connection* closed) {
          std::erase_if(connections_, [closed](const auto& c) { return c.get() == closed; });
        });
    connections_.insert(connection);
    connection->start();
  }

  // On the service's thread: no new callers, the open connections closed, a running tunnel
  // stopped; the thread ends once no session is left.
  void shut_down() {
    asio::error_code ignored;
    acceptor_.close(ignored);
    auto open = connections_;
    for (const auto& connection : open) connection->close();
    controller_->shut_down([this] { io_.stop(); });
  }

  ServiceOptions options_;
  ServiceHost host_;
  ConfigurationStore store_;
  asio::io_context io_;
  std::shared_ptr<Gate> gate_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  Protocol::acceptor acceptor_;
  std::unique_ptr<TunnelController> controller_;
  std::set<std::shared_ptr<Connection>> connections_;
  std::unique_ptr<SleepWatcher> sleep_watcher_;
  std::thread thread_;
  bool bound_ = false;

  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stop_requested_ = false;
};

}  // namespace

Result<std::unique_ptr<SystemVpnService>, std::string> start_system_vpn_service(
    ServiceOptions options, ServiceHost host) {
  if (!options.provider) return unexpected(std::string("no provider factory"));
  if (!host.make_network || !host.clock) return unexpected(std::string("an incomplete host"));
  auto store = ConfigurationStore::open(options.state_dir);
  if (!store) return unexpected(std::move(store.error()));
  if (options.network.state_file.empty()) {
    options.network.state_file = options.state_dir / "network-state.json";
  }
  // Before anyone can start a session: what a process that died left behind.
  if (host.restore_network) host.restore_network(options.network);
  auto service =
      std::make_unique<VpnService>(std::move(options), std::move(host), std::move(*store));
  auto listening = service->listen();
  if (!listening) return unexpected(std::move(listening.error()));
  return service;
}

}  // namespace qv::netext
