/*
 * Tests the relay client against a local exit: connecting over TLS, opening CONNECT streams,
 * carrying bytes both ways, and failing clearly when the exit refuses or misbehaves. A request
 * goes from the test thread through run() onto a small thread pool, over a RelayConnection to the
 * exit in the local service, and on to Origin, a TCP server in this process that echoes or sends a
 * counted body. Origin and the service are shared by the whole suite, while the pool and the
 * connections belong to one test. A test sets the exit's script before the step it should affect,
 * and SetUp() clears it again.
 */
#include "qv/browser_relay/relay_connection.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/streambuf.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "qv/base/encoding.hpp"
#include "qv/system_trust/system_trust.hpp"
#include "qv/local_service/local_service.hpp"

namespace qv::browser_relay {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// A target behind the exit: a first line "send <n>" gets n bytes and the end; anything else is
// echoed until the client ends its half. Remembers the address each connection came from.
class Origin {
 public:
  Origin() : acceptor_(context_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // Spawned before the thread starts, so run() finds work waiting; with none it would return at
    // once and nothing would be accepted.
    asio::co_spawn(context_, accept(), asio::detached);
    thread_ = std::thread([this] { context_.run(); });
  }
  ~Origin() {
    // Stopping first makes run() return although accept() never finishes; without it the join
    // would wait forever.
    context_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Returns a copy taken under the lock, because accept() appends on Origin's own thread while a
  // test reads.
  std::vector<std::string> peers() const {
    std::lock_guard lock(mutex_);
    return peers_;
  }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      {
        std::lock_guard lock(mutex_);
        // Recorded before serve() starts, so a test that has received its echo is sure to find its
        // address here.
        peers_.push_back(socket.remote_endpoint().address().to_string());
      }
      asio::co_spawn(context_, serve(std::move(socket)), asio::detached);
    }
  }
  static asio::awaitable<void> serve(tcp::socket socket) {
    std::error_code error;
    std::string head;
    auto buffer = asio::dynamic_buffer(head);
    // The count includes the newline, and head may already hold bytes that came after it. With
    // redirect_error a client that leaves early sets error instead of throwing.
    const std::size_t line = co_await asio::async_read_until(
        socket, buffer, '\n', asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
    if (head.starts_with("send ")) {
      // Skips the five characters of "send " and drops the newline: for "send 10\n" line is 8, so
      // substr(5, 2) gives "10".
      std::size_t left = std::stoull(head.substr(5, line - 6));
      const std::string chunk(64 * 1024, 'x');
      while (left > 0 && !error) {
        // The last piece is cut to what is left: 3000000 bytes go out as 45 full chunks and one of
        // 50880.
        const std::size_t count = std::min(left, chunk.size());
        co_await asio::async_write(socket, asio::buffer(chunk.data(), count),
                                   asio::redirect_error(asio::use_awaitable, error));
        left -= count;
      }
      // Returning destroys the socket, which closes it; that is the end the reader sees after the
      // body.
      co_return;
    }
    std::array<char, 16 * 1024> bytes{};
    // The first round echoes what the line search already read, including anything past the
    // newline; later rounds echo fresh reads.
    std::size_t got = head.size();
    std::memcpy(bytes.data(), head.data(), got);
    while (!error) {
      co_await asio::async_write(socket, asio::buffer(bytes.data(), got),
                                 asio::redirect_error(asio::use_awaitable, error));
      if (error) break;
      // The client's end of sending arrives here as an error with nothing read, which leaves the
      // loop and leads to the shutdown below.
      got = co_await socket.async_read_some(asio::buffer(bytes),
                                            asio::redirect_error(asio::use_awaitable, error));
    }
    socket.shutdown(tcp::socket::shutdown_send, error);
  }

  asio::io_context context_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> peers_;
};

// A view, not a copy: the text must outlive its use. A temporary string is fine inside a run()
// call, since it lives until the whole expression is done.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Fixture that holds the shared exit and Origin, and turns the client's coroutines into blocking
// calls the tests can make in sequence.
class RelayHopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    origin_ = new Origin();
    qv::local_service::LocalService::Options options;
    qv::local_service::BrowserExitOptions exit;
    exit.id = "relay-1";
    exit.host_name = "exit.relay.test";
    exit.modes = {{1, 0}, {6, 0}};
    exit.lease.reset();
    // Maps the test name to the address Origin listens on; "nowhere.test" is left out so that a
    // test can ask for an unknown name.
    exit.hosts = {{"origin.test", "127.0.0.1"}};
    exit.egress_address = "127.0.0.2";
    options.browser.exits = {exit};
    auto started = qv::local_service::LocalService::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    // Ownership passes to the raw pointer, which TearDownTestSuite() deletes. If the start failed,
    // the assertion has returned already and the pointer stays null, which delete accepts.
    service_ = started->release();
  }
  static void TearDownTestSuite() {
    delete service_;
    delete origin_;
  }
  void SetUp() override {
    system_trust::trust_only(service_->ca_file());
    // Tests leave their last script in place on the shared exit; this keeps it from reaching the
    // next test.
    exit()->script({});
  }

  static qv::local_service::ExitControl* exit() { return service_->exit("relay-1"); }

  // A target for mode 1 with a freshly issued credential.
  RelayTarget target(std::int64_t mode = 1, std::string host = "127.0.0.1") {
    // The port comes with the credential, so the mode chooses both the listener and the login. A
    // test can then swap in the login of another mode while keeping the port.
    const auto credential = nlohmann::json::parse(exit()->unleased_credential(mode));
    RelayTarget t;
    t.host = std::move(host);
    t.port = credential["port"].get<std::uint16_t>();
    t.proxy_authorization =
        "Basic " + base::base64_encode(credential["username"].get<std::string>() + ":" +
                                       credential["password"].get<std::string>());
    return t;
  }

  // Runs the coroutine on the pool and blocks the test thread until it ends; an exception thrown
  // inside comes out of get(). Because it waits, buffers and streams passed by reference stay
  // alive for the whole call.
  template <class T>
  T run(asio::awaitable<T> call) {
    auto result = asio::co_spawn(pool_, std::move(call), asio::use_future);
    return result.get();
  }

  // Records a failure and returns null when the connection fails, so callers check the pointer.
  // Tests that expect a failed connection call RelayConnection::connect themselves.
  std::shared_ptr<RelayConnection> connect(RelayTarget t) {
    auto connected = run(RelayConnection::connect(pool_.get_executor(), std::move(t)));
    EXPECT_TRUE(connected) << connected.error().message;
    return connected ? *connected : nullptr;
  }

  // Reads to the end; the count, or the failure.
  RelayResult<std::size_t> drain(RelayStream& stream, std::string* into = nullptr) {
    // Twice the read limit, so the check below tests the stream's own cap and not merely the size
    // of the buffer.
    std::vector<std::uint8_t> buffer(RelayStream::kMaxRead * 2);
    std::size_t total = 0;
    for (;;) {
      auto got = run(stream.read(buffer));
      if (!got) return unexpected(got.error());
      // Zero bytes means the end of the stream, not an empty read to be tried again.
      if (*got == 0) return total;
      EXPECT_LE(*got, RelayStream::kMaxRead);
      if (into) into->append(reinterpret_cast<const char*>(buffer.data()), *got);
      total += *got;
    }
  }

  static inline Origin* origin_ = nullptr;
  static inline qv::local_service::LocalService* service_ = nullptr;
  // Made anew for each test, and outlives the connections and streams held as locals in the test
  // body.
  asio::thread_pool pool_{2};
};

