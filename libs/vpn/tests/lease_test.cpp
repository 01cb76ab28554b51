#include "qv/vpn/lease.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "log_capture.hpp"
#include "qv/base/log.hpp"

namespace qv::vpn {
namespace {

using api::Protocol;
using Ids = std::vector<std::string>;

class LeaseFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("qv-lease-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    path_ = dir_ / "leases.json";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void write(std::string_view text) { std::ofstream(path_) << text; }
  std::string read() const {
    std::ifstream in(path_);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::filesystem::path dir_;
  std::filesystem::path path_;
};

TEST(LeaseMemoryTest, RememberReplacesTheProtocolsList) {
  LeaseMemory memory;
  EXPECT_EQ(memory.held(Protocol::OpenVpn), Ids{});
  memory.remember(Protocol::OpenVpn, "a");
  memory.remember(Protocol::OpenVpn, "b");
  memory.remember(Protocol::Ikev2, "c");
  EXPECT_EQ(memory.held(Protocol::OpenVpn), Ids{"b"});
  EXPECT_EQ(memory.held(Protocol::Ikev2), Ids{"c"});
  EXPECT_EQ(memory.held(Protocol::WireGuard), Ids{});
}

TEST_F(LeaseFile, ForgetRemovesTheLeaseEverywhereAndDropsEmptyLists) {
  write(R"({"openvpn":["x","y","x"],"ikev2":["x"],"wireguard":["z"]})");
  const auto memory = LeaseMemory::with_file(path_);
  EXPECT_EQ(memory->held(Protocol::OpenVpn), (Ids{"x", "y", "x"}));
  memory->forget("x");
  EXPECT_EQ(memory->held(Protocol::OpenVpn), Ids{"y"});
  EXPECT_EQ(memory->held(Protocol::Ikev2), Ids{});
  EXPECT_EQ(read(), R"({"openvpn":["y"],"wireguard":["z"]})");
  memory->forget("unknown");
  EXPECT_EQ(memory->held(Protocol::OpenVpn), Ids{"y"});
}

TEST_F(LeaseFile, ChangesAreSavedAndReadBack) {
  const auto memory = LeaseMemory::with_file(path_);  // no file yet: empty
  EXPECT_EQ(memory->held(Protocol::OpenVpn), Ids{});
  memory->remember(Protocol::OpenVpn, "lease-1");
  EXPECT_EQ(read(), R"({"openvpn":["lease-1"]})");
  EXPECT_EQ(LeaseMemory::with_file(path_)->held(Protocol::OpenVpn), Ids{"lease-1"});
}

TEST_F(LeaseFile, AFileThatIsNotSuchAnObjectStartsEmpty) {
  for (const char* text : {"", "[]", R"({"openvpn":"x"})", R"({"openvpn":[1]})",
                           R"({"openvpn":["a"],"openvpn":["b"]})", "{"}) {
    write(text);
    EXPECT_EQ(LeaseMemory::with_file(path_)->held(Protocol::OpenVpn), Ids{}) << text;
  }
}

TEST_F(LeaseFile, AFailedSaveIsLoggedAndKeepsTheLeases) {
  const auto memory = LeaseMemory::with_file(dir_ / "missing" / "leases.json");
  base::log::Capture log;
  memory->remember(Protocol::Ikev2, "lease-2");
  EXPECT_EQ(memory->held(Protocol::Ikev2), Ids{"lease-2"});
  const auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, base::log::Level::warn);
  EXPECT_TRUE(records[0].message.starts_with("cannot save the lease memory: "))
      << records[0].message;
}

}  // namespace
}  // namespace qv::vpn
