#include "qv/browser_proxy_core/host_sniffer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "client_hello.hpp"
#include "loopback.hpp"
#include "qv/world/command.hpp"

namespace qv::browser_proxy_core {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::client_hello;

Bytes extension(std::uint16_t type, std::size_t length) {
  return testing::tls_extension(type, length);
}

Bytes join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

SniffResult host(std::string name) {
  return SniffResult::host(std::move(name));
}

TEST(HostSniffer, ClientHelloTable) {
  std::string long_name(253, 'a');
  long_name[249] = '.';
  std::string too_long(254, 'a');
  too_long[250] = '.';
  auto not_handshake = client_hello("a.example");
  not_handshake[0] = 23;
  auto not_tls = client_hello("a.example");
  not_tls[1] = 2;
  auto not_client_hello = client_hello("a.example");
  not_client_hello[5] = 2;
  const struct {
    const char* name;
    Bytes bytes;
    SniffResult result;
  } cases[] = {
      {"plain", client_hello("www.Example.COM"), host("www.example.com")},
      {"after other extensions",
       client_hello("a.example", join(extension(10, 8), extension(23, 0))), host("a.example")},
      {"253 characters", client_hello(long_name), host(long_name)},
      {"254 characters", client_hello(too_long), SniffResult::none()},
      {"underscore", client_hello("a_b.example"), SniffResult::none()},
      {"byte above 0x7f", client_hello("caf\xC3\xA9.example"), SniffResult::none()},
      {"empty name", client_hello(""), SniffResult::none()},
      {"no server name", client_hello(std::nullopt, extension(10, 4)), SniffResult::none()},
      {"no extensions", client_hello(std::nullopt), SniffResult::none()},
      {"name type not host", client_hello("a.example", {}, {}, 1), SniffResult::none()},
      {"first byte not 22", not_handshake, SniffResult::none()},
      {"second byte not 3", not_tls, SniffResult::none()},
      {"not a client hello", not_client_hello, SniffResult::none()},
      {"four bytes", Bytes{22, 3, 1, 0}, SniffResult::needMore()},
      {"nothing", Bytes{}, SniffResult::needMore()},
      {"http on 443", text("GET / HTTP/1.1\r\nHost: a.example\r\n\r\n"), SniffResult::none()},
  };
  for (const auto& c : cases) EXPECT_EQ(HostSniffer::sniff(c.bytes, 443), c.result) << c.name;
}

TEST(HostSniffer, RecordBoundsAndTheLimit) {
  const auto hello = client_hello("bounds.example");
  // Every cut inside the record asks for more; the whole record answers.
  for (std::size_t cut = 0; cut < hello.size(); ++cut) {
    const std::span<const std::uint8_t> part(hello.data(), cut);
    EXPECT_TRUE(HostSniffer::sniff(part, 443).isNeedMore()) << cut;
  }
  EXPECT_EQ(HostSniffer::sniff(hello, 8443), host("bounds.example"));

  // A record that claims more than the ClientHello holds: more is asked for below 16384
  // bytes; from 16384 bytes on, only what is there is read.
  auto claimed = client_hello("bounds.example");
  claimed[3] = 0x7F;
  claimed[4] = 0xFF;
  EXPECT_TRUE(HostSniffer::sniff(claimed, 443).isNeedMore());
  auto padded = claimed;
  padded.resize(HostSniffer::maxBytes - 1, 0);
  EXPECT_TRUE(HostSniffer::sniff(padded, 443).isNeedMore());
  padded.resize(HostSniffer::maxBytes + 100, 0);
  EXPECT_EQ(HostSniffer::sniff(padded, 443), host("bounds.example"));

  // A name that runs past the end of the first record is not read from the next one.
  auto split = client_hello("split.example");
  const std::size_t record = split.size() - 5 - 4;  // the last 4 name bytes fall outside
  split[3] = static_cast<std::uint8_t>(record >> 8);
  split[4] = static_cast<std::uint8_t>(record);
  EXPECT_TRUE(HostSniffer::sniff(split, 443).isNone());

  // Every length field pointing past the end: no answer, no read outside the bytes.
  const auto base = client_hello("fields.example", extension(10, 6));
  for (std::size_t at = 5; at < base.size(); ++at) {
    for (const std::uint8_t value : {std::uint8_t{0x00}, std::uint8_t{0xFF}}) {
      auto corrupted = base;
      corrupted[at] = value;
      const auto result = HostSniffer::sniff(corrupted, 443);
      if (const auto* name = result.hostName()) {
        EXPECT_FALSE(name->empty()) << at;
        EXPECT_LT(name->size(), 254u) << at;
      }
    }
  }
}

TEST(HostSniffer, HttpHostTable) {
  const std::string padding(HostSniffer::maxBytes, 'x');
  const struct {
    const char* name;
    std::string request;
    SniffResult result;
  } cases[] = {
      {"plain", "GET / HTTP/1.1\r\nHost: www.Example.com\r\n\r\n", host("www.example.com")},
      {"any case and spaces", "GET / HTTP/1.1\r\nAccept: */*\r\n  hOsT \t:  a.example  \r\n\r\n",
       host("a.example")},
      {"port dropped", "GET / HTTP/1.1\r\nHost: a.example:8080\r\n\r\n", host("a.example")},
      {"first host counts", "GET / HTTP/1.1\r\nHost: first.example\r\nHost: second.example\r\n\r\n",
       host("first.example")},
      {"bracketed ipv6", "GET / HTTP/1.1\r\nHost: [2001:db8::1]:80\r\n\r\n", SniffResult::none()},
      {"no host", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", SniffResult::none()},
      {"request line never read", "Host: a.example\r\nAccept: x\r\n\r\n", SniffResult::none()},
      {"empty value", "GET / HTTP/1.1\r\nHost:   \r\nHost: b.example\r\n\r\n", SniffResult::none()},
      {"bad characters", "GET / HTTP/1.1\r\nHost: a b.example\r\n\r\n", SniffResult::none()},
      {"latin-1 bytes", "GET / HTTP/1.1\r\nX: \xE9\xFF\r\nHost: a.example\r\n\r\n",
       host("a.example")},
      {"headers not ended", "GET / HTTP/1.1\r\nHost: a.example\r\n", SniffResult::needMore()},
      {"not ended at the limit", "GET / HTTP/1.1\r\nX: " + padding, SniffResult::none()},
      {"end beyond the limit", "GET / HTTP/1.1\r\nX: " + padding + "\r\nHost: a.example\r\n\r\n",
       SniffResult::none()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HostSniffer::sniff(text(c.request), 80), c.result) << c.name;
}

// The first bytes a client sends to `listener`, read until its first TLS record is complete;
// empty when nothing came within the limit. A connection closed before its first byte is
// passed over: a browser may open a spare one and close it unused.
Bytes first_record(testing::LoopbackListener& listener) {
  const auto limit = std::chrono::seconds(90);
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto client = listener.accept(limit);
    if (!client) return {};
    Bytes got;
    while (true) {
      const std::size_t want =
          got.size() < 5 ? 5 - got.size() : 5 + ((std::size_t{got[3]} << 8) | got[4]) - got.size();
      if (want == 0) break;
      auto more = testing::receive(client.get(), want, limit);
      got.insert(got.end(), more.bytes.begin(), more.bytes.end());
      if (more.ended || more.bytes.empty()) break;
    }
    if (!got.empty()) return got;
  }
  return {};
}

// ClientHellos of curl, OpenSSL and Chromium, captured now: the name is found, every cut inside
// the record asks for more, and corrupting the server name's bytes never yields another name.
TEST(HostSniffer, CapturedClientHellos) {
  const auto folder =
      std::filesystem::temp_directory_path() / ("qv-sniff-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::string name = "sniff.quorvel.test";
  struct Client {
    const char* label;
    std::vector<std::string> argv;
  };
  testing::LoopbackListener listener;
  const auto port = std::to_string(listener.port());
  const Client clients[] = {
      {"curl",
       {"curl", "-sk", "--max-time", "60", "--connect-to", name + ":443:127.0.0.1:" + port,
        "https://" + name + "/"}},
      {"openssl", {"openssl", "s_client", "-connect", "127.0.0.1:" + port, "-servername", name}},
      {"chromium",
       {"chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
        "--user-data-dir=" + (folder / "chromium").string(),
        "--host-resolver-rules=MAP " + name + " 127.0.0.1:" + port, "https://" + name + "/"}},
  };
  for (const auto& client : clients) {
    auto process =
        world::Process::spawn(client.argv, folder / (std::string(client.label) + ".log"));
    ASSERT_TRUE(process) << process.error();
    const auto hello = first_record(listener);
    (*process)->stop(std::chrono::milliseconds(500));
    ASSERT_GT(hello.size(), 5u) << client.label << ": " << (*process)->log();
    EXPECT_EQ(HostSniffer::sniff(hello, 443), host(name)) << client.label;
    for (std::size_t cut = 0; cut < hello.size(); ++cut) {
      ASSERT_TRUE(HostSniffer::sniff(std::span(hello.data(), cut), 443).isNeedMore())
          << client.label << " cut at " << cut;
    }
    const auto at = std::search(hello.begin(), hello.end(), name.begin(), name.end());
    ASSERT_NE(at, hello.end()) << client.label;
    const auto offset = static_cast<std::size_t>(at - hello.begin());
    const struct {
      std::size_t position;
      std::uint8_t value;
      bool found;
    } corruptions[] = {
        {offset + 1, '_', false},   // a character outside the name's alphabet
        {offset + 1, 0x80, false},  // a byte above 0x7F
        {offset - 3, 1, false},     // the name type
        {offset - 2, 0xFF, false},  // the name length beyond the record
        {offset + 1, 'Q', true},    // still a name, given in lower case
    };
    for (const auto& c : corruptions) {
      auto corrupted = hello;
      corrupted[c.position] = c.value;
      const auto result = HostSniffer::sniff(corrupted, 443);
      if (c.found) {
        EXPECT_EQ(result, host("sqiff.quorvel.test")) << client.label;
      } else {
        EXPECT_TRUE(result.isNone()) << client.label << " at " << c.position;
      }
    }
  }
  // Chromium's helpers may still write to their profile as they exit.
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

}  // namespace
}  // namespace qv::browser_proxy_core
