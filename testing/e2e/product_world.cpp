#include "product_world.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace qv::e2e {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(200);
constexpr auto kStartBudget = std::chrono::seconds(10);
constexpr auto kConnectBudget = std::chrono::seconds(30);
constexpr auto kStopBudget = std::chrono::seconds(15);

bool is_down(netext::VpnStatus status) {
  return status == netext::VpnStatus::Disconnected || status == netext::VpnStatus::Invalid;
}

bool with_service_port(const Packet& packet, std::uint16_t port) {
  const auto endpoint = fmt::format("{}.{}", world::ServiceWorld::kInternetAddress, port);
  return packet.source == endpoint || packet.destination == endpoint;
}

// `setpriv` in front of argv: the command runs with the uid and gid alone.
std::vector<std::string> as_user(uid_t uid, gid_t gid, const std::vector<std::string>& argv) {
  std::vector<std::string> command = {"setpriv", fmt::format("--reuid={}", uid),
                                      fmt::format("--regid={}", gid), "--clear-groups", "--"};
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

}  // namespace

std::vector<Packet> packets(const std::string& capture) {
  std::vector<Packet> found;
  std::istringstream text(capture);
  for (std::string line; std::getline(text, line);) {
    // "<time> IP <source> > <destination>: <what>"
    std::istringstream words(line);
    std::string time, family, source, arrow, destination;
    if (!(words >> time >> family >> source >> arrow >> destination) || family != "IP" ||
        arrow != ">" || !destination.ends_with(':')) {
      continue;
    }
    destination.pop_back();
    std::string what;
    std::getline(words >> std::ws, what);
    found.push_back({source, destination, what, line});
  }
  return found;
}

std::string describe(const std::vector<Packet>& packets) {
  std::string text;
  for (const auto& packet : packets) text += packet.line + "\n";
  return text;
}

bool ProductWorld::eventually(const std::function<bool()>& done, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

bool is_wireguard(const Packet& packet) {
  return with_service_port(packet, world::ServiceWorld::kWireGuardPort) &&
         packet.what.starts_with("UDP");
}

bool is_service_api(const Packet& packet) {
  return with_service_port(packet, world::ServiceWorld::kServicePort) &&
         packet.what.starts_with("Flags");
}

bool is_stealth_server(const Packet& packet) {
  const auto endpoint = fmt::format("{}.443", world::ServiceWorld::kStealthServerAddress);
  return (packet.source == endpoint || packet.destination == endpoint) &&
         packet.what.starts_with("Flags");
}

bool is_openvpn_server(const Packet& packet) {
  const auto address = world::ServiceWorld::kOpenVpnServerAddress;
  const auto at_server = [&](const std::string& endpoint) {
    return endpoint == address ||
           (endpoint.starts_with(address) && endpoint.size() > address.size() &&
            endpoint[address.size()] == '.');
  };
  return at_server(packet.source) || at_server(packet.destination);
}

bool is_wireguard_refused(const Packet& packet) {
  const auto refusal =
      fmt::format("ICMP {} udp port {} unreachable", world::ServiceWorld::kInternetAddress,
                  world::ServiceWorld::kWireGuardPort);
  return packet.source == world::ServiceWorld::kInternetAddress && packet.what.starts_with(refusal);
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::chrono::duration<double> process_cpu(pid_t pid) {
  const std::string text = read_text(fmt::format("/proc/{}/stat", pid));
  const auto name_end = text.rfind(')');
  if (name_end == std::string::npos) return {};
  std::istringstream fields(text.substr(name_end + 2));
  std::string field;
  double ticks = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index >= 14) ticks += std::stod(field);
  }
  return std::chrono::duration<double>(ticks / static_cast<double>(::sysconf(_SC_CLK_TCK)));
}