TEST_F(RelayHopTest, ConnectByNameCarriesBytesBothWaysFromTheEgressAddress) {
  auto connection = connect(target());
  ASSERT_TRUE(connection);
  auto stream = run(connection->open("origin.test", origin_->port()));
  ASSERT_TRUE(stream) << stream.error().message;
  const std::string hello = "hello through the exit\n";
  // The newline matters: Origin echoes nothing until it has read a full line.
  ASSERT_TRUE(run((*stream)->write(bytes_of(hello))));
  (*stream)->shutdown_write();
  std::string echoed;
  auto total = drain(**stream, &echoed);
  ASSERT_TRUE(total) << total.error().message;
  EXPECT_EQ(echoed, hello);
  // The newest entry belongs to this test's connection, since peers_ is shared by the suite and
  // grows in order of arrival.
  EXPECT_EQ(origin_->peers().back(), "127.0.0.2");
  const auto calls = exit()->calls();
  EXPECT_EQ(calls.back().path, "origin.test:" + std::to_string(origin_->port()));
  EXPECT_EQ(calls.back().headers.at(":method"), "CONNECT");
}

TEST_F(RelayHopTest, RefusedConnectsFailTheStreamNotTheConnection) {
  const std::string wrong = "Basic " + base::base64_encode("qv-0:nope");
  // A valid login for mode 6, sent below to the port of mode 1, so the refusal is about the
  // pairing and not a bad password.
  const std::string other_mode = target(6).proxy_authorization;
  const struct {
    const char* name;
    std::string authorization;  // empty: a fresh credential for the listener's mode
    std::string host;
    qv::local_service::ExitScript script;
    std::string error;
  } cases[] = {
      {"wrong password", wrong, "origin.test", {}, "The exit refused the connection (407)."},
      {"credential of another mode's port",
       other_mode,
       "origin.test",
       {},
       "The exit refused the connection (407)."},
      {"scripted 403", "", "origin.test", qv::local_service::ExitScript{.connect_status = 403},
       "The exit refused the connection (403)."},
      {"unknown name", "", "nowhere.test", {}, "The exit refused the connection (502)."},
  };
  for (const auto& c : cases) {
    exit()->script(c.script);
    auto t = target();
    if (!c.authorization.empty()) t.proxy_authorization = c.authorization;
    // A new connection for each case, because the authorization is part of the target given at
    // connect time.
    auto connection = connect(std::move(t));
    ASSERT_TRUE(connection) << c.name;
    auto stream = run(connection->open(c.host, origin_->port()));
    ASSERT_FALSE(stream) << c.name;
    EXPECT_EQ(stream.error().message, c.error) << c.name;
    // A refusal belongs to one stream, so the connection must still be able to take others.
    EXPECT_TRUE(connection->usable()) << c.name;
  }
}

