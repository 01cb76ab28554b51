/*
 * Builds a small network of two linked namespaces, an "internet" that runs the local service and a
 * "machine" that uses it. create fills in the options and calls build, which adds the addresses,
 * starts the service, writes the files that stand in for /etc and, if wanted, starts an nghttpx
 * and tinyproxy exit. Whatever opens sockets from this process enters the internet namespace
 * first, because a socket belongs to the namespace its thread is in. The offer methods store their
 * choice and send the service a freshly computed list of locations.
 */
#include "qv/world/service_world.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "names.hpp"
#include "qv/base/encoding.hpp"
#include "qv/base/unique_fd.hpp"

namespace qv::world {
namespace {

constexpr auto kCaptureStartBudget = std::chrono::seconds(10);
// "ip netns exec" lays each entry of /etc/netns/<name> over the entry of the same name in /etc,
// for the command it runs.
constexpr std::string_view kNetnsEtc = "/etc/netns";
constexpr std::string_view kSystemOpensslConfig = "/etc/ssl/openssl.cnf";
// What tcpdump prints once it captures.
constexpr std::string_view kCapturingLine = "listening on";
// tinyproxy's port on the internet's loopback, behind nghttpx.
constexpr std::uint16_t kTinyproxyPort = 3128;
// One limit for tinyproxy and nghttpx together, not for each.
constexpr auto kProgramStartBudget = std::chrono::seconds(20);

// Replaces the whole file. The text goes out in a single write, and a short count is reported as a
// failure.
Result<void> write_file(const std::filesystem::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return qv::unexpected(fmt::format("cannot write {}", path.native()));
  const auto written = ::write(fd, text.data(), text.size());
  ::close(fd);
  if (written != static_cast<ssize_t>(text.size())) {
    return qv::unexpected(fmt::format("cannot write {}", path.native()));
  }
  return {};
}

// Gives two characters a byte, so 6 bytes make 12 characters. Without random data the process ends
// rather than go on with a predictable credential.
std::string random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> random(bytes);
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) std::abort();
  return base::hex_encode(random);
}

// Whether something in the calling thread's namespace accepts TCP at `address`:`port`.
bool accepts(std::string_view address, std::uint16_t port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  // inet_pton needs a closing zero byte, which a string_view does not promise, hence the copy.
  if (::inet_pton(AF_INET, std::string(address).c_str(), &to.sin_addr) != 1) return false;
  return fd.get() >= 0 && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
}

// The build's throw-away release key (its private half), when the build made one.
std::optional<std::string> update_signing_key() {
#ifdef QV_UPDATE_SIGNING_KEY_FILE
  // Only the first line counts.
  std::ifstream file(QV_UPDATE_SIGNING_KEY_FILE);
  std::string key;
  if (std::getline(file, key) && !key.empty()) return key;
#endif
  // Reached without the macro, but also when the file cannot be read or its first line is empty.
  return std::nullopt;
}

Result<void> copy_into(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code error;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
  if (error) {
    return qv::unexpected(
        fmt::format("cannot copy {} to {}: {}", from.native(), to.native(), error.message()));
  }
  return {};
}

// The /etc/netns folders of machines whose world process no longer lives (or, at first, that an
// earlier process with this id left).
void remove_leftover_machine_etc() {
  static std::once_flag removed;
  // Once per process and before its first world: this process's own pid counts as left over here,
  // so a later pass would delete the folders of worlds still in use.
  std::call_once(removed, [] {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(kNetnsEtc, error)) {
      const auto pid = names::owner_pid(entry.path().filename().native(), names::kPrefix);
      if (pid && (*pid == ::getpid() || !names::alive(*pid))) {
        std::filesystem::remove_all(entry.path(), error);
      }
    }
  });
}

// The written file hides the system's hosts file, so the names for the loopback have to be listed
// again.
constexpr std::string_view kLocalHosts =
    "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n";

std::string origin_hosts() {
  std::string lines;
  for (const auto& origin : ServiceWorld::kOrigins) {
    lines += fmt::format("{}\t{}\n", origin.address, origin.name);
  }
  return lines;
}

