/*
 * Pins down how IpPrefix is read, written, reduced to its network and ordered, and how
 * SocketAddress is read and written. Most tests run a table and stream the input into the failure
 * message, so a failing row can be told apart. The two readers differ on purpose in the tables: a
 * prefix may have white space around it and a plus sign in its length, while a socket address may
 * have neither.
 */
#include "qv/tunnel/ip_prefix.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <compare>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "qv/tunnel/address.hpp"

namespace qv::tunnel {
namespace {

// make_address throws on text it cannot read, so a mistyped literal fails its test at once.
asio::ip::address ip(const char* text) {
  return asio::ip::make_address(text);
}

TEST(IpPrefixTest, ReadsPrefixesAndBareAddresses) {
  struct Case {
    const char* input;
    const char* text;
  };
  // A bare address gets the full length, 32 for IPv4 and 128 for IPv6. Lengths are compared as
  // numbers, so "+8" and "008" both come out as 8. An IPv4-mapped address stays IPv6 and keeps its
  // 128.
  const Case cases[] = {
      {"10.0.0.1/32", "10.0.0.1/32"},
      {"  10.0.0.1/32 \n", "10.0.0.1/32"},
      {"10.0.0.1", "10.0.0.1/32"},
      {"2001:db8::1", "2001:db8::1/128"},
      {"2001:0DB8:0:0::1/64", "2001:db8::1/64"},
      {"10.0.0.1/+8", "10.0.0.1/8"},
      {"10.0.0.1/008", "10.0.0.1/8"},
      {"10.1.2.3/8", "10.1.2.3/8"},  // host bits stay as given
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"::/0", "::/0"},
      {"::ffff:10.0.0.1/128", "::ffff:10.0.0.1/128"},
  };
  for (const auto& [input, text] : cases) {
    const auto prefix = IpPrefix::from_str(input);
    ASSERT_TRUE(prefix.has_value()) << input;
    EXPECT_EQ(prefix->to_string(), text);
    EXPECT_EQ(fmt::format("{}", *prefix), text);
  }
  EXPECT_EQ(*IpPrefix::from_str("10.0.0.1/32"), *IpPrefix::from_str(" 10.0.0.1/32\t"));
  EXPECT_EQ(*IpPrefix::from_str("10.0.0.1"), IpPrefix::host(ip("10.0.0.1")));
  EXPECT_EQ(IpPrefix::from_str("2001:db8::1")->length(), 128);
}

TEST(IpPrefixTest, RefusesWithTheTrimmedText) {
  // Many rows are near misses: 33 and 129 are one beyond the longest length of their family, "010"
  // is an octet with a leading zero, and "/ 8" has its blank inside, where trimming does not
  // reach.
  const char* cases[] = {
      "10.0.0.1/33", "10.0.0.1/-8", "10.0.0.1/", "10.0.0.1/256", "10.0.0.1/1/2", "10.0.0.1/+",
      "10.0.0.1/8a", "10.0.0.1/ 8", "::1/129",   "10.0.0/8",     "010.0.0.1",    "fe80::1%1",
      "[::1]/128",   "/8",          "",          "10.0.0.1/++8"};
  for (const char* input : cases) {
    // The added blank and line feed must be gone from the error text. The empty row becomes " \n"
    // and is reported as an empty prefix.
    const auto prefix = IpPrefix::from_str(fmt::format(" {}\n", input));
    ASSERT_FALSE(prefix.has_value()) << input;
    EXPECT_EQ(prefix.error(), Error(Error::InvalidPrefix{input}));
    EXPECT_EQ(prefix.error().text(), fmt::format("invalid IP prefix: {}", input));
  }
}

TEST(IpPrefixTest, MakeRefusesTooLongLengthsWithTheTextForm) {
  EXPECT_TRUE(IpPrefix::make(ip("10.0.0.0"), 32).has_value());
  EXPECT_TRUE(IpPrefix::make(ip("2001:db8::"), 128).has_value());
  EXPECT_EQ(IpPrefix::make(ip("10.0.0.0"), 33).error().text(), "invalid IP prefix: 10.0.0.0/33");
  EXPECT_EQ(IpPrefix::make(ip("2001:db8::"), 200).error().text(),
            "invalid IP prefix: 2001:db8::/200");
}

TEST(IpPrefixTest, NetworkClearsTheBitsBeyondTheLengthAndTheScope) {
  const std::pair<const char*, const char*> cases[] = {
      {"10.2.255.255/13", "10.0.0.0/13"},     {"10.1.2.3/0", "0.0.0.0/0"},
      {"10.1.2.3/32", "10.1.2.3/32"},         {"fd00:1:2:3::ffff/52", "fd00:1:2::/52"},
      {"2001:db8::1/128", "2001:db8::1/128"},
  };
  for (const auto& [input, network] : cases) {
    EXPECT_EQ(IpPrefix::from_str(input)->network().to_string(), network) << input;
  }
  // Built with make() because from_str() refuses a scope such as "%1".
  EXPECT_EQ(IpPrefix::make(ip("fe80::1%1"), 64)->network(), *IpPrefix::from_str("fe80::/64"));
}

TEST(IpPrefixTest, OrdersIpv4FirstThenByAddressThenByLength) {
  const char* ascending[] = {"0.0.0.0/0",     "9.255.255.255/32", "10.0.0.0/8", "10.0.0.0/16",
                             "10.0.0.255/32", "10.1.0.0/16",      "::/0",       "::ffff:0.0.0.0/96",
                             "2001:db8::/32", "fd00::/8"};
  for (std::size_t i = 0; i < std::size(ascending); ++i) {
    const auto a = *IpPrefix::from_str(ascending[i]);
    EXPECT_EQ(a <=> *IpPrefix::from_str(ascending[i]), std::strong_ordering::equal);
    // Compares with every later entry, not just the neighbour, and in both directions.
    for (std::size_t j = i + 1; j < std::size(ascending); ++j) {
      const auto b = *IpPrefix::from_str(ascending[j]);
      EXPECT_LT(a, b) << ascending[i] << " < " << ascending[j];
      EXPECT_GT(b, a) << ascending[j] << " > " << ascending[i];
    }
  }
}

TEST(SocketAddressTest, ReadsIpv4AndBracketedIpv6) {
  struct Case {
    const char* input;
    std::optional<SocketAddress> expected;
  };
  // Ports run from 0 to 65535 and may have leading zeros. Brackets are required around IPv6 and
  // refused around IPv4, and a host name is not resolved.
  const Case cases[] = {
      {"203.0.113.5:51820", SocketAddress{ip("203.0.113.5"), 51820}},
      {"[2001:db8::5]:443", SocketAddress{ip("2001:db8::5"), 443}},
      {"10.0.0.1:0", SocketAddress{ip("10.0.0.1"), 0}},
      {"10.0.0.1:65535", SocketAddress{ip("10.0.0.1"), 65535}},
      {"10.0.0.1:00080", SocketAddress{ip("10.0.0.1"), 80}},
      {"10.0.0.1:65536", std::nullopt},
      {"10.0.0.1:+80", std::nullopt},
      {"10.0.0.1:", std::nullopt},
      {"10.0.0.1", std::nullopt},
      {" 10.0.0.1:80", std::nullopt},
      {"2001:db8::5:443", std::nullopt},
      {"[10.0.0.1]:80", std::nullopt},
      {"[2001:db8::5]443", std::nullopt},
      {"[fe80::1%1]:80", std::nullopt},
      {"example.com:80", std::nullopt},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(SocketAddress::parse(input), expected) << input;
  }
  EXPECT_EQ((SocketAddress{ip("2001:db8::5"), 443}.to_string()), "[2001:db8::5]:443");
  EXPECT_EQ((SocketAddress{ip("203.0.113.5"), 51820}.to_string()), "203.0.113.5:51820");
}

}  // namespace
}  // namespace qv::tunnel
