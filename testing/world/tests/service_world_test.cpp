/*
 * Tests the service world from the machine's side with the real tools: curl for the API, wg for
 * the server's peers, ping and getent for traffic through the tunnel. The fixture builds a fresh
 * world for each test and registers the token that its API calls send. Tunnel tests add a client
 * configured from an offer that connect returned. The last test needs no service world: it runs
 * the stand-alone program in a bare namespace and checks that its servers end with it.
 */
#include "qv/world/service_world.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

namespace qv::world {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;

constexpr std::string_view kToken = "world-token";

std::string new_private_key() {
  // The newline that wg prints stays on the key; the key is only ever fed back to wg on standard
  // input.
  return check({"wg", "genkey"}).value();
}

std::string public_key_of(const std::string& private_key) {
  // The newline has to go, because this key is sent in JSON and compared with fields of the wg
  // dump.
  auto key = check({"wg", "pubkey"}, private_key).value();
  while (!key.empty() && key.back() == '\n') key.pop_back();
  return key;
}

// The value of a "name=value" line.
std::string line_value(const std::string& text, std::string_view name) {
  const auto start = text.find(fmt::format("{}=", name));
  if (start == std::string::npos) return {};
  // Only a newline ends the value, so the "=" padding of a base64 key is kept: "key=abc=" gives
  // "abc=". Without a newline the rest of the text is taken.
  const auto value = start + name.size() + 1;
  return text.substr(value, text.find('\n', value) - value);
}

class ServiceWorldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so no test sees a null world_.
    if (auto reason = unavailable()) GTEST_SKIP() << *reason;
    auto made = ServiceWorld::create();
    ASSERT_TRUE(made.has_value()) << made.error();
    world_ = std::move(*made);
    // post() sends this token as its bearer credential, so it is registered before any call.
    world_->service().add_token(std::string(kToken));
  }

  // curl in the machine, as the product's own calls go: by the built-in host name.
  Output curl(const std::vector<std::string>& arguments) const {
    // -sS hides the progress meter but keeps error messages, which the checks print. The time
    // limit keeps a silent service from hanging the test.
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto output = world_->machine().run(argv);
    EXPECT_TRUE(output.has_value()) << output.error();
    // Status -1 lets the caller's own check on the status fail instead of reading a missing
    // output.
    return output.value_or(Output{-1, {}});
  }

  Json post(const std::string& path, const Json& body) const {
    const auto output = curl({"-X", "POST", "-H", fmt::format("Authorization: Bearer {}", kToken),
                              "-H", "Content-Type: application/json", "--data", body.dump(),
                              "https://api.quorvel.com" + path});
    // Without --fail, curl ends with 0 for HTTP errors too, so this checks the transfer and not
    // the HTTP status.
    EXPECT_EQ(output.status, 0) << output.text;
    // With exceptions off, a body that is not JSON gives a discarded value, and the check below
    // can then show the text.
    Json answer = Json::parse(output.text, nullptr, false);
    EXPECT_FALSE(answer.is_discarded()) << output.text;
    return answer;
  }

  // The WireGuard server's peers: public key to allowed IPs, from `wg show <if> dump`.
  std::map<std::string, std::string> server_peers() const {
    const auto dump =
        world_->internet().check({"wg", "show", world_->wireguard_interface(), "dump"});
    EXPECT_TRUE(dump.has_value()) << dump.error();
    std::map<std::string, std::string> peers;
    std::istringstream lines(dump.value_or(""));
    std::string line;
    std::getline(lines, line);  // the interface itself
    while (std::getline(lines, line)) {
      std::vector<std::string> fields;
      std::istringstream words(line);
      for (std::string field; std::getline(words, field, '\t');) fields.push_back(field);
      // A peer line starts with public key, preshared key, endpoint and allowed IPs, so the
      // allowed IPs are at index 3.
      if (fields.size() > 3) peers[fields[0]] = fields[3];
    }
    return peers;
  }

  // Asks for the "local" location and returns the first endpoint offered. If the list is missing
  // or empty, at(0) throws and the test fails there.
  Json connect(const std::string& public_key) const {
    const Json answer =
        post("/v2/vpn/connect", {{"location", "local"}, {"client_public_key", public_key}});
    EXPECT_TRUE(answer.contains("endpoints")) << answer.dump();
    return answer.value("endpoints", Json::array()).at(0);
  }

  std::unique_ptr<ServiceWorld> world_;
};