std::string hosts_file() {
  std::string names;
  for (const auto name : ServiceWorld::kServiceHostNames) names += fmt::format(" {}", name);
  std::string exits;
  for (const auto& exit : ServiceWorld::kExits) {
    exits += fmt::format("{}\t{}\n", exit.address, exit.host_name);
  }
  exits += fmt::format("{}\t{}\n", ServiceWorld::kNghttpxExit.address,
                       ServiceWorld::kNghttpxExit.host_name);
  // Each service name was added with a space in front, so " a b" becomes "a b" here. substr(1)
  // would throw on an empty string, so there must be at least one service name.
  return fmt::format("{}{}\t{}\n{}{}", kLocalHosts, ServiceWorld::kInternetAddress, names.substr(1),
                     exits, origin_hosts());
}

// The service's default locations, their servers at the world's addresses.
std::vector<local_service::OfferLocation> world_locations(
    const std::optional<local_service::StealthOffer>& stealth) {
  // Starts from the service's own defaults and changes only what ties a server to this world, so
  // the other fields keep their default values.
  auto locations = local_service::LocalService::Options{}.locations;
  for (auto& location : locations) {
    for (auto& server : location.servers) {
      server.address = std::string(ServiceWorld::kInternetAddress);
      server.wireguard_port = ServiceWorld::kWireGuardPort;
      server.dns = std::string(ServiceWorld::kDnsAddress);
      // An empty value also clears an offer that the defaults may hold.
      server.stealth = stealth;
      // Adjusts an existing OpenVPN entry but does not add one to a server without it.
      if (server.openvpn)
        server.openvpn->address = std::string(ServiceWorld::kOpenVpnServerAddress);
    }
  }
  return locations;
}

}  // namespace

// The log is read only after the process has ended, so it includes what tcpdump writes while
// shutting down.
std::string PacketCapture::stop() {
  process_->stop();
  return process_->log();
}

Result<std::unique_ptr<ServiceWorld>> ServiceWorld::create(Options options) {
  if (auto reason = unavailable()) return qv::unexpected(std::move(*reason));
  remove_leftover_machine_etc();
  auto world = World::create();
  if (!world) return qv::unexpected(std::move(world.error()));
  // From here on an early return destroys the half-built world, and the destructor copes with
  // parts that were not made.
  std::unique_ptr<ServiceWorld> made(new ServiceWorld(std::move(*world)));
  if (options.nghttpx_exit) {
    // The presence of this credential is the switch for the extra exit: build, start_service and
    // the steps after them test it. It must therefore be set before build runs, as must the lease.
    made->nghttpx_credential_ =
        local_service::FixedCredential{"qv-" + random_hex(6), random_hex(24)};
  }
  made->exit_lease_ = options.exit_lease;
  if (auto built = made->build(); !built) return qv::unexpected(std::move(built.error()));
  return made;
}

// The service goes first, while the namespaces its servers run in still exist, and the world goes
// last. An empty path means that the folder was never made.
ServiceWorld::~ServiceWorld() {
  service_.reset();
  std::error_code ignored;
  if (!machine_etc_.empty()) std::filesystem::remove_all(machine_etc_, ignored);
  if (!internet_etc_.empty()) std::filesystem::remove_all(internet_etc_, ignored);
  world_.reset();
}

