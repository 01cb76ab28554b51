#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "product_world.hpp"
#include "qv/base/sanitizers.hpp"

namespace qv::e2e {
namespace {

// A token no binary or library holds: 48 random hexadecimal digits.
std::string random_token() {
  std::random_device device;
  std::string token;
  for (int i = 0; i < 48; ++i) token += "0123456789abcdef"[device() % 16];
  return token;
}

// One place where the token was found, with what surrounds it, for the failure message.
struct Hit {
  std::string region;
  std::uint64_t address = 0;
  std::string context;
};

std::string printable(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) out += std::isprint(static_cast<unsigned char>(c)) ? c : '.';
  return out;
}

// Every copy of `needle` in the readable memory of process `pid` (/proc/<pid>/mem over the
// regions of /proc/<pid>/maps), read a piece at a time; what cannot be read (device mappings,
// reserved address space) is skipped.
Result<std::vector<Hit>, std::string> scan_memory(pid_t pid, std::string_view needle) {
  constexpr std::uint64_t kPiece = 16 << 20;
  std::ifstream maps(fmt::format("/proc/{}/maps", pid));
  if (!maps) return qv::unexpected(fmt::format("cannot read the maps of {}", pid));
  const int mem = ::open(fmt::format("/proc/{}/mem", pid).c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) return qv::unexpected(fmt::format("cannot open the memory of {}", pid));
  std::vector<Hit> hits;
  std::vector<char> chunk;
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, permissions, offset, device, inode, path;
    fields >> range >> permissions >> offset >> device >> inode;
    std::getline(fields >> std::ws, path);
    if (permissions.empty() || permissions[0] != 'r' || path == "[vvar]") continue;
    const auto dash = range.find('-');
    const std::uint64_t begin = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    // Each piece starts with the last bytes of the one before, so no copy is split.
    const std::uint64_t overlap = needle.size() - 1;
    for (std::uint64_t at = begin; at < end;) {
      const std::uint64_t from = at == begin ? at : at - overlap;
      chunk.resize(std::min(end, at + kPiece) - from);
      const auto got = ::pread(mem, chunk.data(), chunk.size(), static_cast<off_t>(from));
      if (got <= static_cast<ssize_t>(at - from)) break;  // nothing new could be read
      const std::string_view piece(chunk.data(), static_cast<std::size_t>(got));
      for (auto found = piece.find(needle); found != std::string_view::npos;
           found = piece.find(needle, found + 1)) {
        const auto shown = found >= 48 ? found - 48 : 0;
        hits.push_back({path.empty() ? "[anonymous]" : path, from + found,
                        printable(piece.substr(shown, needle.size() + 96))});
      }
      at = from + static_cast<std::uint64_t>(got);
    }
  }
  ::close(mem);
  return hits;
}

std::string describe(const std::vector<Hit>& hits) {
  std::string out;
  for (const auto& hit : hits) {
    out += fmt::format("{:#x} {}: {}\n", hit.address, hit.region, hit.context);
  }
  return out;
}

using SecretMemoryTest = ProductWorld;

TEST_F(SecretMemoryTest, NoCopyOfTheSignInTokenIsLeftAfterSignOutAndDisconnect) {
#if defined(QV_ADDRESS_SANITIZER)
  GTEST_SKIP() << "under AddressSanitizer the extension keeps the sanitizer's operator delete, "
                  "which does not wipe and holds freed blocks in its quarantine; the memory "
                  "scan would also have to read the sanitizer's terabytes of shadow mappings";
#endif
  const std::string token = random_token();
  world_->service().add_token(token);
  ASSERT_NO_FATAL_FAILURE(save_settings({{"kill_switch", false}}));
  const Json options = {{"connect", {{"location", kLocation}, {"token", token}}}};
  auto started = client_->start(options);
  ASSERT_TRUE(started.has_value()) << started.error();
  const Json state = wait_for_state("connected", std::chrono::seconds(60));
  ASSERT_EQ(state.value("type", ""), "connected") << state.dump() << "\n" << extension_log();

  // The token is in use while connected; the scan must be able to see it.
  auto connected = scan_memory(extension_->pid(), token);
  ASSERT_TRUE(connected.has_value()) << connected.error();
  EXPECT_FALSE(connected->empty()) << "the scan does not see the token the core holds";

  auto signed_out = request({{"type", "sign_out"}});
  ASSERT_TRUE(signed_out.has_value()) << signed_out.error();
  ASSERT_NO_FATAL_FAILURE(stop());
  // With the tunnel down, the app's sign-out makes the extension forget the token it keeps
  // for its own starts; that start fails with "Signed out".
  const Json forget = {{"forget_token", true}};
  (void)client_->start(forget);
  ASSERT_NO_FATAL_FAILURE(wait_until_down());

  auto left = scan_memory(extension_->pid(), token);
  ASSERT_TRUE(left.has_value()) << left.error();
  EXPECT_TRUE(left->empty()) << left->size() << " copies left (" << connected->size()
                             << " while connected):\n"
                             << describe(*left);
}

}  // namespace
}  // namespace qv::e2e
