/*
 * Tests how resolver addresses are read from text in resolv.conf form. nameservers works on a
 * string and read_nameservers on a path, and both results are turned back into text by texts for
 * comparison. Lines that give no address are passed over without an error, and so is a file that
 * cannot be read.
 */
#include "machine_resolvers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qv::netext::browser {
namespace {

// to_string would print a non-zero IPv6 scope after a percent sign, so the expected "fe80::1" also
// shows that the zone was dropped.
std::vector<std::string> texts(const std::vector<asio::ip::address>& addresses) {
  std::vector<std::string> out;
  for (const auto& address : addresses) out.push_back(address.to_string());
  return out;
}

TEST(MachineResolvers, OnlyNameserverLinesWithAnAddressCount) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> resolvers;
  };
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"one of each family",
       "nameserver 192.0.2.53\nnameserver 2001:db8::53\n",
       {"192.0.2.53", "2001:db8::53"}},
      {"blanks, tabs, CRLF and no last newline",
       "  nameserver\t192.0.2.1 \r\nnameserver 192.0.2.2",
       {"192.0.2.1", "192.0.2.2"}},
      {"the stub, a repeat and a zone",
       "nameserver 127.0.0.53\nnameserver 127.0.0.53\nnameserver fe80::1%eth0\n",
       {"127.0.0.53", "fe80::1"}},
      {"comments and other options",
       "# nameserver 192.0.2.1\n; nameserver 192.0.2.2\n#nameserver 192.0.2.3\n"
       "search example.test\noptions edns0 use-vc\ndomain nameserver\n",
       {}},
      {"no address or a malformed one",
       "nameserver\nnameserver dns.example.test\nnameserver 192.0.2.300\n"
       "nameserver 192.0.2.9 { flush ruleset }\nnameservers 192.0.2.4\n",
       {"192.0.2.9"}},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    EXPECT_EQ(texts(nameservers(item.text)), item.resolvers);
  }
}

TEST(MachineResolvers, AFileThatCannotBeReadNamesNone) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "machine_resolvers_test";
  std::filesystem::create_directories(dir);
  // The temporary stream is closed at the end of this statement, so the text is on disk before it
  // is read back.
  std::ofstream(dir / "resolv.conf") << "nameserver 198.51.100.53\n";
  EXPECT_EQ(texts(read_nameservers(dir / "resolv.conf")),
            std::vector<std::string>{"198.51.100.53"});
  EXPECT_TRUE(read_nameservers(dir / "missing").empty());
  // A directory exists but holds no text to read; it gives the same empty list as a missing path.
  EXPECT_TRUE(read_nameservers(dir).empty());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv::netext::browser