TEST_F(ServiceWorldTest, ProductHostNamesLeadToTheServiceWhichTheMachineTrusts) {
  for (const auto host : ServiceWorld::kServiceHostNames) {
    // curl runs without --insecure, so status 0 also means that the machine accepted the
    // certificate for this host name.
    const auto output = curl({"-o", "/dev/null", "-w", "%{http_code} %{remote_ip}",
                              fmt::format("https://{}/world-probe", host)});
    EXPECT_EQ(output.status, 0) << host << ": " << output.text;
    // The 404 comes from the service, which has no such path, and the address shows where the name
    // led.
    EXPECT_EQ(output.text, fmt::format("404 {}", ServiceWorld::kInternetAddress)) << host;
  }
  const auto requests = world_->service().requests();
  // One request per host name: each of the calls above arrived at this service.
  ASSERT_EQ(requests.size(), ServiceWorld::kServiceHostNames.size());
  EXPECT_EQ(requests.front().path, "/world-probe");
  // The machine's files are its own: the internet namespace still has the system's.
  const auto hosts = world_->internet().check({"cat", "/etc/hosts"});
  ASSERT_TRUE(hosts.has_value()) << hosts.error();
  EXPECT_THAT(*hosts, Not(HasSubstr("api.quorvel.com")));
}

TEST_F(ServiceWorldTest, ExitsAnswerOverHttp2AtTheirOwnAddresses) {
  for (const auto& exit : ServiceWorld::kExits) {
    // The three written values are status, protocol version and peer address, so a fallback to
    // HTTP/1.1 would show as "1.1" in place of "2".
    const auto output = curl({"--http2", "-X", "POST", "-o", "/dev/null", "-w",
                              "%{http_code} %{http_version} %{remote_ip}",
                              fmt::format("https://{}/v1/lease/open", exit.host_name)});
    EXPECT_EQ(output.status, 0) << exit.host_name << ": " << output.text;
    // No credential: refused, by the exit itself.
    EXPECT_EQ(output.text, fmt::format("401 2 {}", exit.address)) << exit.host_name;
    // Each exit counts its own connections, and one curl call opens one.
    EXPECT_EQ(world_->service().exit(std::string(exit.id))->connections(), 1u);
  }
  // HTTP/1.1 alone is not spoken.
  const auto old = curl({"--http1.1", "-X", "POST", "https://exit-1.quorvel.com/v1/lease/open"});
  // This is curl's exit status, not an HTTP code: the exchange itself has to fail.
  EXPECT_NE(old.status, 0) << old.text;
}

TEST_F(ServiceWorldTest, ConnectAdmitsTheClientKeyAndReleaseRemovesIt) {
  const auto key = public_key_of(new_private_key());
  const Json endpoint = connect(key);
  EXPECT_EQ(endpoint.value("server_endpoint", ""),
            fmt::format("{}:{}", ServiceWorld::kInternetAddress, ServiceWorld::kWireGuardPort));
  EXPECT_EQ(endpoint.value("server_public_key", ""), world_->service().wireguard_public_key());
  EXPECT_EQ(endpoint.value("dns", ""), ServiceWorld::kDnsAddress);
  const auto allowed = fmt::format("{}/32,{}/128", endpoint.value("internal_ip", "?"),
                                   endpoint.value("internal_ipv6", "?"));
  // Comparing the whole map also shows that the server has no other peer.
  EXPECT_EQ(server_peers(), (std::map<std::string, std::string>{{key, allowed}}));

  const Json released = post("/v2/vpn/disconnect", {{"location", "local"}, {"public_key", key}});
  EXPECT_EQ(released, (Json{{"released", true}}));
  EXPECT_TRUE(server_peers().empty());

  // Catalogue ids lead to the same server.
  world_->offer_locations({"paris", "london"});
  // The same key is admitted again after its release, so the server must end up with one peer.
  const Json paris = post("/v2/vpn/connect", {{"location", "paris"}, {"client_public_key", key}});
  ASSERT_TRUE(paris.contains("endpoints")) << paris.dump();
  EXPECT_EQ(paris["endpoints"].at(0).value("server_endpoint", ""),
            endpoint.value("server_endpoint", ""));
  EXPECT_EQ(server_peers().size(), 1u);
}