// The order matters: the addresses must exist before the service binds to them, and the link
// before the machine's default route can point across it.
Result<void> ServiceWorld::build() {
  auto internet = world_->add_namespace("internet");
  if (!internet) return qv::unexpected(std::move(internet.error()));
  internet_ = *internet;
  auto machine = world_->add_namespace("machine");
  if (!machine) return qv::unexpected(std::move(machine.error()));
  machine_ = *machine;
  if (auto linked = world_->link(*internet_, fmt::format("{}/24", kInternetAddress), *machine_,
                                 fmt::format("{}/24", kMachineAddress));
      !linked) {
    return linked;
  }
  // The target sits on the internet's loopback, so the machine reaches it only by its default
  // route, while the OpenVPN and stealth servers get further addresses on the link's interface.
  // That interface is named after the other side: "to-" and the machine's role.
  const std::vector<std::pair<const Namespace*, std::vector<std::string>>> steps = {
      {internet_, {"ip", "address", "add", fmt::format("{}/32", kTargetAddress), "dev", "lo"}},
      {internet_,
       {"ip", "address", "add", fmt::format("{}/24", kOpenVpnServerAddress), "dev",
        fmt::format("to-{}", machine_->role())}},
      {machine_, {"ip", "route", "add", "default", "via", std::string(kInternetAddress)}},
      {internet_,
       {"ip", "address", "add", fmt::format("{}/24", kStealthServerAddress), "dev",
        fmt::format("to-{}", machine_->role())}},
  };
  for (const auto& [ns, step] : steps) {
    if (auto done = ns->check(step); !done) return qv::unexpected(std::move(done.error()));
  }
  // start_service builds the same list. The two must agree, since each exit the service is told
  // about needs its address here.
  std::vector<Exit> exits(kExits.begin(), kExits.end());
  if (nghttpx_credential_) exits.push_back(kNghttpxExit);
  for (const auto& exit : exits) {
    if (auto done = internet_->check({"ip", "address", "add", fmt::format("{}/24", exit.address),
                                      "dev", fmt::format("to-{}", machine_->role())});
        !done) {
      return qv::unexpected(std::move(done.error()));
    }
  }
  // Like the target, the origins are on the loopback and are reached by routing.
  for (const auto& origin : kOrigins) {
    if (auto done = internet_->check(
            {"ip", "address", "add", fmt::format("{}/32", origin.address), "dev", "lo"});
        !done) {
      return qv::unexpected(std::move(done.error()));
    }
  }
  // The service must run before the files are written, because write_machine_etc copies its CA
  // certificate. The nghttpx exit comes last: it needs a certificate from the service, and its
  // programs should start with the internet's hosts file in place.
  if (auto started = start_service(); !started) return started;
  if (auto written = write_machine_etc(); !written) return written;
  if (!nghttpx_credential_) return {};
  return start_nghttpx_exit();
}

Result<void> ServiceWorld::start_service() {
  // The control socket of a WireGuard interface is visible across the whole computer, so the name
  // must differ between worlds that run side by side.
  wireguard_interface_ = world_->unique_interface_name();
  local_service::LocalService::Options options;
  options.bind_address = std::string(kInternetAddress);
  options.port = kServicePort;
  options.state_dir = world_->directory() / "service";
  for (const auto name : kServiceHostNames) options.host_names.emplace_back(name);
  // No stealth offer at first, although the stealth server is configured below; offer_stealth
  // announces it later.
  options.locations = world_locations(std::nullopt);
  options.openvpn = local_service::OpenVpnServerOptions{
      .address = std::string(kOpenVpnServerAddress), .dns = std::string(kDnsAddress)};
  options.wireguard = local_service::WireGuardServerOptions{wireguard_interface_, kWireGuardPort,
                                                            std::string(kTunnelAddress)};
  options.update_signing_key = update_signing_key();
  options.stealth_server =
      local_service::StealthServerSettings{.address = std::string(kStealthServerAddress)};
  options.dns = local_service::DnsServerOptions{
      std::string(kDnsAddress), {{std::string(kTargetName), std::string(kTargetAddress)}}};
  // Collected while the origins are listed, then given to each exit as its table of names, so that
  // an exit can find the origins by name.
  std::map<std::string, std::string> origin_addresses;
  for (const auto& origin : kOrigins) {
    origin_addresses.emplace(origin.name, origin.address);
    options.browser.origins.push_back(
        local_service::OriginOptions{.name = std::string(origin.name),
                                     .address = std::string(origin.address),
                                     .port = origin.port,
                                     .tls = origin.tls,
                                     .fixture_node = std::nullopt});
  }
  std::vector<Exit> exits(kExits.begin(), kExits.end());
  if (nghttpx_credential_) exits.push_back(kNghttpxExit);
  for (const auto& exit : exits) {
    local_service::BrowserExitOptions browser_exit;
    browser_exit.id = std::string(exit.id);
    browser_exit.host_name = std::string(exit.host_name);
    browser_exit.address = std::string(exit.address);
    browser_exit.modes = {{1, 443}, {6, 443}};
    // Three cases: an exit that is not leased gets no lease, a leased one gets exit_lease_ when
    // that is set, and otherwise it keeps the default lease of BrowserExitOptions.
    if (!exit.leased) browser_exit.lease.reset();
    if (exit.leased && exit_lease_) browser_exit.lease = exit_lease_;
    browser_exit.probe_url = std::string(kProbeUrl);
    browser_exit.egress_ip = std::string(exit.address);
    browser_exit.egress_address = std::string(exit.address);
    browser_exit.hosts = origin_addresses;
    // Only the nghttpx exit carries the credential, the same one that start_nghttpx_exit writes
    // into tinyproxy's configuration.
    if (exit.id == kNghttpxExit.id) browser_exit.external = nghttpx_credential_;
    options.browser.exits.push_back(std::move(browser_exit));
  }

  // The service's socket, threads and servers belong to the namespace its start runs in.
  auto entered = internet_->enter();
  // The guard must stay alive until start has returned; it takes the thread back when the method
  // ends, on failure too.
  if (!entered) return qv::unexpected(std::move(entered.error()));
  auto service = local_service::LocalService::start(std::move(options));
  if (!service) return qv::unexpected(fmt::format("local service: {}", service.error()));
  service_ = std::move(*service);
  return {};
}

