// The browser proxy's relay hop from the machine namespace, through the service's own exit
// and through Debian's nghttpx in front of tinyproxy, to origins in the internet namespace.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "qv/base/sanitizers.hpp"
#include "qv/world/service_world.hpp"

namespace qv::world {
namespace {

using Json = nlohmann::json;

struct Hop {
  std::string host;
  std::uint16_t port = 443;
  std::string username;
  std::string password;
};

class RelayWorldTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (unavailable()) return;
    auto made = ServiceWorld::create({.nghttpx_exit = true});
    if (!made) {
      start_error_ = new std::string(made.error());
      return;
    }
    world_ = made->release();
  }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
    delete start_error_;
    start_error_ = nullptr;
  }
  void SetUp() override {
    if (auto reason = unavailable()) GTEST_SKIP() << *reason;
    ASSERT_NE(world_, nullptr) << (start_error_ ? *start_error_ : "");
    world_->service().exit(std::string(ServiceWorld::kExits[1].id))->script({});
  }

  // A fresh credential of the service's own exit without a lease.
  static Hop our_exit() {
    const auto issued = Json::parse(
        world_->service().exit(std::string(ServiceWorld::kExits[1].id))->unleased_credential(1));
    return {issued["host"], issued["port"], issued["username"], issued["password"]};
  }
  static Hop nghttpx_exit() {
    const auto& credential = *world_->nghttpx_credential();
    return {std::string(ServiceWorld::kNghttpxExit.host_name), 443, credential.username,
            credential.password};
  }

  // qv-relay-check in the machine namespace; its JSON answer.
  static Json relay_check(const std::string& mode, const Hop& hop,
                          const std::vector<std::string>& rest) {
    std::vector<std::string> argv = {QV_RELAY_CHECK_PROGRAM,   mode,         hop.host,
                                     std::to_string(hop.port), hop.username, hop.password};
    argv.insert(argv.end(), rest.begin(), rest.end());
    auto output = world_->machine().run(argv);
    if (!output) return {{"error", output.error()}};
    const auto start = output->text.rfind("\n{", output->text.size() - 2);
    const auto line = output->text.substr(start == std::string::npos ? 0 : start + 1);
    auto answer = Json::parse(line, nullptr, false);
    if (output->status != 0 || !answer.is_object()) {
      return {{"error", fmt::format("status {}: {}", output->status, output->text)}};
    }
    return answer;
  }

  // The end of nghttpx's log, to tell why a stream through it failed.
  static std::string nghttpx_log() {
    for (const auto& entry : std::filesystem::directory_iterator(world_->world().directory())) {
      if (!entry.path().filename().string().ends_with("-nghttpx.log")) continue;
      std::ifstream in(entry.path());
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      return "\nnghttpx: " + text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
    }
    return {};
  }

  static inline ServiceWorld* world_ = nullptr;
  static inline std::string* start_error_ = nullptr;
};

TEST_F(RelayWorldTest, TheCheckPassesThroughEachExitAndFailsOnARefusedCredential) {
  const std::string probe(ServiceWorld::kProbeUrl);
  const std::string ours(ServiceWorld::kExits[1].address);
  const std::string nghttpx(ServiceWorld::kNghttpxExit.address);
  auto wrong_ours = our_exit();
  wrong_ours.password = "wrong";
  auto wrong_nghttpx = nghttpx_exit();
  wrong_nghttpx.password = "wrong";
  const struct {
    const char* name;
    Hop hop;
    std::string egress;
    std::string ip;  // the address the probe origin saw; empty: fails with `error`
    std::string error;
  } cases[] = {
      {"our exit", our_exit(), ours, ours, ""},
      {"nghttpx and tinyproxy", nghttpx_exit(), nghttpx, nghttpx, ""},
      {"our exit, another egress expected", our_exit(), nghttpx, "",
       "Exit IP verification failed."},
      {"our exit, wrong password", wrong_ours, ours, "", "The exit refused the connection (407)."},
      {"tinyproxy, wrong password", wrong_nghttpx, nghttpx, "",
       "The exit refused the connection (401)."},
  };
  for (const auto& c : cases) {
    const auto answer = relay_check("probe", c.hop, {probe, c.egress});
    if (c.ip.empty()) {
      EXPECT_EQ(answer.value("error", ""), c.error) << c.name << ": " << answer.dump();
    } else {
      EXPECT_EQ(answer.value("ip", ""), c.ip) << c.name << ": " << answer.dump();
      EXPECT_GE(answer.value("latencyMs", -1.0), 0) << c.name;
    }
  }
  // The service's exit got the CONNECT by name: the client resolved nothing.
  const auto calls = world_->service().exit(std::string(ServiceWorld::kExits[1].id))->calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front().path, "check.origin.test:443");
}