TEST_F(ServiceWorldTest, RestartedServerGetsTheHeldPeersBack) {
  const auto kept = public_key_of(new_private_key());
  const auto released = public_key_of(new_private_key());
  // Three changes are arranged around the stop: this key is admitted before it and released during
  // it, while the other is admitted during it. Only a start that applies the service's current
  // list gives the right peers.
  connect(released);
  world_->stop_wireguard_server();
  // The interface goes away with the server, so wg has nothing to show.
  EXPECT_FALSE(world_->internet().check({"wg", "show", world_->wireguard_interface()}));
  // The API still answers while its server is dead.
  const Json endpoint = connect(kept);
  post("/v2/vpn/disconnect", {{"location", "local"}, {"public_key", released}});

  const auto started = world_->start_wireguard_server();
  ASSERT_TRUE(started.has_value()) << started.error();
  const auto allowed = fmt::format("{}/32,{}/128", endpoint.value("internal_ip", "?"),
                                   endpoint.value("internal_ipv6", "?"));
  // Exactly the kept key: the one released during the stop must not come back.
  EXPECT_EQ(server_peers(), (std::map<std::string, std::string>{{kept, allowed}}));
  const auto shown =
      world_->internet().check({"wg", "show", world_->wireguard_interface(), "public-key"});
  ASSERT_TRUE(shown.has_value()) << shown.error();
  // The server has to keep its key pair over a restart, or offers already handed out would name
  // the wrong key.
  EXPECT_EQ(*shown, world_->service().wireguard_public_key() + "\n");
}

// A WireGuard client set up by hand in the machine from an issued offer.
class TunnelTest : public ServiceWorldTest {
 protected:
  // An ASSERT here leaves only this helper, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to
  // stop as well.
  void start_client(const std::string& private_key, const Json& endpoint) {
    const Namespace& machine = world_->machine();
    interface_ = world_->world().unique_interface_name();
    auto process = machine.spawn({"wireguard-go", "-f", interface_});
    ASSERT_TRUE(process.has_value()) << process.error();
    const auto socket = std::filesystem::path("/var/run/wireguard") / (interface_ + ".sock");
    // 500 rounds of 20 ms wait about ten seconds. If the socket never appears, the first wg step
    // below fails and reports it.
    for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i) {
      ASSERT_TRUE((*process)->running()) << (*process)->log();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The order matters: the link has to be up before the kernel accepts routes through it. Only
    // the DNS and target addresses are routed into the tunnel, so WireGuard's own packets to the
    // server still leave by the machine's link.
    const std::vector<std::vector<std::string>> steps = {
        {"wg", "set", interface_, "private-key", "/dev/stdin", "peer",
         endpoint.at("server_public_key").get<std::string>(), "endpoint",
         endpoint.at("server_endpoint").get<std::string>(), "allowed-ips",
         endpoint.at("allowed_ips").get<std::string>()},
        {"ip", "address", "add", endpoint.at("internal_ip").get<std::string>() + "/32", "dev",
         interface_},
        {"ip", "link", "set", interface_, "mtu", std::to_string(endpoint.at("mtu").get<int>()),
         "up"},
        {"ip", "route", "add", endpoint.at("dns").get<std::string>() + "/32", "dev", interface_},
        {"ip", "route", "add", std::string(ServiceWorld::kTargetAddress) + "/32", "dev",
         interface_},
    };
    for (const auto& step : steps) {
      // Only the wg step reads /dev/stdin, so only it is given the private key.
      const auto done = machine.check(step, step.front() == "wg" ? private_key : "");
      ASSERT_TRUE(done.has_value()) << done.error();
    }
  }

  std::string interface_;
};

TEST_F(TunnelTest, TargetAndDnsAnswerThroughTheTunnelOnly) {
  const auto private_key = new_private_key();
  const Json endpoint = connect(public_key_of(private_key));
  ASSERT_NO_FATAL_FAILURE(start_client(private_key, endpoint));
  // Started after the client is set up and before the first ping, so it covers the test's own
  // traffic.
  auto capture = world_->capture({"ip"});
  ASSERT_TRUE(capture.has_value()) << capture.error();

  // -n stops ping from looking up names, which would cause DNS questions before the resolver is
  // set. -I sends the probes out through the tunnel interface.
  const auto ping = world_->machine().run({"ping", "-n", "-c", "2", "-W", "5", "-I", interface_,
                                           std::string(ServiceWorld::kTargetAddress)});
  ASSERT_TRUE(ping.has_value()) << ping.error();
  EXPECT_EQ(ping->status, 0) << ping->text;

  // The product sets the offer's DNS server; the machine's resolver then asks it.
  {
    // The inner scope closes the file, so the line is written out before getent reads it.
    std::ofstream resolv(world_->resolv_conf(), std::ios::trunc);
    resolv << "nameserver " << endpoint.at("dns").get<std::string>() << "\n";
  }
  const auto resolved =
      world_->machine().run({"getent", "ahostsv4", std::string(ServiceWorld::kTargetName)});
  ASSERT_TRUE(resolved.has_value()) << resolved.error();
  EXPECT_EQ(resolved->status, 0) << resolved->text;
  EXPECT_THAT(resolved->text, HasSubstr(ServiceWorld::kTargetAddress));
  // The counterpart to the lookup above: a resolver that answered every name would fail here.
  const auto unknown = world_->machine().run({"getent", "ahostsv4", "elsewhere.test"});
  ASSERT_TRUE(unknown.has_value()) << unknown.error();
  EXPECT_NE(unknown->status, 0) << unknown->text;

  // On the machine's link only WireGuard went by: no ping, no DNS question in the clear.
  // (IPv4 only: the kernel's own IPv6 neighbour messages go by too.)
  const auto packets = capture->stop();
  // Port and address are joined by a dot in the capture's text. This check also gives the next two
  // their worth, since an empty capture would pass both of them.
  EXPECT_THAT(packets, HasSubstr(fmt::format("{}.{}", ServiceWorld::kInternetAddress,
                                             ServiceWorld::kWireGuardPort)));
  EXPECT_THAT(packets, Not(HasSubstr("ICMP")));
  EXPECT_THAT(packets, Not(HasSubstr(ServiceWorld::kTargetName)));
}

