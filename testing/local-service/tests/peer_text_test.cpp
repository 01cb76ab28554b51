/*
 * Tests the functions that turn peers, keys and host names into text for two other programs:
 * WireGuard's userspace configuration protocol and the dnsmasq command line. Both formats give
 * newlines, commas or spaces a meaning, so a value holding one could add a setting of its own. The
 * tests therefore compare the exact output for good values and demand an error for values that do
 * not fit. Parsing of the protocol's answers is covered too.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../src/core/dns_server.hpp"
#include "../src/vpn/uapi_text.hpp"

namespace qv::local_service {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// 32 bytes 0x00..0x1f.
constexpr const char* kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
// The same 32 bytes as 64 lower-case hex digits, the form the protocol uses for keys.
constexpr const char* kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

TEST(UapiText, KeysMustBeCanonicalBase64OfThirtyTwoBytes) {
  EXPECT_EQ(key_hex(kKey).value(), kKeyHex);
  // 32 bytes are 256 bits: 42 characters carry 252, and the 43rd carries the last 4 plus two spare
  // bits that must be zero. There "8" is 60 (111100), while "9" is 61 (111101) and sets a spare
  // bit.
  for (const std::string bad : {
           "",
           "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==",    // 31 bytes
           "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",     // padding missing
           "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9=",    // bits beyond the data
           "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n",  // a line of its own after it
           "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGx\nwdHh8=",
       }) {
    const auto hex = key_hex(bad);
    ASSERT_FALSE(hex.has_value()) << bad;
    // The error must not repeat the rejected key. Every string contains the empty one, so for that
    // case a byte not expected in a message is searched for instead.
    EXPECT_THAT(hex.error(), Not(HasSubstr(bad.empty() ? "\x01" : bad.c_str())));
  }
}

TEST(UapiText, AllowedIpsNeedAnAddressAndAFittingPrefix) {
  for (const std::string good : {"10.64.0.2/32", "0.0.0.0/0", "fd00:64::2/128", "::/0"}) {
    EXPECT_TRUE(is_allowed_ip(good)) << good;
  }
  // Prefixes end at 32 for IPv4 and 128 for IPv6, so 33 and 129 are one too many. The last entry
  // would smuggle a second line into a request.
  for (const std::string bad : {"10.64.0.2", "10.64.0.2/33", "fd00::2/129", "10.64.0.2/",
                                "10.64.0.2/-1", "10.64.0.2/3x", "host/32", "10.64.0.2/32\nx=1"}) {
    EXPECT_FALSE(is_allowed_ip(bad)) << bad;
  }
}

TEST(UapiText, WritesTheOperationsTheServerNeeds) {
  const ServerPeer peer{kKey, {"10.64.0.2/32", "fd00:64::2/128"}};
  const std::string peer_lines = std::string("public_key=") + kKeyHex +
                                 "\nreplace_allowed_ips=true\nallowed_ip=10.64.0.2/32\n"
                                 "allowed_ip=fd00:64::2/128\n";
  // The extra newline makes the blank line that ends an operation.
  EXPECT_EQ(uapi_set_peer(peer).value(), "set=1\n" + peer_lines + "\n");
  EXPECT_EQ(uapi_remove_peer(kKey).value(),
            std::string("set=1\npublic_key=") + kKeyHex + "\nremove=true\n\n");
  // Without peers the text still says replace_peers=true, which clears whatever peers the device
  // had.
  EXPECT_EQ(
      uapi_configure_device(kKey, 51820, {}).value(),
      std::string("set=1\nprivate_key=") + kKeyHex + "\nlisten_port=51820\nreplace_peers=true\n\n");
  // Peers are written as given, in order and without removing duplicates.
  EXPECT_EQ(uapi_configure_device(kKey, 51820, {peer, peer}).value(),
            std::string("set=1\nprivate_key=") + kKeyHex +
                "\nlisten_port=51820\nreplace_peers=true\n" + peer_lines + peer_lines + "\n");
}

TEST(UapiText, RefusesTextsThatWouldAddLines) {
  EXPECT_FALSE(uapi_set_peer({"not a key", {"10.64.0.2/32"}}).has_value());
  EXPECT_FALSE(uapi_set_peer({kKey, {"10.64.0.2/32\nremove=true"}}).has_value());
  EXPECT_FALSE(uapi_remove_peer("x").has_value());
  const auto refused = uapi_configure_device("secret\nlisten_port=1", 51820, {});
  ASSERT_FALSE(refused.has_value());
  // The rejected text stands where a private key belongs, so the message must not quote it.
  EXPECT_THAT(refused.error(), Not(HasSubstr("secret")));
  // One bad peer refuses the whole configuration instead of being left out of it.
  EXPECT_FALSE(uapi_configure_device(kKey, 51820, {{kKey, {"bad"}}}).has_value());
}

TEST(UapiText, ReadsTheErrnoOfAnAnswer) {
  EXPECT_TRUE(read_uapi_errno("errno=0\n\n").has_value());
  // Other lines may come before errno, as in the answer to a query.
  EXPECT_TRUE(read_uapi_errno("private_key=00\nlisten_port=1\nerrno=0\n\n").has_value());
  // Refused are a non-zero errno, a missing closing blank line, answers without errno, and "01",
  // which is not accepted as zero.
  for (const std::string bad :
       {"errno=-22\n\n", "errno=0\n", "", "\n\n", "listen_port=1\n\n", "errno=01\n\n"}) {
    EXPECT_FALSE(read_uapi_errno(bad).has_value()) << bad;
  }
  // Completeness depends on the closing blank line, so a reader knows when to stop waiting for
  // more.
  EXPECT_TRUE(uapi_answer_complete("errno=0\n\n"));
  EXPECT_FALSE(uapi_answer_complete("errno=0\n"));
}

TEST(DnsmasqArguments, ListensOnlyWhereAskedAndAnswersOnlyItsHosts) {
  const auto arguments =
      dnsmasq_arguments("10.64.0.1", {{"internet.test", "198.51.100.1"}, {"v6.test", "fd00::1"}});
  ASSERT_TRUE(arguments.has_value()) << arguments.error();
  // Checks only that these arguments are present, in any order; further ones are allowed.
  EXPECT_THAT(*arguments,
              ::testing::IsSupersetOf({std::string("--listen-address=10.64.0.1"),
                                       std::string("--no-resolv"), std::string("--no-hosts"),
                                       std::string("--conf-file=/dev/null"),
                                       std::string("--host-record=internet.test,198.51.100.1"),
                                       std::string("--host-record=v6.test,fd00::1")}));
  // The program's own name comes first, as an argument vector expects.
  EXPECT_EQ(arguments->front(), "dnsmasq");
}

TEST(DnsmasqArguments, RefusesNamesAndAddressesThatAreNotPlain) {
  // A label of 64 letters, spelled out: g++ 12 (-Warray-bounds) misjudges the copy of a
  // std::string built here by concatenation.
  constexpr const char* kLongLabel =
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.test";
  // DNS limits a label to 63 characters, so the first dot at index 64 proves the label is one too
  // long.
  static_assert(std::string_view(kLongLabel).find('.') == 64);
  const std::vector<std::pair<std::string, DnsHost>> cases = {
      {"10.64.0.1 --port=5353", {"internet.test", "198.51.100.1"}},
      {"10.64.0.1", {"internet.test,10.0.0.1", "198.51.100.1"}},
      {"10.64.0.1", {"internet.test", "198.51.100.1,10.0.0.1"}},
      {"10.64.0.1", {"", "198.51.100.1"}},
      {"10.64.0.1", {"bad..name", "198.51.100.1"}},
      {"10.64.0.1", {"-lead.test", "198.51.100.1"}},
      {"10.64.0.1", {"trailing.test.", "198.51.100.1"}},
      {"10.64.0.1", {"under_score.test", "198.51.100.1"}},
      {"10.64.0.1", {kLongLabel, "198.51.100.1"}},
  };
  for (const auto& [address, host] : cases) {
    EXPECT_FALSE(dnsmasq_arguments(address, {host}).has_value()) << address << " " << host.name;
  }
}

}  // namespace
}  // namespace qv::local_service