Result<void> ServiceWorld::write_machine_etc() {
  // The folder must bear the namespace's full name, because "ip netns exec" looks it up by that.
  const auto etc = std::filesystem::path(kNetnsEtc) / machine_->name();
  std::error_code error;
  std::filesystem::create_directories(etc / "ssl" / "certs", error);
  if (error)
    return qv::unexpected(fmt::format("cannot make {}: {}", etc.native(), error.message()));
  // Set before the files exist, so that the destructor removes a half-written folder too.
  machine_etc_ = etc;
  if (auto done = write_file(etc / "hosts", hosts_file()); !done) return done;
  if (auto done = write_file(etc / "resolv.conf", fmt::format("nameserver {}\n", kInternetAddress));
      !done) {
    return done;
  }
  // The ssl folder covers all of /etc/ssl inside the machine, so OpenSSL's configuration would be
  // missing there without this copy.
  if (auto done = copy_into(kSystemOpensslConfig, etc / "ssl" / "openssl.cnf"); !done) return done;
  // Takes the place of the system's bundle, so programs that read this path accept certificates
  // issued by the world's service.
  if (auto done = copy_into(service_->ca_file(), etc / "ssl" / "certs" / "ca-certificates.crt");
      !done) {
    return done;
  }
  const auto internet_etc = std::filesystem::path(kNetnsEtc) / internet_->name();
  std::filesystem::create_directories(internet_etc, error);
  if (error) {
    return qv::unexpected(
        fmt::format("cannot make {}: {}", internet_etc.native(), error.message()));
  }
  internet_etc_ = internet_etc;
  // Only the origins: the product's names mean nothing inside the internet.
  return write_file(internet_etc / "hosts", fmt::format("{}{}", kLocalHosts, origin_hosts()));
}