// The program runs the same servers in the namespace it is started in.
TEST(LocalServiceProgram, RunsItsServersWhereItRunsAndEndsThemWithItself) {
  if (auto reason = unavailable()) GTEST_SKIP() << *reason;
  auto world = World::create();
  ASSERT_TRUE(world.has_value()) << world.error();
  auto ns = (*world)->add_namespace("internet");
  ASSERT_TRUE(ns.has_value()) << ns.error();
  const auto interface = (*world)->unique_interface_name();
  // The program's state goes inside the world's directory and is removed with it.
  const auto state_dir = (*world)->directory() / "program";
  auto program = (*ns)->spawn(
      {QV_LOCAL_SERVICE_PROGRAM, "--port", "8443", "--token", std::string(kToken),
       "--server-address", "10.99.0.1", "--wireguard-port", "51999", "--wireguard-interface",
       interface, "--dns-host", "internet.test=198.51.100.1", "--state-dir", state_dir.native()});
  ASSERT_TRUE(program.has_value()) << program.error();
  // The key line in the log is taken as the sign that the program is up. The wait is at most about
  // ten seconds and ends early if the program dies.
  for (int i = 0; i < 500 && (*program)->log().find("wireguard_public_key=") == std::string::npos;
       ++i) {
    ASSERT_TRUE((*program)->running()) << (*program)->log();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto server_key = line_value((*program)->log(), "wireguard_public_key");
  ASSERT_FALSE(server_key.empty()) << (*program)->log();

  EXPECT_EQ((*ns)->check({"wg", "show", interface, "public-key"}).value_or(""), server_key + "\n");
  EXPECT_EQ((*ns)->check({"wg", "show", interface, "listen-port"}).value_or(""), "51999\n");
  EXPECT_THAT((*ns)->check({"ip", "-o", "address", "show", "dev", interface}).value_or(""),
              HasSubstr("10.64.0.1/16"));
  const auto client_key = public_key_of(new_private_key());
  const auto answer = (*ns)->check(
      {"curl", "-sS", "--max-time", "20", "--cacert", (state_dir / "ca.pem").native(), "-H",
       fmt::format("Authorization: Bearer {}", kToken), "-H", "Content-Type: application/json",
       "--data", Json{{"location", "local"}, {"client_public_key", client_key}}.dump(),
       "https://127.0.0.1:8443/v2/vpn/connect"});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // The offer joins the --server-address and --wireguard-port values given above.
  EXPECT_THAT(*answer, HasSubstr(R"("server_endpoint":"10.99.0.1:51999")"));
  EXPECT_THAT((*ns)->check({"wg", "show", interface, "peers"}).value_or(""), HasSubstr(client_key));
  std::ifstream dns_log(state_dir / "dnsmasq.log");
  EXPECT_THAT(std::string(std::istreambuf_iterator<char>(dns_log), {}),
              HasSubstr("started, version"));

  EXPECT_EQ((*program)->stop(), 0);
  EXPECT_FALSE((*ns)->check({"wg", "show", interface}).has_value());
  // "ip netns pids" lists the processes still in the namespace, so empty output means that no
  // child outlived the program. The "?" keeps a failed command from passing as an empty list.
  EXPECT_EQ(check({"ip", "netns", "pids", (*ns)->name()}).value_or("?"), "");
}

}  // namespace
}  // namespace qv::world