// 1 GiB offered, read at 1 MiB/s for 10 s (this test mostly waits): the reader's memory stays
// within its stream's window over a fixed base, however much it has read, and the exit finds
// the window closed.
TEST_F(RelayWorldTest, ASlowReaderOfALargeBodyKeepsMemoryWithinTheWindows) {
  auto* exit = world_->service().exit(std::string(ServiceWorld::kExits[1].id));
  const auto stalls = exit->window_stalls();
  const auto& origin = ServiceWorld::kOrigins[1];
  const auto answer = relay_check("slow", our_exit(),
                                  {std::string(origin.name), std::to_string(origin.port),
                                   std::to_string(1u << 30), std::to_string(1 << 20), "10"});
  ASSERT_FALSE(answer.contains("error")) << answer.dump();
  std::printf("slow reader: %s\n", answer.dump().c_str());
  const auto read = answer["read"].get<std::uint64_t>();
  EXPECT_GE(read, 4u << 20) << answer.dump();
  EXPECT_LE(read, 12u << 20) << answer.dump();
#ifndef QV_ADDRESS_SANITIZER
  // (AddressSanitizer's allocator and quarantine keep freed memory resident: no figure there.)
  // One stream: its 1 MiB window, held at most twice over while the reader catches up.
  constexpr long kWindowsKib = 2 * 1024;
  constexpr long kFixedBaseKib = 4 * 1024;
  EXPECT_LE(answer["peak_kib"].get<long>() - answer["base_kib"].get<long>(),
            kWindowsKib + kFixedBaseKib)
      << answer.dump();
#endif
  EXPECT_GT(exit->window_stalls(), stalls);
}

// 48 streams reading "/large" on one connection to nghttpx; nghttpx reloads (SIGHUP), its old
// worker sends GOAWAY: the old connection takes no new stream, a new connection does, and every
// old stream, still open at the GOAWAY, reads its whole body.
TEST_F(RelayWorldTest, NghttpxsGoawayMovesNewStreamsToANewConnectionWhileOldOnesFinish) {
  constexpr int kStreams = 48;
  constexpr std::uint64_t kBody = 6u << 20;  // at 1 MiB/s: six seconds a stream
  const auto hop = nghttpx_exit();
  const auto& origin = ServiceWorld::kOrigins[1];
  auto program = world_->machine().spawn(
      {QV_RELAY_CHECK_PROGRAM, "streams", hop.host, std::to_string(hop.port), hop.username,
       hop.password, std::string(origin.name), std::to_string(origin.port),
       std::to_string(kStreams), std::to_string(kBody), std::to_string(1 << 20)});
  ASSERT_TRUE(program) << program.error();
  const auto waited = [&](auto condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
  };
  ASSERT_TRUE(waited([&] {
    return (*program)->log().find("\"opened\"") != std::string::npos || !(*program)->running();
  }));
  ASSERT_TRUE((*program)->running()) << (*program)->log();
  ASSERT_EQ(::kill(*world_->nghttpx_pid(), SIGHUP), 0);
  ASSERT_TRUE(waited([&] { return !(*program)->running(); })) << (*program)->log();

  const auto log = (*program)->log();
  const auto answer = Json::parse(log.substr(log.rfind("\n{", log.size() - 2) + 1), nullptr, false);
  ASSERT_TRUE(answer.is_object() && !answer.contains("error")) << log << nghttpx_log();
  EXPECT_TRUE(answer["refused_on_old"].get<bool>()) << log;
  EXPECT_EQ(answer["new_answer"], fmt::format("ip={}\n", ServiceWorld::kNghttpxExit.address));
  EXPECT_EQ(answer["open_at_goaway"], kStreams) << log;
  ASSERT_EQ(answer["bodies"].size(), std::size_t{kStreams});
  for (const auto& read : answer["bodies"]) EXPECT_GT(read.get<std::uint64_t>(), kBody) << log;
}

}  // namespace
}  // namespace qv::world
