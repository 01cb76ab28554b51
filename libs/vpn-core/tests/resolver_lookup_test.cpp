/*
 * Checks how a bare IP address is told apart from other host text, and what a lookup does with
 * each. A literal comes back as an address, with the port attached when one is given, while text
 * that holds a NUL byte is no literal and is refused as a name.
 */
#include "qv/vpn_core/resolver_lookup.hpp"

#include <gtest/gtest.h>

#include <string>

#include "resolver_test_support.hpp"

namespace qv::vpn_core {
namespace {

using testing::ip;

TEST(AddressLiteral, RecognisesOnlyBareIpAddresses) {
  EXPECT_EQ(address_literal("192.0.2.1"), ip("192.0.2.1"));
  EXPECT_EQ(address_literal("2001:db8::1"), ip("2001:db8::1"));
  EXPECT_EQ(address_literal("::ffff:192.0.2.1"), ip("::ffff:192.0.2.1"));
  for (const char* name : {"", "api.quorvel.com", "localhost", "192.0.2", "192.0.2.1 ", "[::1]",
                           "192.0.2.1:443", "0x7f.0.0.1"}) {
    EXPECT_EQ(address_literal(name), std::nullopt) << name;
  }
  // The length 11 counts nine characters, the NUL and the x. Without it the string would end at
  // the NUL and be a valid address.
  EXPECT_EQ(address_literal(std::string("192.0.2.1\0x", 11)), std::nullopt);
}

TEST(SystemLookup, AnswersALiteralAtOnceWithItsPort) {
  auto v4 = system_lookup("192.0.2.1", 443);
  ASSERT_TRUE(v4);
  EXPECT_EQ(*v4, SocketAddresses{asio::ip::tcp::endpoint(ip("192.0.2.1"), 443)});

  auto v6 = system_lookup("2001:db8::1");
  ASSERT_TRUE(v6);
  EXPECT_EQ(*v6, Addresses{ip("2001:db8::1")});
}

TEST(SystemLookup, RefusesANameWithANulByte) {
  auto answer = system_lookup(std::string("example.invalid\0x", 17), 0);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "the host name holds a NUL byte");
}

}  // namespace
}  // namespace qv::vpn_core
