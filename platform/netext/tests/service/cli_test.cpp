// qv-vpn-ctl end to end against a service with the fake provider.

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <fstream>
#include <future>

#include "service_fixture.hpp"

namespace qv::netext::testing {
namespace {

// The code stays -1 when the pipe could not be opened, and is also -1 when the shell ended by a
// signal.
struct Ran {
  int code = -1;
  std::string output;  // stdout and stderr
};

// Quotes text for the shell. Inside single quotes only the single quote itself is special, so each
// one closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class CliTest : public ServiceTest {
 protected:
  // Blocks until the program ends, so a command that waits for the provider must run on another
  // thread while the test plays the provider's part.
  Ran ctl(const std::vector<std::string>& args) {
    std::string command = quoted(QV_VPN_CTL) + " --socket " + quoted(socket_path().string());
    for (const auto& arg : args) command += " " + quoted(arg);
    command += " 2>&1";
    Ran ran;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return ran;
    char chunk[1024];
    // Reads to the end of the output before pclose, since a program with more to say than the pipe
    // holds would otherwise stay blocked in its write.
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0;) {
      ran.output.append(chunk, n);
    }
    const int status = ::pclose(pipe);
    ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
  }

  std::string write_file(const std::string& name, const std::string& text) {
    const auto path = folder_.path() / name;
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the path is handed out.
    std::ofstream(path) << text;
    return path.string();
  }
};

TEST_F(CliTest, DrivesTheTunnelFromSaveToStop) {
  const std::string settings = R"({"protocol":"wireguard"})";
  auto saved = ctl({"save", "--settings-file", write_file("settings.json", settings),
                    "--include-all-networks", "--on-demand", "--on-demand-rule",
                    "connect:wifi:home,office"});
  ASSERT_EQ(saved.code, 0) << saved.output;
  TunnelConfiguration expected;
  // The settings file is stored as its text, not as parsed JSON. The rule's last part,
  // home,office, becomes two network names.
  expected.provider_configuration = {{"settings", settings}};
  expected.description = "Quorvel VPN";
  expected.enabled = true;
  expected.include_all_networks = true;
  expected.on_demand_enabled = true;
  expected.on_demand_rules = {
      {OnDemandAction::Connect, InterfaceTypeMatch::WiFi, {"home", "office"}}};
  EXPECT_EQ(client_.load_configuration(), stored(expected));
  EXPECT_NE(ctl({"load"}).output.find(R"("include_all_networks": true)"), std::string::npos);

  const std::string token = "tok-3f9a";
  // start returns only once the provider has completed, which complete_start does further down;
  // called directly, it would keep the test from getting there.
  auto started = std::async(std::launch::async, [&] {
    return ctl({"start", "--connect-location", "se-sto", "--connect-token-file",
                write_file("token", token + "\n"), "--start-id", "s1"});
  });
  const auto calls = probe_->wait_for_calls(1);
  ASSERT_EQ(calls.size(), 1u);
  // The token arrives without the newline that its file ends with.
  EXPECT_EQ(calls[0].options,
            (nlohmann::json{{"connect", {{"location", "se-sto"}, {"token", token}}},
                            {"start_id", "s1"}}));
  probe_->complete_start();
  const auto start = started.get();
  EXPECT_EQ(start.code, 0);
  EXPECT_EQ(start.output, "connected\n");

  // The provider puts "ok " before the bytes it was sent, so the output proves that the message
  // went there and back; the program adds the newline.
  probe_->set_on_message(
      [](std::vector<std::uint8_t> data, std::optional<MessageCompletion> reply) {
        data.insert(data.begin(), {'o', 'k', ' '});
        (*reply)(std::move(data));
      });
  EXPECT_EQ(ctl({"message", R"({"id":1})"}).output, "ok {\"id\":1}\n");
  EXPECT_EQ(ctl({"status"}).output, "connected\n");

  const auto stop = ctl({"stop"});
  EXPECT_EQ(stop.code, 0);
  EXPECT_EQ(stop.output, "disconnected\n");
  EXPECT_EQ(probe_->calls().back().reason, StopReason::UserInitiated);
}

TEST_F(CliTest, FailuresAndRefusals) {
  ASSERT_TRUE(client_.save_configuration(packet_tunnel_configuration()));
  auto started = std::async(std::launch::async, [&] { return ctl({"start", "--forget-token"}); });
  const auto calls = probe_->wait_for_calls(1);
  EXPECT_EQ(calls.at(0).options, (nlohmann::json{{"forget_token", true}}));
  // The provider's failure text comes back as the last error, with exit code 1.
  probe_->complete_start(ProviderError{"Quorvel.PacketTunnel", 1, "Signed out"});
  const auto start = started.get();
  EXPECT_EQ(start.code, 1);
  EXPECT_EQ(start.output, "disconnected (last error: Signed out)\n");

  // A token given in the options on the command line is refused with code 2, apart from the 1 of a
  // failed operation, and the refusal must not repeat the token.
  const auto token_on_command_line =
      ctl({"start", "--options-json", R"({"connect":{"token":"tok-3f9a"}})"});
  EXPECT_EQ(token_on_command_line.code, 2);
  EXPECT_EQ(token_on_command_line.output.find("tok-3f9a"), std::string::npos);

  // The tunnel never came up, so there is no provider session to take a message. Only the first
  // line of the output is compared.
  const auto message = ctl({"message", "{}"});
  EXPECT_EQ(message.code, 1);
  EXPECT_EQ(message.output.substr(0, message.output.find('\n')),
            "qv-vpn-ctl: not connected to the VPN service");
}

}  // namespace
}  // namespace qv::netext::testing