void ProductWorld::SetUp() {
  if (auto reason = world::unavailable()) GTEST_SKIP() << *reason;
  auto made = world::ServiceWorld::create();
  ASSERT_TRUE(made.has_value()) << made.error();
  world_ = std::move(*made);
  world_->service().add_token(std::string(kToken));
  directory_ = world_->world().directory() / "product";
  std::error_code error;
  std::filesystem::create_directories(directory_, error);
  ASSERT_FALSE(error) << directory_ << ": " << error.message();
  // Other users may pass through to the socket (the service keeps its folder 0755 and the
  // state folder 0700); they list nothing.
  std::filesystem::permissions(world_->world().directory(),
                               std::filesystem::perms::owner_all |
                                   std::filesystem::perms::group_exec |
                                   std::filesystem::perms::others_exec,
                               error);
  ASSERT_FALSE(error) << error.message();

  if (!extension_at_set_up_) {
    client_ = std::make_unique<netext::VpnServiceClient>(socket_path());
    return;
  }
  ASSERT_NO_FATAL_FAILURE(start_extension());
}

std::vector<std::string> ProductWorld::extension_command() const {
  std::vector<std::string> argv = {QV_TUNNEL_EXTENSION_PROGRAM, "--socket", socket_path().native(),
                                   "--state-dir", state_path().native()};
  argv.insert(argv.end(), extension_arguments_.begin(), extension_arguments_.end());
  return argv;
}

void ProductWorld::start_extension() {
  auto spawned = world_->machine().spawn(extension_command());
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  extension_ = *spawned;
  client_ = std::make_unique<netext::VpnServiceClient>(socket_path());
  // A killed extension leaves its socket file behind: wait for an answer, not for the file.
  const auto deadline = std::chrono::steady_clock::now() + kStartBudget;
  while (!std::filesystem::exists(socket_path()) || !client_->status()) {
    ASSERT_TRUE(extension_->running()) << extension_->log();
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << extension_->log();
    std::this_thread::sleep_for(kPollInterval);
  }
}

void ProductWorld::kill_extension() {
  ASSERT_NE(extension_, nullptr);
  ::kill(extension_->pid(), SIGKILL);
  extension_->stop();
}

void ProductWorld::restart_extension() {
  ASSERT_NO_FATAL_FAILURE(kill_extension());
  ASSERT_NO_FATAL_FAILURE(start_extension());
}

world::Output ProductWorld::run_as(uid_t uid, gid_t gid,
                                   const std::vector<std::string>& argv) const {
  return in_machine(as_user(uid, gid, argv));
}

world::Result<world::Process*> ProductWorld::spawn_as(uid_t uid, gid_t gid,
                                                      const std::vector<std::string>& argv) const {
  return world_->machine().spawn(as_user(uid, gid, argv));
}

void ProductWorld::TearDown() {
  if (extension_ != nullptr) {
    if (client_ && extension_->running()) {
      disarm_on_demand();
      stop();
    }
    extension_->stop(std::chrono::seconds(5));
  }
  world_.reset();
}

// As a user's disconnect does: a tunnel the app armed On-Demand for would otherwise start again.
void ProductWorld::disarm_on_demand() {
  auto loaded = client_->load_configuration();
  if (!loaded || !*loaded || !(*loaded)->on_demand_enabled) return;
  netext::TunnelConfiguration configuration = **loaded;
  configuration.on_demand_enabled = false;
  auto saved = client_->save_configuration(configuration);
  EXPECT_TRUE(saved.has_value()) << saved.error();
}

void ProductWorld::save_settings(const Json& settings) {
  netext::TunnelConfiguration configuration;
  configuration.provider_configuration["settings"] = settings.dump();
  configuration.description = "Quorvel VPN";
  configuration.enabled = true;
  auto saved = client_->save_configuration(configuration);
  ASSERT_TRUE(saved.has_value()) << saved.error();
}

void ProductWorld::start() {
  const Json options = {{"connect", {{"location", kLocation}, {"token", kToken}}}};
  auto started = client_->start(options);
  ASSERT_TRUE(started.has_value()) << started.error();
}