TEST_F(RelayHopTest, HostileExitsFailWithAClearError) {
  {  // a CONNECT never answered ends at the caller's time-out
    exit()->script({.connect_unanswered = true});
    auto connection = connect(target());
    auto stream = run(connection->open("origin.test", origin_->port(), 300ms));
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().message, "The exit did not answer in time.");
  }
  {  // a reset in the middle of the body
    // The reset comes after 100000 bytes of the 10000000 asked for, so drain() has to report an
    // error and not a short count as a normal end.
    exit()->script({.reset_after_bytes = 100'000});
    auto connection = connect(target());
    auto stream = run(connection->open("origin.test", origin_->port()));
    ASSERT_TRUE(stream);
    ASSERT_TRUE(run((*stream)->write(bytes_of("send 10000000\n"))));
    auto total = drain(**stream);
    ASSERT_FALSE(total);
    EXPECT_EQ(total.error().message, "The exit reset the stream (code 2).");
  }
}

// Protocol faults of an exit that accepted the CONNECT: each fails the stream or the whole
// connection with a clear error; nothing the exit sends is held past the windows.
TEST_F(RelayHopTest, ProtocolFaultsFailTheStreamOrTheConnection) {
  const struct {
    const char* name;
    qv::local_service::ExitScript script;
    std::string error;  // the start of the open's or the read's error
    bool connection_fails;
  } cases[] = {
      {"response headers over 64 KiB",
       {.huge_headers = true},
       "The exit's response headers are too large.",
       false},
      {"a PUSH_PROMISE",
       {.push_promise = true},
       "The exit broke the HTTP/2 protocol (code 1).",
       true},
      {"DATA past the stream window",
       {.overrun_window = true},
       "The exit reset the stream (code 3).",
       false},
  };
  for (const auto& c : cases) {
    exit()->script(c.script);
    auto connection = connect(target());
    ASSERT_TRUE(connection) << c.name;
    auto stream = run(connection->open("origin.test", origin_->port()));
    std::string error;
    // A fault may show while the CONNECT is being answered or only afterwards, so the error is
    // taken from whichever step reports it first.
    if (!stream) {
      error = stream.error().message;
    } else {
      // Nothing is read (a read would give window back): small writes until the stream fails.
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (error.empty() && std::chrono::steady_clock::now() < deadline) {
        // No newline is sent, so Origin stays silent and the fault can come only from the exit's
        // script.
        auto written = run((*stream)->write(bytes_of("x")));
        if (!written) error = written.error().message;
        std::this_thread::sleep_for(10ms);
      }
    }
    // If nothing failed before the deadline, error is still empty and this check fails, so a
    // missed fault does not pass.
    EXPECT_TRUE(error.starts_with(c.error)) << c.name << ": " << error;
    // Checked just for the fault that must end the whole connection; the other cases make no claim
    // about whether it stays usable.
    if (c.connection_fails) {
      EXPECT_FALSE(connection->usable()) << c.name;
    }
  }
}

// TLS faults fail the connection before any stream.
TEST_F(RelayHopTest, TlsFaultsFailTheConnection) {
  const struct {
    const char* name;
    qv::local_service::ExitScript script;
    std::string host;
    std::string error;  // the start of the error
  } cases[] = {
      {"a certificate for another name",
       {},
       "localhost",
       "The secure connection to the exit failed"},
      {"TLS 1.1 only",
       {.tls11_only = true},
       "127.0.0.1",
       "The secure connection to the exit failed"},
      {"ALPN without h2",
       {.alpn_without_h2 = true},
       "127.0.0.1",
       "The exit does not speak HTTP/2."},
  };
  for (const auto& c : cases) {
    exit()->script(c.script);
    // Just the first case changes the host, with an empty script: the authority is trusted by
    // then, so the name is what the handshake should reject.
    auto connected = run(RelayConnection::connect(pool_.get_executor(), target(1, c.host)));
    ASSERT_FALSE(connected) << c.name;
    EXPECT_TRUE(connected.error().message.starts_with(c.error))
        << c.name << ": " << connected.error().message;
  }
}

TEST_F(RelayHopTest, ManyStreamsShareOneConnectionAndGoawayLetsOldStreamsFinish) {
  // The exit is shared by the suite, so its connection count is compared with this starting value
  // and not with zero.
  const auto before = exit()->connections();
  auto connection = connect(target());
  std::vector<std::unique_ptr<RelayStream>> streams;
  // All 48 streams are open before the first is written to, so they really coexist on the
  // connection.
  for (int i = 0; i < 48; ++i) {
    auto stream = run(connection->open("origin.test", origin_->port()));
    ASSERT_TRUE(stream) << i << ": " << stream.error().message;
    streams.push_back(std::move(*stream));
  }
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const std::string line = "stream " + std::to_string(i) + "\n";
    ASSERT_TRUE(run(streams[i]->write(bytes_of(line))));
    streams[i]->shutdown_write();
  }
  for (std::size_t i = 0; i < streams.size(); ++i) {
    std::string echoed;
    ASSERT_TRUE(drain(*streams[i], &echoed));
    // The index in the text shows that bytes did not cross from one stream to another.
    EXPECT_EQ(echoed, "stream " + std::to_string(i) + "\n");
  }
  EXPECT_EQ(exit()->connections(), before + 1);

  // A GOAWAY mid-stream: that stream still ends cleanly; the connection takes no new ones.
  exit()->script({.goaway_after_bytes = 1});
  auto old = run(connection->open("origin.test", origin_->port()));
  ASSERT_TRUE(old);
  ASSERT_TRUE(run((*old)->write(bytes_of("send 3000000\n"))));
  auto total = drain(**old);
  ASSERT_TRUE(total) << total.error().message;
  // The full count shows that a GOAWAY near the start of the body did not cut the stream short.
  EXPECT_EQ(*total, 3'000'000u);
  EXPECT_FALSE(connection->usable());
  auto refused = run(connection->open("origin.test", origin_->port()));
  EXPECT_FALSE(refused);
}

