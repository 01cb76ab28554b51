/*
 * Checks the client's half of the WebSocket upgrade: making the key, writing the request, and
 * judging the server's answer. The answer is tied to the request through the key, from which the
 * expected accept value is computed. The later tests take the building blocks one by one:
 * splitting a head into its start line and headers, comparing strings, finding a token in a list
 * and checking a host value. The request is compared byte for byte, so a change in the order or
 * spelling of its lines fails here.
 */
#include <gtest/gtest.h>

#include <string>

#include "qv/stealth_proto/upgrade.hpp"

namespace qv::stealth_proto::upgrade {
namespace {

// RFC 6455, section 1.3.
constexpr std::string_view kRfcKey = "dGhlIHNhbXBsZSBub25jZQ==";
// The accept value that belongs to kRfcKey. The answers below must carry exactly this text to be
// accepted.
constexpr std::string_view kRfcAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

TEST(UpgradeClientTest, KeyAndAcceptValue) {
  std::array<std::uint8_t, 16> random{};
  // Multiples of 17 run from 0x00 to 0xFF, the last being 15 * 17 = 255, so the cast loses
  // nothing. 16 bytes become 24 characters with padding, in the standard alphabet, as the "/" in
  // the result shows.
  for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<std::uint8_t>(i * 17);
  const auto key = new_key(random);
  EXPECT_EQ(key.size(), 24u);
  EXPECT_EQ(key, new_key(random));
  EXPECT_EQ(key, "ABEiM0RVZneImaq7zN3u/w==");
  EXPECT_EQ(accept_value(kRfcKey), kRfcAccept);
  // 28 characters are the padded base64 form of a 20-byte digest.
  EXPECT_EQ(accept_value(key).size(), 28u);
}

TEST(UpgradeClientTest, WritesTheRequestLineByLineInItsOrder) {
  // The ticket and the key are placed as given: "KEY==" is no 16-byte key and still goes through,
  // so a caller has to pass one made by new_key. The host appears twice, in Host and in Origin.
  const auto request = client_request("h", "/p", "T1cket-_", "KEY==");
  ASSERT_TRUE(request);
  EXPECT_EQ(*request,
            "GET /p HTTP/1.1\r\n"
            "Host: h\r\n"
            "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, "
            "like Gecko) Chrome/141.0.0.0 Safari/537.36\r\n"
            "Accept: */*\r\n"
            "Accept-Encoding: gzip, deflate, br\r\n"
            "Accept-Language: en-US,en;q=0.9\r\n"
            "Cache-Control: no-cache\r\n"
            "Connection: Upgrade\r\n"
            "Cookie: sid=T1cket-_\r\n"
            "Origin: https://h\r\n"
            "Pragma: no-cache\r\n"
            "Sec-WebSocket-Key: KEY==\r\n"
            "Sec-WebSocket-Version: 13\r\n"
            "Upgrade: websocket\r\n"
            "\r\n");
  EXPECT_EQ(kUserAgent.size(), 111u);
}

TEST(UpgradeClientTest, RefusesFieldsThatWouldSplitOrExtendTheRequest) {
  // Each refused row has a single bad field, so the noun in the error shows which field was
  // caught. The row with NUL gives its length explicitly because a plain C string would end at the
  // zero byte. A semicolon is refused in the ticket because it would start another cookie.
  const struct {
    const char* name;
    std::string host, path, ticket;
    std::string_view noun;  // empty: accepted
  } cases[] = {
      {"plain", "a.example", "/ws?x=1&y=%20", "AbC-_09", ""},
      {"CR LF in the path", "a.example", "/p\r\nX-Evil: 1", "t", "request path"},
      {"space in the path", "a.example", "/a b", "t", "request path"},
      {"tab in the path", "a.example", "/a\tb", "t", "request path"},
      {"NUL in the path", "a.example", std::string("/a\0b", 4), "t", "request path"},
      {"DEL in the path", "a.example", "/a\x7f", "t", "request path"},
      {"non-ASCII in the path", "a.example", "/\xC3\xA9", "t", "request path"},
      {"LF in the ticket", "a.example", "/p", "t\nX: 1", "ticket"},
      {"semicolon in the ticket", "a.example", "/p", "t; admin=1", "ticket"},
      {"semicolon alone in the ticket", "a.example", "/p", "t;admin=1", "ticket"},
      {"CR in the host", "a.example\r", "/p", "t", "host"},
  };
  for (const auto& c : cases) {
    // Both functions must agree: a field refused by the check alone must also stop client_request,
    // with the same error.
    const auto checked = check_request_fields(c.host, c.path, c.ticket);
    const auto request = client_request(c.host, c.path, c.ticket, kRfcKey);
    if (c.noun.empty()) {
      EXPECT_TRUE(checked) << c.name;
      EXPECT_TRUE(request) << c.name;
      continue;
    }
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error(), malformed(c.noun)) << c.name;
    ASSERT_FALSE(request) << c.name;
    EXPECT_EQ(request.error(), malformed(c.noun)) << c.name;
  }
}

// Adds the empty line that ends a head. The lines passed in must already end in CR LF.
std::string answer(std::string_view lines) {
  return std::string(lines) + "\r\n";
}

TEST(UpgradeClientTest, ChecksTheAnswerStrictly) {
  const std::string accept = std::string("Sec-WebSocket-Accept: ") + std::string(kRfcAccept);
  // Rows that put this tail after another Upgrade, or add an accept header after it, test repeated
  // headers; the tail alone is a complete set.
  const std::string good_tail = "Upgrade: websocket\r\nConnection: Upgrade\r\n" + accept + "\r\n";
  // The reason text is free, but the space before it is required. Connection must not be repeated
  // here, even if a later one lists Upgrade. The "off by one" row ends in "p=" instead of "o=",
  // which differs only in the two spare bits of the last base64 character, so the accept value has
  // to match as text and not just as decoded bytes.
  const struct {
    const char* name;
    std::string head;
    bool accepted;
  } cases[] = {
      {"switching protocols", "HTTP/1.1 101 Switching Protocols\r\n" + good_tail, true},
      {"reason OK", "HTTP/1.1 101 OK\r\n" + good_tail, true},
      {"any case of names and the Upgrade value",
       "HTTP/1.1 101 x\r\nUPGRADE: WebSocket\r\nconnection: UPGRADE\r\nsec-websocket-accept: " +
           std::string(kRfcAccept) + "\r\n",
       true},
      {"keep-alive, Upgrade",
       "HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n" + accept +
           "\r\n",
       true},
      {"unknown extra header", "HTTP/1.1 101 x\r\nServer: nginx\r\n" + good_tail, true},
      {"200", "HTTP/1.1 200 OK\r\n" + good_tail, false},
      {"HTTP/1.0", "HTTP/1.0 101 Switching Protocols\r\n" + good_tail, false},
      {"lower case", "http/1.1 101 switching protocols\r\n" + good_tail, false},
      {"no reason space", "HTTP/1.1 101\r\n" + good_tail, false},
      {"two Upgrade headers", "HTTP/1.1 101 x\r\nUpgrade: websocket\r\n" + good_tail, false},
      {"Upgrade h2c", "HTTP/1.1 101 x\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n" + accept + "\r\n",
       false},
      {"two accept headers", "HTTP/1.1 101 x\r\n" + good_tail + accept + "\r\n", false},
      {"no Connection", "HTTP/1.1 101 x\r\nUpgrade: websocket\r\n" + accept + "\r\n", false},
      {"Upgrade only in a later Connection",
       "HTTP/1.1 101 x\r\nConnection: keep-alive\r\nUpgrade: websocket\r\nConnection: "
       "keep-alive, Upgrade\r\n" +
           accept + "\r\n",
       false},
      {"subprotocol", "HTTP/1.1 101 x\r\nSec-WebSocket-Protocol: chat\r\n" + good_tail, false},
      {"extension",
       "HTTP/1.1 101 x\r\n" + good_tail + "Sec-WebSocket-Extensions: permessage-deflate\r\n",
       false},
      {"accept off by one character",
       "HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
       "s3pPLMBiTxaQ9kYGzzhZRbK+xOp=\r\n",
       false},
      {"no accept", "HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n", false},
  };
  for (const auto& c : cases) {
    const auto checked = check_response(answer(c.head), kRfcKey);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.name;
    if (!checked) {
      // The error is the same for each kind of refusal, so a caller cannot tell from it which rule
      // failed.
      EXPECT_EQ(checked.error(), malformed("upgrade answer")) << c.name;
    }
  }
}

TEST(UpgradeClientTest, RefusesAnswersLongerThanTheLimit) {
  const std::string start =
      "HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      std::string(kRfcAccept) + "\r\nX: ";
  // The start stops inside the value of X, and the filler completes it to exactly the given size,
  // 4 bytes being kept for the two line ends. A size below start.size() + 4 would wrap around in
  // the unsigned subtraction.
  const auto of_size = [&](std::size_t size) {
    return start + std::string(size - start.size() - 4, 'a') + "\r\n\r\n";
  };
  // The limit is inclusive and counts the final empty line.
  EXPECT_TRUE(check_response(of_size(4096), kRfcKey));
  EXPECT_FALSE(check_response(of_size(4097), kRfcKey));
}

TEST(UpgradeClientTest, ParsesHeadsAndRefusesMalformedOnes) {
  const auto head = Head::parse("GET / HTTP/1.1\r\nA: 1\r\nb-c:\t two words \t\r\nA: 2\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->start_line, "GET / HTTP/1.1");
  // Headers keep their order, their spelling and their duplicates. Only spaces and tabs around a
  // value are dropped, not those within it.
  EXPECT_EQ(head->headers, (std::vector<Header>{{"A", "1"}, {"b-c", "two words"}, {"A", "2"}}));
  EXPECT_EQ(head->one("B-C"), "two words");
  // A repeated name gives the same result as a missing one, so code that needs a header exactly
  // once can test for a value alone. The lookup ignores case: "a" finds both "A" lines.
  EXPECT_EQ(head->one("a"), std::nullopt) << "given twice";
  EXPECT_EQ(head->one("d"), std::nullopt);

  // The first CR LF ends an empty start line and the second is the empty line. Parsing accepts
  // this, so judging the start line is left to the caller.
  const auto empty = Head::parse("\r\n\r\n");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->start_line, "");
  EXPECT_TRUE(empty->headers.empty());

  // The empty line must be the last thing in the input, neither missing, nor early, nor followed
  // by more bytes. In the last row 0xC3 opens a two-byte character, but 0x28 cannot continue it.
  const struct {
    const char* name;
    std::string bytes;
  } refused[] = {
      {"no empty line", "GET / HTTP/1.1\r\nA: 1\r\n"},
      {"empty line before the last", "GET / HTTP/1.1\r\n\r\nA: 1\r\n\r\n"},
      {"bytes after the empty line", "GET / HTTP/1.1\r\nA: 1\r\n\r\nx"},
      {"no colon", "GET / HTTP/1.1\r\nA 1\r\n\r\n"},
      {"empty name", "GET / HTTP/1.1\r\n: 1\r\n\r\n"},
      {"space in the name", "GET / HTTP/1.1\r\nA B: 1\r\n\r\n"},
      {"space before the colon", "GET / HTTP/1.1\r\nA : 1\r\n\r\n"},
      {"control byte in the value", "GET / HTTP/1.1\r\nA: 1\x01\r\n\r\n"},
      {"lone LF in the value", "GET / HTTP/1.1\r\nA: 1\n2\r\n\r\n"},
      {"DEL in the value", "GET / HTTP/1.1\r\nA: \x7f\r\n\r\n"},
      {"not UTF-8", "GET / HTTP/1.1\r\nA: \xC3\x28\r\n\r\n"},
  };
  for (const auto& c : refused) EXPECT_FALSE(Head::parse(c.bytes)) << c.name;
  EXPECT_TRUE(Head::parse("GET / HTTP/1.1\r\nA: caf\xC3\xA9\r\n\r\n")) << "UTF-8 in a value";
}

TEST(UpgradeClientTest, SplitsHeaderLines) {
  // The line is split at its first colon, so later ones belong to the value. An empty value is
  // allowed, an empty name is not.
  EXPECT_EQ(header("Name: a:b"), (Header{"Name", "a:b"}));
  EXPECT_EQ(header("!#$%&'*+-.^_`|~09aZ:"), (Header{"!#$%&'*+-.^_`|~09aZ", ""}));
  for (const std::string_view line : {"", "Name", ":x", "N(ame): x", "N\"ame: x", "Ñame: x"}) {
    EXPECT_FALSE(header(line)) << line;
  }
}

TEST(UpgradeClientTest, ComparesWholeStrings) {
  EXPECT_TRUE(same("", ""));
  EXPECT_TRUE(same("abc", "abc"));
  EXPECT_FALSE(same("abc", "abd"));
  EXPECT_FALSE(same("abc", "ab"));
  // Case counts here, unlike in the lookup of header names.
  EXPECT_FALSE(same("/P", "/p"));
}

TEST(UpgradeClientTest, FindsTheUpgradeToken) {
  // The value is read as a comma-separated list whose items may have spaces or tabs around them.
  // An item must be the whole word in any case, so "upgrades" and "upgrade;x" do not count.
  for (const std::string_view value :
       {"Upgrade", "upgrade", "keep-alive, Upgrade", "a,\tUPGRADE\t,b"}) {
    EXPECT_TRUE(lists_upgrade(value)) << value;
  }
  for (const std::string_view value : {"", "keep-alive", "upgrades", "up grade", "upgrade;x"}) {
    EXPECT_FALSE(lists_upgrade(value)) << value;
  }
}

TEST(UpgradeClientTest, ChecksHostValues) {
  const std::string label63(63, 'a');
  const std::string label64(64, 'a');
  // Three labels of 63, three dots and a last label of 61 make 189 + 3 + 61 = 253, the longest
  // name accepted.
  const std::string long_name =
      label63 + "." + label63 + "." + label63 + "." + std::string(61, 'a');
  ASSERT_EQ(long_name.size(), 253u);
  // A single final dot is not counted towards the 253. A port needs digits only, since 99999
  // passes although it is above 65535.
  for (const std::string& host :
       {std::string("a.b"), std::string("a.b."), std::string("a.b:443"), std::string("[::1]"),
        std::string("[::1]:8443"), std::string("1.2.3.4:80"), std::string("a-b.c9"), label63 + ".b",
        long_name, long_name + ".", std::string("a.b:99999")}) {
    EXPECT_TRUE(authority(host)) << host;
  }
  // Adding "a" to the long name makes its last label 62, still within 63, so that row fails on the
  // total of 254. Brackets accept the IPv6 form only, and nothing but a port may follow them.
  for (const std::string& host :
       {std::string(""), std::string("."), std::string("a..b"), std::string("-a.b"),
        std::string("a-.b"), std::string("a.b:"), std::string("a.b:x"), std::string("[::1"),
        std::string("[zz]"), label64 + ".b", long_name + "a", std::string("a_b.c"),
        std::string("a.b.."), std::string("[::1]x"), std::string("[::1]:"),
        std::string("[1.2.3.4]"), std::string(":443"), std::string("a.b:1:2")}) {
    EXPECT_FALSE(authority(host)) << host;
  }
}

}  // namespace
}  // namespace qv::stealth_proto::upgrade