void ProductWorld::stop() {
  auto stopped = client_->stop();
  EXPECT_TRUE(stopped.has_value()) << stopped.error();
  wait_until_down();
}

void ProductWorld::wait_until_down() {
  const auto deadline = std::chrono::steady_clock::now() + kStopBudget;
  while (!is_down(service_status()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kPollInterval);
  }
  EXPECT_TRUE(is_down(service_status())) << extension_log();
}

Result<Json, std::string> ProductWorld::request(const Json& request) {
  const std::string message = Json{{"id", next_message_id_++}, {"request", request}}.dump();
  auto reply = client_->send_message(
      std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
  if (!reply) return qv::unexpected(std::move(reply.error()));
  if (!*reply) return qv::unexpected(std::string("the core gave no reply"));
  const std::string text((*reply)->begin(), (*reply)->end());
  const Json answer = Json::parse(text.substr(0, text.find('\n')), nullptr, false);
  if (!answer.is_object() || answer.value("type", "") != "response" ||
      !answer.contains("response")) {
    return qv::unexpected(fmt::format("not a response: {}", text));
  }
  return answer["response"];
}

Result<Json, std::string> ProductWorld::get_state() {
  auto response = request({{"type", "get_state"}});
  if (!response) return qv::unexpected(std::move(response.error()));
  if (response->value("type", "") != "state" || !response->contains("state")) {
    return qv::unexpected(fmt::format("not a state: {}", response->dump()));
  }
  return (*response)["state"];
}

Json ProductWorld::wait_for_state(std::string_view type, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    auto state = get_state();
    Json last = state ? *state : Json{{"error", state.error()}};
    if (last.value("type", "") == type || std::chrono::steady_clock::now() >= deadline) {
      return last;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

netext::VpnStatus ProductWorld::service_status() {
  auto report = client_->status();
  EXPECT_TRUE(report.has_value()) << report.error();
  return report ? report->status : netext::VpnStatus::Invalid;
}

void ProductWorld::connect(const Json& settings) {
  ASSERT_NO_FATAL_FAILURE(save_settings(settings));
  ASSERT_NO_FATAL_FAILURE(start());
  const Json state = wait_for_state("connected", kConnectBudget);
  ASSERT_EQ(state.value("type", ""), "connected") << state.dump() << "\n" << extension_log();
}

world::Output ProductWorld::in_machine(const std::vector<std::string>& argv) const {
  auto output = world_->machine().run(argv);
  EXPECT_TRUE(output.has_value()) << output.error();
  return output.value_or(world::Output{-1, {}});
}

void ProductWorld::set_sysctl(const std::string& name, const std::string& value) const {
  const auto set = in_machine({"sysctl", "-w", fmt::format("{}={}", name, value)});
  EXPECT_EQ(set.status, 0) << set.text;
}

void ProductWorld::set_rp_filter(const std::string& value) const {
  set_sysctl("net.ipv4.conf.all.rp_filter", value);
  set_sysctl(fmt::format("net.ipv4.conf.{}.rp_filter", world_->machine_interface()), value);
}

world::Output ProductWorld::ping_target() const {
  return in_machine(
      {"ping", "-n", "-c", "2", "-W", "3", std::string(world::ServiceWorld::kTargetAddress)});
}

world::Result<world::Process*> ProductWorld::capture_tun() const {
  auto process = world_->machine().spawn(
      {"tcpdump", "-l", "-n", "--immediate-mode", "-s", "256", "-B", "8192", "-i", "qvtun0"});
  if (!process) return qv::unexpected(std::move(process.error()));
  const auto deadline = std::chrono::steady_clock::now() + kStartBudget;
  while ((*process)->log().find("listening on") == std::string::npos) {
    if (!(*process)->running() || std::chrono::steady_clock::now() > deadline) {
      return qv::unexpected(fmt::format("tcpdump did not start: {}", (*process)->log()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return *process;
}

std::string ProductWorld::extension_log() const {
  return extension_ != nullptr ? extension_->log() : std::string();
}

}  // namespace qv::e2e