TEST_F(RelayHopTest, ASlowReaderClosesTheExitsWindow) {
  auto connection = connect(target());
  auto stream = run(connection->open("origin.test", origin_->port()));
  ASSERT_TRUE(stream);
  // 64 MiB, or 67108864 bytes: the exit has to run out of window long before the body ends while
  // the test reads nothing.
  constexpr std::size_t kBody = 64u << 20;
  ASSERT_TRUE(run((*stream)->write(bytes_of("send " + std::to_string(kBody) + "\n"))));
  const auto stalls = exit()->window_stalls();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Waits for the exit to report a stall, without reading, since a read would give window back.
  while (exit()->window_stalls() == stalls && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GT(exit()->window_stalls(), stalls);
  // Reading now reopens the window; the exact total shows that the stalled stream resumed and lost
  // nothing.
  auto total = drain(**stream);
  ASSERT_TRUE(total) << total.error().message;
  EXPECT_EQ(*total, kBody);
}

TEST(RelayAuthority, BracketsIpv6Only) {
  EXPECT_EQ(authority("example.test", 443), "example.test:443");
  EXPECT_EQ(authority("192.0.2.1", 80), "192.0.2.1:80");
  // An IPv6 address contains colons itself, so without brackets the port could not be told from
  // its last group.
  EXPECT_EQ(authority("2001:db8::1", 443), "[2001:db8::1]:443");
}

}  // namespace
}  // namespace qv::browser_relay
