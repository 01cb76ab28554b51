/*
 * Checks the exit probe and the relay hop at two levels. The tables call the pure parts directly:
 * building the probe URL, judging an answer, and deriving the hop's port and authorization header.
 * The later tests start a local service in the same process, trust its CA, parse the credential
 * its exit issues, and then run the coroutines on a thread pool while the test thread blocks on
 * their futures. That order matters, because the host, port and password come from the running
 * service.
 */
#include "qv/browser_provider/exit_probe.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "qv/browser_provider/exit_relay.hpp"
#include "qv/system_trust/system_trust.hpp"
#include "qv/local_service/local_service.hpp"

namespace qv::browser_provider {
namespace {

using browser_core::QVError;
using browser_core::Server;

// Failures are compared by the text a user would read, so a change of wording breaks these tables
// too.
std::string message_of(const browser_core::BrowserFailure& failure) {
  return browser_core::user_message(failure, "transport");
}

// The qv parameter goes behind an existing query but in front of a fragment, so "c?x=1#top"
// becomes "c?x=1&qv=...#top". A bare trailing "?" gets no "&".
TEST(ProbeAddress, KeepsTheQueryAndAppendsQvLast) {
  const std::string uuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  const struct {
    std::string probe;
    std::string url;  // empty: fails with `error`
    std::string error;
  } cases[] = {
      {"https://probe.test/check", "https://probe.test/check?qv=" + uuid, ""},
      {"https://probe.test/check?a=1&b=2", "https://probe.test/check?a=1&b=2&qv=" + uuid, ""},
      {"https://probe.test:8443/c?", "https://probe.test:8443/c?qv=" + uuid, ""},
      {"https://probe.test/c?x=1#top", "https://probe.test/c?x=1&qv=" + uuid + "#top", ""},
      {"https://[2001:db8::1]/c", "https://[2001:db8::1]/c?qv=" + uuid, ""},
      {"https://probe test/", "", "Invalid server catalog."},
      {"/relative/only", "", "The protected connection check failed."},
  };
  for (const auto& c : cases) {
    const auto got = probe_address(c.probe, uuid);
    if (c.url.empty()) {
      // The assertion ends the test here, since error() may be read only when there is no value.
      ASSERT_FALSE(got) << c.probe;
      EXPECT_EQ(message_of(got.error()), c.error) << c.probe;
    } else {
      ASSERT_TRUE(got) << c.probe;
      EXPECT_EQ(*got, c.url);
    }
  }
}

// A plain server's answer must have status 200, not just a 2xx, and its first "ip=" line must
// equal egressIP byte for byte. A trailing space or carriage return therefore counts as a
// different address.
TEST(ProbeVerdict, StatusLabRulesIpLinesAndLatency) {
  Server plain;
  plain.id = "s1";
  plain.egressIP = "203.0.113.7";
  Server lab = plain;
  lab.lab = true;
  Server unexpected_ip = plain;
  // With no address to compare against, the check fails instead of accepting whatever the exit
  // reports.
  unexpected_ip.egressIP.reset();
  const struct {
    const char* name;
    // Refers to the servers above without copying them, so they have to outlive the table.
    const Server& server;
    int status;
    std::string body;
    std::string ip;  // empty: fails with `error`
    std::string error;
  } cases[] = {
      {"plain line", plain, 200, "ip=203.0.113.7\n", "203.0.113.7", ""},
      {"204", plain, 204, "ip=203.0.113.7\n", "", "The protected connection check failed."},
      {"second line", plain, 200, "hello\n\nip=203.0.113.7", "203.0.113.7", ""},
      {"first ip line counts", plain, 200, "ip=198.51.100.1\nip=203.0.113.7\n", "",
       "Exit IP verification failed."},
      {"trailing space", plain, 200, "ip=203.0.113.7 \n", "", "Exit IP verification failed."},
      {"crlf stays in the line", plain, 200, "ip=203.0.113.7\r\nx\n", "",
       "Exit IP verification failed."},
      {"no ip line", plain, 200, "nothing here\n", "", "Exit IP verification failed."},
      {"no expected address", unexpected_ip, 200, "ip=203.0.113.7\n", "",
       "Exit IP verification failed."},
      {"lab fixture", lab, 200, R"({"node":"s1","fixture":true,"ip":"192.0.2.9","x":1})",
       "192.0.2.9", ""},
      {"lab fixture false", lab, 200, R"({"node":"s1","fixture":false,"ip":"192.0.2.9"})", "",
       "Wrong exit answered the connection check."},
      {"lab other node", lab, 200, R"({"node":"s2","fixture":true,"ip":"192.0.2.9"})", "",
       "Wrong exit answered the connection check."},
      {"lab not a record", lab, 200, "ip=203.0.113.7\n", "",
       "The connection check's answer is not a fixture record."},
  };
  for (const auto& c : cases) {
    const auto got = probe_verdict(c.server, c.status, c.body, 0.05);
    if (c.ip.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(message_of(got.error()), c.error) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << message_of(got.error());
      EXPECT_EQ(got->ip, c.ip) << c.name;
    }
  }
  // Seconds become whole milliseconds with halves rounded up: 0.0125 s is 12.5 ms and gives 13,
  // where rounding to even would give 12. 0.0004 s is 0.4 ms and gives 0.
  const struct {
    double elapsed;
    double ms;
  } rounding[] = {{0.1234, 123}, {0.0125, 13}, {0.0004, 0}, {1.0005, 1001}};
  for (const auto& r : rounding) {
    EXPECT_EQ(probe_verdict(plain, 200, "ip=203.0.113.7", r.elapsed)->latencyMs, r.ms) << r.elapsed;
  }
}

// A port outside the range is clamped, not rejected: 70000 becomes 65535 and -5 becomes 0. The
// header is the Basic scheme's base64 of name, colon and password, so one changed letter in the
// password changes it.
TEST(ExitRelayHop, PortClampAndIdenticalHeadersForIdenticalCredentials) {
  EXPECT_EQ(hop_port(70000), 65535);
  EXPECT_EQ(hop_port(0), 0);
  EXPECT_EQ(hop_port(-5), 0);
  EXPECT_EQ(hop_port(443), 443);
  EXPECT_EQ(proxy_authorization("user", "pass"), "Basic dXNlcjpwYXNz");
  EXPECT_EQ(proxy_authorization("user", "pass"), proxy_authorization("user", "pass"));
  EXPECT_NE(proxy_authorization("user", "pass"), proxy_authorization("user", "pasS"));
  // This context is never run: the configuration must be complete once the relay is constructed,
  // without any I/O.
  asio::io_context context;
  browser_core::Credential credential;
  credential.host = "exit.test";
  credential.port = 70000;
  credential.username = "u";
  credential.password = "p";
  const ExitRelay relay(context.get_executor(), credential);
  EXPECT_EQ(relay.configuration().host, "exit.test");
  EXPECT_EQ(relay.configuration().port, 65535);
  EXPECT_EQ(relay.configuration().proxy_authorization, "Basic dTpw");
  EXPECT_EQ(relay.password().view(), "p");
}

// Through the local service's exit to its HTTPS probe origin: the name goes to the exit
// unresolved, libcurl verifies the origin's certificate through the stream, and the origin
// sees the exit's egress address.
TEST(ExitProbeService, ChecksThroughTheExit) {
  qv::local_service::LocalService::Options options;
  qv::local_service::BrowserExitOptions exit;
  exit.id = "probe-exit";
  exit.host_name = "127.0.0.1";
  // Without a lease the exit hands out its credential through unleased_credential below.
  exit.lease.reset();
  // The exit's own name table. The .test domain is reserved and has no public addresses, so the
  // probe can reach the origin only if the exit does the resolving.
  exit.hosts = {{"probe.origin.test", "127.0.0.1"}};
  // Differs from the address the exit listens on, so seeing it in the answer shows that the
  // request left through the exit.
  exit.egress_address = "127.0.0.2";
  options.browser.exits = {exit};
  options.browser.origins = {qv::local_service::OriginOptions{}};
  auto started = qv::local_service::LocalService::start(std::move(options));
  ASSERT_TRUE(started) << started.error();
  auto& service = **started;
  // Has to come before the first check, or the origin's certificate would not verify.
  system_trust::trust_only(service.ca_file());
  const auto issued = nlohmann::json::parse(service.exit("probe-exit")->unleased_credential(1));
  browser_core::Credential credential;
  credential.username = issued["username"];
  credential.password = issued["password"];
  credential.host = issued["host"];
  credential.port = issued["port"];
  Server server;
  server.id = "probe-exit";
  server.probeUrl =
      "https://probe.origin.test:" + std::to_string(service.origin_port("probe.origin.test")) +
      "/check?x=1";
  // The test thread blocks in get(), so the coroutines need other threads to make progress.
  asio::thread_pool pool(2);
  // Server and credential are taken by value, so each run moves its own copies into the coroutine
  // and the caller can alter and reuse the originals.
  const auto check = [&](Server s, browser_core::Credential c) {
    return asio::co_spawn(pool, ExitProbe::check(std::move(s), std::move(c), ProbeOptions{&pool}),
                          asio::use_future)
        .get();
  };

  server.egressIP = "127.0.0.2";
  auto passed = check(server, credential);
  ASSERT_TRUE(passed) << message_of(passed.error());
  EXPECT_EQ(passed->ip, "127.0.0.2");
  EXPECT_GE(passed->latencyMs, 0);
  const auto connect = service.exit("probe-exit")->calls().back();
  EXPECT_EQ(connect.path,
            "probe.origin.test:" + std::to_string(service.origin_port("probe.origin.test")));

  server.egressIP = "127.0.0.3";
  auto other = check(server, credential);
  ASSERT_FALSE(other);
  EXPECT_EQ(message_of(other.error()), "Exit IP verification failed.");

  auto refused_credential = credential;
  refused_credential.password = "wrong";
  auto refused = check(server, refused_credential);
  ASSERT_FALSE(refused);
  // A refusal by the exit arrives as a TransportError with the proxy status in its detail, unlike
  // the address mismatch above. std::get throws if the failure holds another alternative.
  EXPECT_EQ(std::get<browser_core::TransportError>(refused.error()).detail,
            "The exit refused the connection (407).");
}

// After a GOAWAY the relay's next stream goes over a new connection, while the stream on the
// old one reads to its end.
TEST(ExitRelayHop, AGoawayMovesNewStreamsToANewConnection) {
  qv::local_service::LocalService::Options options;
  qv::local_service::BrowserExitOptions exit;
  exit.id = "goaway-exit";
  exit.host_name = "127.0.0.1";
  exit.lease.reset();
  exit.hosts = {{"plain.origin.test", "127.0.0.1"}};
  options.browser.exits = {exit};
  // Port 0 lets the system pick a free port, which origin_port returns after the start. Without
  // TLS the test can write and count the HTTP bytes itself.
  options.browser.origins = {qv::local_service::OriginOptions{.name = "plain.origin.test",
                                                              .address = "127.0.0.1",
                                                              .port = 0,
                                                              .tls = false,
                                                              .fixture_node = std::nullopt}};
  auto started = qv::local_service::LocalService::start(std::move(options));
  ASSERT_TRUE(started) << started.error();
  auto& service = **started;
  system_trust::trust_only(service.ca_file());
  auto* control = service.exit("goaway-exit");
  const auto issued = nlohmann::json::parse(control->unleased_credential(1));
  browser_core::Credential credential;
  credential.username = issued["username"];
  credential.password = issued["password"];
  credential.host = issued["host"];
  credential.port = issued["port"];
  asio::thread_pool pool(2);
  // One relay serves both opens, as the connection it keeps between them is what is tested. It is
  // declared after the pool whose executor it uses, so it is destroyed first.
  ExitRelay relay(pool.get_executor(), credential);
  const auto port = service.origin_port("plain.origin.test");
  const auto open = [&] {
    return asio::co_spawn(pool, relay.open("plain.origin.test", port, std::chrono::seconds(10)),
                          asio::use_future)
        .get();
  };
  // Reads the answer to "GET /large?bytes=N" to its end: the bytes read, or the failure.
  const auto fetch = [&](browser_relay::RelayStream& stream, std::size_t body) {
    const std::string request = "GET /large?bytes=" + std::to_string(body) + " HTTP/1.1\r\n\r\n";
    auto written =
        asio::co_spawn(
            pool,
            stream.write({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()}),
            asio::use_future)
            .get();
    EXPECT_TRUE(written);
    std::vector<std::uint8_t> buffer(browser_relay::RelayStream::kMaxRead);
    std::size_t total = 0;
    for (;;) {
      auto got = asio::co_spawn(pool, stream.read(buffer), asio::use_future).get();
      // The lambda's return type is deduced, so both returns must spell out the same result type.
      if (!got) return browser_relay::RelayResult<std::size_t>(unexpected(got.error()));
      // A read of zero bytes marks the end of the stream.
      if (*got == 0) return browser_relay::RelayResult<std::size_t>(total);
      total += *got;
    }
  };

  // A threshold of one byte puts the GOAWAY at the start of the answer, so nearly the whole
  // 2,000,000 byte body has to arrive on a connection that is already closing down.
  control->script({.goaway_after_bytes = 1});
  auto old = open();
  ASSERT_TRUE(old) << old.error().message;
  const auto read = fetch(**old, 2'000'000);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_GT(*read, 2'000'000u);  // the body and its head
  EXPECT_EQ(control->connections(), 1u);

  // Clears the script before the next open, so that the new connection is not told to go away as
  // well.
  control->script({});
  auto fresh = open();
  ASSERT_TRUE(fresh) << fresh.error().message;
  // The old stream is still held here, and yet the new one did not join its connection.
  EXPECT_EQ(control->connections(), 2u);
  const auto again = fetch(**fresh, 1000);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_GT(*again, 1000u);
}

}  // namespace
}  // namespace qv::browser_provider