// A client speaks TLS to nghttpx on the exit's address, nghttpx passes the request to tinyproxy on
// the loopback, and tinyproxy connects to the origin. Configuration and keys are written before
// either program starts, since both read them at start.
Result<void> ServiceWorld::start_nghttpx_exit() {
  const auto folder = world_->directory() / "nghttpx";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return qv::unexpected(fmt::format("cannot make {}", folder.native()));
  // Issued for both the name and the address, by the service whose CA file the machine has in its
  // bundle.
  auto issued = service_->issue_certificate({std::string(kNghttpxExit.host_name)},
                                            {std::string(kNghttpxExit.address)});
  if (!issued) return qv::unexpected(fmt::format("nghttpx certificate: {}", issued.error()));
  if (auto done = write_file(folder / "certificate.pem", issued->certificate_pem); !done) {
    return done;
  }
  if (auto done = write_file(folder / "key.pem", issued->key_pem); !done) return done;

  // tinyproxy dials from the exit's address and checks the credential nghttpx passes on.
  std::string ports;
  // Once a ConnectPort line is present, tinyproxy refuses CONNECT to ports that are not listed, so
  // each origin's port needs a line.
  for (const auto& origin : kOrigins) ports += fmt::format("ConnectPort {}\n", origin.port);
  const auto tinyproxy_conf = fmt::format(
      "Port {}\nListen 127.0.0.1\nBind {}\nAllow 127.0.0.1\nTimeout 60\nMaxClients 200\n"
      "LogLevel Info\nDisableViaHeader Yes\nBasicAuth {} {}\n{}",
      kTinyproxyPort, kNghttpxExit.address, nghttpx_credential_->username,
      nghttpx_credential_->password, ports);
  if (auto done = write_file(folder / "tinyproxy.conf", tinyproxy_conf); !done) return done;
  const auto nghttpx_conf = fmt::format(
      "frontend={},443\nbackend=127.0.0.1,{}\nhttp2-proxy=yes\nworkers=1\nno-ocsp=yes\n"
      // Its default of 8 tinyproxy connections per target would queue concurrent CONNECTs.
      "backend-connections-per-host=256\n"
      "private-key-file={}\ncertificate-file={}\n",
      kNghttpxExit.address, kTinyproxyPort, (folder / "key.pem").native(),
      (folder / "certificate.pem").native());
  if (auto done = write_file(folder / "nghttpx.conf", nghttpx_conf); !done) return done;

  // -d keeps tinyproxy in the foreground. If it went into the background, the process started here
  // would end and running would report it as gone.
  auto tinyproxy =
      internet_->spawn({"tinyproxy", "-d", "-c", (folder / "tinyproxy.conf").native()});
  if (!tinyproxy) return qv::unexpected(std::move(tinyproxy.error()));
  auto nghttpx = internet_->spawn({"nghttpx", "--conf", (folder / "nghttpx.conf").native()});
  if (!nghttpx) return qv::unexpected(std::move(nghttpx.error()));
  auto entered = internet_->enter();
  if (!entered) return qv::unexpected(std::move(entered.error()));
  const auto deadline = std::chrono::steady_clock::now() + kProgramStartBudget;
  // Both ports have to accept in the same round. A program that has ended is reported at once with
  // its log, instead of waiting for the time to run out.
  while (!accepts("127.0.0.1", kTinyproxyPort) || !accepts(kNghttpxExit.address, 443)) {
    for (Process* process : {*tinyproxy, *nghttpx}) {
      if (!process->running()) {
        return qv::unexpected(fmt::format("{} ended at start: {}",
                                          process->log_path().filename().native(), process->log()));
      }
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return qv::unexpected(fmt::format("nghttpx or tinyproxy did not start: {} {}",
                                        (*tinyproxy)->log(), (*nghttpx)->log()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Set only after both programs answer, so nghttpx_pid and tinyproxy_pid return nothing before
  // that or without this exit.
  nghttpx_ = *nghttpx;
  tinyproxy_ = *tinyproxy;
  return {};
}

std::optional<pid_t> ServiceWorld::nghttpx_pid() const {
  return nghttpx_ ? std::optional(nghttpx_->pid()) : std::nullopt;
}

std::optional<pid_t> ServiceWorld::tinyproxy_pid() const {
  return tinyproxy_ ? std::optional(tinyproxy_->pid()) : std::nullopt;
}

// Each end of the link is named after the namespace on the other side, so the machine's end
// carries the internet's role.
std::string ServiceWorld::machine_interface() const {
  return fmt::format("to-{}", internet_->role());
}

Result<PacketCapture> ServiceWorld::capture(const std::vector<std::string>& filter) const {
  // Immediate mode: packets are printed as they come, not in batches, so nothing is lost
  // when the capture is stopped right after the traffic it watches. The kernel's ring holds a
  // frame per packet of the snapshot length: short snapshots and a large buffer keep a burst
  // from being dropped while tcpdump waits for a processor.
  std::vector<std::string> argv = {"tcpdump", "-l",   "-n", "--immediate-mode", "-s", "256",
                                   "-B",      "8192", "-i", machine_interface()};
  // The filter words follow the options, where tcpdump expects its expression; an empty filter
  // captures everything on the interface.
  argv.insert(argv.end(), filter.begin(), filter.end());
  auto process = machine_->spawn(argv);
  if (!process) return qv::unexpected(std::move(process.error()));
  const auto deadline = std::chrono::steady_clock::now() + kCaptureStartBudget;
  // Returning earlier would let the caller send packets before tcpdump listens, and these would be
  // missing from the capture.
  while ((*process)->log().find(kCapturingLine) == std::string::npos) {
    if (!(*process)->running()) {
      return qv::unexpected(fmt::format("tcpdump ended at start: {}", (*process)->log()));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return qv::unexpected(fmt::format("tcpdump did not start: {}", (*process)->log()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return PacketCapture(*process);
}

// The list is computed anew from all the stored choices, so this call keeps earlier extra
// locations and TCP ports, and later offers keep stealth.
void ServiceWorld::offer_stealth() {
  stealth_offered_ = true;
  service_->set_locations(locations());
}

// Replaces the earlier extra ids rather than adding to them; an empty list takes the extra
// locations away again.
void ServiceWorld::offer_locations(std::vector<std::string> ids) {
  extra_location_ids_ = std::move(ids);
  service_->set_locations(locations());
}

void ServiceWorld::offer_openvpn_tcp_ports(std::vector<std::uint16_t> ports) {
  openvpn_tcp_ports_ = std::move(ports);
  service_->set_locations(locations());
}

std::vector<local_service::OfferLocation> ServiceWorld::locations() const {
  std::optional<local_service::StealthOffer> stealth;
  if (stealth_offered_) {
    // Built from the same address and defaults as the settings in start_service, so the port, host
    // and path offered are those the server was given.
    const local_service::StealthServerSettings server{.address =
                                                          std::string(kStealthServerAddress)};
    local_service::StealthOffer offer;
    offer.address = fmt::format("{}:{}", kStealthServerAddress, server.port);
    offer.host = server.host_name;
    offer.path = server.path;
    stealth = offer;
  }
  auto locations = world_locations(stealth);
  // Changes the first location only, but before it is copied, so the extra locations take over the
  // ports as well. The default list must not be empty.
  for (auto& server : locations.front().servers) {
    if (server.openvpn && openvpn_tcp_ports_) server.openvpn->tcp_ports = *openvpn_tcp_ports_;
  }
  // A copy, not a reference: push_back may move the vector's elements and leave a reference
  // dangling.
  const auto first = locations.front();
  for (const auto& id : extra_location_ids_) {
    // An extra location differs from the first in its id alone and leads to the same servers.
    auto extra = first;
    extra.id = id;
    locations.push_back(std::move(extra));
  }
  return locations;
}

// Stopping works from any namespace the caller is in, as nothing here enters one; starting again
// has to enter the internet.
void ServiceWorld::stop_wireguard_server() const {
  service_->stop_wireguard_server();
}

// The guard keeps the thread inside during the start, so that sockets opened on it belong to the
// internet as they did at first.
Result<void> ServiceWorld::start_wireguard_server() const {
  auto entered = internet_->enter();
  if (!entered) return qv::unexpected(std::move(entered.error()));
  auto started = service_->start_wireguard_server();
  if (!started) return qv::unexpected(std::move(started.error()));
  return {};
}

void ServiceWorld::stop_openvpn_servers() const {
  service_->stop_openvpn_servers();
}

// Enters the internet for the same reason as start_wireguard_server.
Result<void> ServiceWorld::start_openvpn_servers() const {
  auto entered = internet_->enter();
  if (!entered) return qv::unexpected(std::move(entered.error()));
  auto started = service_->start_openvpn_servers();
  if (!started) return qv::unexpected(std::move(started.error()));
  return {};
}

// Starts the variant from inside the internet and hands back the number the service returns for
// it; a failure to enter or to start comes back as the error.
Result<std::uint16_t> ServiceWorld::start_openvpn_variant(
    local_service::OpenVpnVariant variant) const {
  auto entered = internet_->enter();
  if (!entered) return qv::unexpected(std::move(entered.error()));
  auto started = service_->start_openvpn_variant(variant);
  if (!started) return qv::unexpected(std::move(started.error()));
  return *started;
}

}  // namespace qv::world
