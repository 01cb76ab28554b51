/*
 * Checks the server's half of the upgrade, mostly with requests written by the real client code,
 * so that the two halves are tested against each other. A complete head goes to check_request,
 * which applies the policy and the current time and yields the ticket's contents with the accept
 * value for the answer. While bytes are still arriving, may_be_request says whether they can yet
 * become such a head. The remaining tests cover the header state, the cookie search and the date
 * that goes into the answer.
 */
#include "qv/stealth_proto/upgrade_server.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qv::stealth_proto::upgrade {
namespace {

// The fixed current time in these tests; expiries are set relative to it.
constexpr std::uint64_t kNow = 1'700'000'000;
constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";

ticket::Key seed() {
  ticket::Key key{};
  key.fill(42);
  return key;
}

// The public key comes from the same seed that good_ticket signs with, and the node is its
// default, so a default ticket meets this policy at kNow.
RequestPolicy policy() {
  return {"/tunnel", {*ticket::public_key(seed())}, "node-a"};
}

ticket::Value value() {
  ticket::Value value{};
  value.fill(9);
  return value;
}

// By default the ticket has 60 seconds left at kNow. Passing kNow itself gives one that has just
// expired.
std::string good_ticket(std::string_view node = "node-a", std::uint64_t expires = kNow + 60) {
  return *ticket::sign(node, expires, value(), seed());
}

// The client's own request, with `extra` header lines before the empty line.
std::string request(std::string_view path = "/tunnel", std::string_view extra = "",
                    std::string_view ticket = "") {
  // An empty argument stands for the good ticket, so a request with an empty ticket cannot be made
  // through this helper.
  const std::string sid = ticket.empty() ? good_ticket() : std::string(ticket);
  auto text = *client_request("vpn.example", path, sid, kKey);
  // The last 2 bytes are the CR LF of the empty line. The extra lines go in front of it and must
  // bring their own line ends, or they would merge with it.
  text.insert(text.size() - 2, extra);
  return text;
}

// A minimal acceptable request built from header lines.
std::string head_of(std::string_view headers) {
  return "GET /tunnel HTTP/1.1\r\n" + std::string(headers) + "\r\n";
}

// Calls good_ticket again at each use, and rows below search for the Cookie line by its text. This
// works because signing the same input gives the same ticket.
std::string required_headers() {
  return "Host: vpn.example\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Key: " +
         std::string(kKey) + "\r\nCookie: sid=" + good_ticket() + "\r\nConnection: Upgrade\r\n";
}

TEST(UpgradeServerTest, AcceptsTheClientsRequestAndAnswersWithItsAcceptValue) {
  // The node, expiry and value come out as they were signed, so the caller need not decode the
  // ticket again.
  const auto accepted = check_request(request(), policy(), kNow);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->node, "node-a");
  EXPECT_EQ(accepted->expires, kNow + 60);
  EXPECT_EQ(accepted->value, value());
  EXPECT_EQ(accepted->accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");

  // Time 0 makes the Date line predictable. The accept value comes from the check above, so the
  // answer fits the key in the request.
  const auto answer = server_response(accepted->accept, 0);
  EXPECT_EQ(answer,
            "HTTP/1.1 101 Switching Protocols\r\n"
            "Server: nginx\r\n"
            "Date: Thu, 01 Jan 1970 00:00:00 GMT\r\n"
            "Connection: upgrade\r\n"
            "Upgrade: websocket\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
            "\r\n");
  EXPECT_TRUE(check_response(answer, kKey)) << "the client accepts the server's answer";
}

TEST(UpgradeServerTest, RefusesRequestsOutOfForm) {
  const std::string all = required_headers();
  // The line must occur in the block exactly, including its CR LF. Otherwise find gives npos and
  // erase throws std::out_of_range instead of leaving the text as it was.
  const auto without = [&all](std::string_view line) {
    std::string text = all;
    text.erase(text.find(line), line.size());
    return text;
  };
  // Unlike the client, the server allows several Connection headers if one lists upgrade.
  // Content-Length may appear once and only as 0, because a request has no body. Twenty "A"
  // characters decode to 15 bytes, one short of a key. A ticket that expires at kNow is already
  // refused, as the bound is exclusive.
  const struct {
    const char* name;
    std::string head;
    bool accepted;
  } cases[] = {
      {"minimal", head_of(all), true},
      {"unknown headers", head_of("X-A: 1\r\n" + all + "Accept: */*\r\n"), true},
      {"several Connection headers, one listing upgrade",
       head_of("Connection: keep-alive\r\n" + all + "Connection: close\r\n"), true},
      {"names in any case", head_of("HOST: vpn.example:443\r\n" + without("Host: vpn.example\r\n")),
       true},
      {"Content-Length 0", head_of(all + "Content-Length: 0\r\n"), true},
      {"two Host headers", head_of("Host: vpn.example\r\n" + all), false},
      {"Transfer-Encoding", head_of(all + "Transfer-Encoding: chunked\r\n"), false},
      {"Content-Length 5", head_of(all + "Content-Length: 5\r\n"), false},
      {"second Content-Length", head_of(all + "Content-Length: 0\r\ncontent-length: 0\r\n"), false},
      {"version 8",
       head_of(without("Sec-WebSocket-Version: 13\r\n") + "Sec-WebSocket-Version: 8\r\n"), false},
      {"key of 15 bytes",
       head_of(without("Sec-WebSocket-Key: " + std::string(kKey) + "\r\n") +
               "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAA\r\n"),
       false},
      {"missing Cookie", head_of(without("Cookie: sid=" + good_ticket() + "\r\n")), false},
      {"cookie without sid",
       head_of(without("Cookie: sid=" + good_ticket() + "\r\n") + "Cookie: session=1\r\n"), false},
      {"missing Host", head_of(without("Host: vpn.example\r\n")), false},
      {"bad Host", head_of(without("Host: vpn.example\r\n") + "Host: a..b\r\n"), false},
      {"Upgrade h2c", head_of(without("Upgrade: websocket\r\n") + "Upgrade: h2c\r\n"), false},
      {"Connection without upgrade",
       head_of(without("Connection: Upgrade\r\n") + "Connection: keep-alive\r\n"), false},
      {"path in another case", request("/Tunnel"), false},
      {"other path", request("/tunnel/x"), false},
      {"POST", "POST" + request().substr(3), false},
      {"HTTP/1.0",
       [] {
         auto text = request();
         text.replace(text.find("HTTP/1.1"), 8, "HTTP/1.0");
         return text;
       }(),
       false},
      {"expired ticket", request("/tunnel", "", good_ticket("node-a", kNow)), false},
      {"ticket for another node", request("/tunnel", "", good_ticket("node-b")), false},
      {"no empty line", request().substr(0, request().size() - 2), false},
      {"longer than 4096 bytes", request("/tunnel", "X-Pad: " + std::string(4096, 'p') + "\r\n"),
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_request(c.head, policy(), kNow).has_value(), c.accepted) << c.name;
  }
}

TEST(UpgradeServerTest, TellsEarlyWhetherTheBytesMayBecomeARequest) {
  const std::string full = request();
  // An unfinished line is left open, but a finished one is judged at once. The request line fails
  // sooner: "GET /other" is refused before its end. An empty line closes the head, so missing
  // headers then count as a refusal. The size limit applies even within an unfinished line.
  const struct {
    const char* name;
    std::string data;
    bool may_be;
  } cases[] = {
      {"nothing", "", true},
      {"GE", "GE", true},
      {"the request line cut", "GET /tun", true},
      {"the request line", "GET /tunnel HTTP/1.1\r\n", true},
      {"a header line cut", "GET /tunnel HTTP/1.1\r\nHost: vpn.ex", true},
      {"everything but the last byte", full.substr(0, full.size() - 1), true},
      {"the whole head", full, true},
      {"POST", "POST /tunnel HTTP/1.1\r\n", false},
      {"other path", "GET /other", false},
      {"a header line without a colon", "GET /tunnel HTTP/1.1\r\nHost vpn.example\r\n", false},
      {"a header line not UTF-8", "GET /tunnel HTTP/1.1\r\nX: \xFF\r\n", false},
      {"two Host headers", "GET /tunnel HTTP/1.1\r\nHost: a\r\nHost: a\r\n", false},
      {"Transfer-Encoding", "GET /tunnel HTTP/1.1\r\nTransfer-Encoding: chunked\r\n", false},
      {"the head and more bytes", full + "\x82", false},
      {"an empty line too early", "GET /tunnel HTTP/1.1\r\nHost: a\r\n\r\n", false},
      {"more than 4096 bytes", "GET /tunnel HTTP/1.1\r\nX: " + std::string(4096, 'a'), false},
  };
  for (const auto& c : cases) {
    // Only the path is passed, with neither keys nor time, so true does not mean that the ticket
    // is valid. That is left to check_request.
    EXPECT_EQ(may_be_request(c.data, "/tunnel"), c.may_be) << c.name;
  }
  // Every prefix of an acceptable request may still become it.
  for (std::size_t size = 0; size <= full.size(); ++size) {
    // Runs from no bytes to the whole head, which includes cuts between CR and LF. A false result
    // at one of these sizes would turn away a client whose request merely arrived in pieces.
    ASSERT_TRUE(may_be_request(std::string_view(full).substr(0, size), "/tunnel")) << size;
  }
}

TEST(UpgradeServerTest, HeaderCheckState) {
  // One object collects the state for a whole head, so the calls below depend on their order.
  RequestHeaders headers;
  EXPECT_TRUE(headers.add("Connection", "keep-alive"));
  // Connection is marked in slot 5 and Sec-WebSocket-Version in slot 2. The positions are fixed,
  // so reordering the known names would break these lines.
  EXPECT_TRUE(headers.seen[5]);
  EXPECT_FALSE(headers.connection_upgrade);
  // Connection may be added again, and the flag turns true once one of its values lists upgrade.
  EXPECT_TRUE(headers.add("connection", "Upgrade"));
  EXPECT_TRUE(headers.connection_upgrade);
  // The value of an unknown header is not examined here; control bytes are refused earlier, when
  // the head is parsed.
  EXPECT_TRUE(headers.add("X-Anything", "\x01 ignored"));
  EXPECT_TRUE(headers.add("Sec-WebSocket-Version", "13"));
  EXPECT_TRUE(headers.seen[2]);
  EXPECT_FALSE(headers.add("sec-websocket-version", "13")) << "given twice";
  EXPECT_FALSE(headers.add("Content-Length", "00"));
  // The header is marked as seen even though its value was refused, which is why the valid "0"
  // that follows fails as a second one.
  EXPECT_TRUE(headers.content_length_seen);
  EXPECT_FALSE(headers.add("Content-Length", "0")) << "a second one, even 0";
}

TEST(UpgradeServerTest, FindsTheTicketInTheCookie) {
  // The first sid wins, and its name must match in case and in full. "sid=" gives an empty ticket,
  // while a cookie without "sid=" gives no value; the two are different results.
  const struct {
    std::string_view value;
    std::optional<std::string_view> ticket;
  } cases[] = {
      {"sid=abc", "abc"},         {"a=1; sid=abc; b=2", "abc"},       {"a=1;sid=abc", "abc"},
      {"  sid=abc  ", "abc"},     {"sid=first; sid=second", "first"}, {"sid=", ""},
      {"xsid=abc", std::nullopt}, {"SID=abc", std::nullopt},          {"sid", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cookie_ticket(c.value), c.ticket) << c.value;
}

TEST(UpgradeServerTest, WritesHttpDates) {
  // 86399 is the last second of the first day. 2000 is a leap year because 400 divides it, whereas
  // 2100 is not, so its March starts right after 28 February. From the year 10000 on, the year
  // simply takes a fifth digit.
  const struct {
    std::uint64_t seconds;
    std::string_view date;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {86399, "Thu, 01 Jan 1970 23:59:59 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},  // RFC 7231's example
      {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {253402300800, "Sat, 01 Jan 10000 00:00:00 GMT"},
  };
  for (const auto& c : cases) EXPECT_EQ(http_date(c.seconds), c.date) << c.seconds;
  // No particular date is expected for the largest input, only that the call returns some text.
  EXPECT_FALSE(http_date(UINT64_MAX).empty());
}

}  // namespace
}  // namespace qv::stealth_proto::upgrade
