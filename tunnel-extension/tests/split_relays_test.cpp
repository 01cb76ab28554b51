/*
 * These tests run the TCP and UDP relays between a flow, which plays the app's side, and servers
 * on loopback or a scripted connection. The fixture owns the queue, and nothing on it moves unless
 * a test pumps it through runUntil, settle or the virtual clock. Each relay reports its end
 * through a callback that raises finished_, so tests can check that a relay ends once and not too
 * early. TCP is covered both through the flow's reads and writes and through a duplicated kernel
 * socket.
 */
#include "qv/tunnel_extension/split_relays.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <thread>

#include "qv/netext/outgoing_connection.hpp"
#include "split_fakes.hpp"
#include "virtual_clock.hpp"

namespace qv::tunnel_extension {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using asio::ip::udp;
using netext::HostEndpoint;
using testing::Bytes;
using testing::bytes;
using testing::FakeTcpFlow;
using testing::FakeUdpFlow;
using testing::ScriptedConnection;

const netext::FlowMetaData kApp{"/opt/app", netext::AuditToken{1, 1}};

// Relays on a queue the test runs itself, to servers on loopback, with virtual time.
class RelayTest : public ::testing::Test {
 protected:
  // Runs the queue until `done` holds; real sockets take real time, so this waits (bounded).
  template <class Done>
  bool runUntil(Done done) {
    // Measured on the real clock, not clock_, because loopback traffic does not follow virtual
    // time.
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      // poll runs what is ready without blocking. When nothing was, a short sleep gives the kernel
      // time to move data instead of spinning.
      if (queue_.poll() == 0) std::this_thread::sleep_for(1ms);
      // poll leaves the context stopped when it runs out of work, and a stopped context runs
      // nothing until it is restarted.
      queue_.restart();
    }
    return true;
  }
  void settle() {
    // Pumps for at least 50 ms with no condition to wait for. Tests use it before asserting that
    // something did not happen, such as a second finish.
    for (int i = 0; i < 50; ++i) {
      queue_.poll();
      queue_.restart();
      std::this_thread::sleep_for(1ms);
    }
  }

  Relay::Finished counting() {
    // Captures the fixture, so one counter covers all relays of a test. A test with two relays
    // expects it to reach 2.
    return [this](const Relay*) { ++finished_; };
  }

  std::shared_ptr<TCPRelay> tcpRelay(const std::shared_ptr<FakeTcpFlow>& flow, std::uint16_t port) {
    auto relay = std::make_shared<TCPRelay>(
        flow,
        netext::make_outgoing_connection(
            netext::Transport::Tcp, HostEndpoint{"127.0.0.1", std::to_string(port)}, std::nullopt),
        queue_.get_executor(), counting());
    relay->start();
    return relay;
  }

  // A relay of `flow` to a server on loopback whose accepted connection is `peer`, once the
  // flow is open.
  void relayToPeer(const std::shared_ptr<FakeTcpFlow>& flow, tcp::socket& peer,
                   std::shared_ptr<TCPRelay>& relay) {
    // Port 0 lets the system choose a free port. The acceptor listens before the relay starts, so
    // the connection cannot be refused, and closing it on return does not affect the accepted
    // peer.
    tcp::acceptor server(queue_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    relay = tcpRelay(flow, server.local_endpoint().port());
    bool accepted = false;
    server.async_accept(peer, [&](asio::error_code) { accepted = true; });
    // A fatal assertion leaves only this helper, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(runUntil([&] { return accepted && flow->record.opened; }));
  }

  std::shared_ptr<UDPRelay> udpRelay(const std::shared_ptr<FakeUdpFlow>& flow,
                                     std::vector<Cidr> inside = {}) {
    auto relay = std::make_shared<UDPRelay>(
        flow, std::move(inside), queue_.get_executor(), clock_,
        [this](netext::Transport transport, const HostEndpoint& endpoint) {
          // Counts requested connections, which shows whether a datagram reused one, opened one or
          // was dropped.
          ++connections_;
          return netext::make_outgoing_connection(transport, endpoint, std::nullopt);
        },
        counting());
    relay->start();
    return relay;
  }

  // The fixture outlives the locals of a test body, so sockets and relays made there are destroyed
  // while this context still exists.
  asio::io_context queue_;
  base::VirtualClock clock_;
  int finished_ = 0;
  int connections_ = 0;
};

TEST_F(RelayTest, AConnectionThatWaitsBeforeItIsReadyClosesTheFlowWithTheError) {
  // Binding and then closing gives a port number that was just free, so connecting to it is
  // refused.
  tcp::acceptor closed(queue_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = closed.local_endpoint().port();
  closed.close();  // nothing listens there now
  auto flow = std::make_shared<FakeTcpFlow>(kApp, HostEndpoint{"127.0.0.1", "0"});
  auto relay = tcpRelay(flow, port);
  ASSERT_TRUE(runUntil([&] { return finished_ > 0; }));
  // The flow must stay unopened, so that the app sees a failed connection and not one that opens
  // and then breaks.
  EXPECT_FALSE(flow->record.opened);
  // Checks both levels of the optional: the writing side was closed, and with an error.
  ASSERT_TRUE(flow->record.writeClosed && *flow->record.writeClosed);
  EXPECT_EQ((*flow->record.writeClosed)->code, ECONNREFUSED);
  settle();
  EXPECT_EQ(finished_, 1);
}

TEST_F(RelayTest, TheAppClosingFirstEndsTheRemoteStreamAndTheRelayEndsWhenBothAreDone) {
  auto flow = std::make_shared<FakeTcpFlow>(kApp, HostEndpoint{"127.0.0.1", "0"});
  tcp::socket peer(queue_);
  std::shared_ptr<TCPRelay> relay;
  ASSERT_NO_FATAL_FAILURE(relayToPeer(flow, peer, relay));

  flow->appSends(bytes("ping"));
  flow->appSends({});  // the app is done sending
  std::string got;
  asio::error_code end;
  // With no completion condition this reads until the stream ends, so eof is the expected result
  // and proves that the app's end was passed on.
  asio::async_read(peer, asio::dynamic_buffer(got),
                   [&](asio::error_code error, std::size_t) { end = error; });
  ASSERT_TRUE(runUntil([&] { return end == asio::error::eof; }));
  EXPECT_EQ(got, "ping");
  settle();
  EXPECT_EQ(finished_, 0);  // the remote side still sends

  asio::write(peer, asio::buffer(std::string("pong")));
  // Ends only the peer's sending side. The app's side is already done, so this is the last thing
  // the relay waits for.
  peer.shutdown(tcp::socket::shutdown_send);
  ASSERT_TRUE(runUntil([&] { return finished_ > 0; }));
  EXPECT_EQ(flow->written, bytes("pong"));
  // Compares with a set outer and an empty inner optional, meaning closed without error.
  EXPECT_EQ(flow->record.writeClosed, std::optional<std::optional<netext::NetworkError>>(
                                          std::optional<netext::NetworkError>()));
  settle();
  EXPECT_EQ(finished_, 1);
}

TEST_F(RelayTest, TheRemoteClosingFirstLeavesTheAppSending) {
  auto flow = std::make_shared<FakeTcpFlow>(kApp, HostEndpoint{"127.0.0.1", "0"});
  tcp::socket peer(queue_);
  std::shared_ptr<TCPRelay> relay;
  ASSERT_NO_FATAL_FAILURE(relayToPeer(flow, peer, relay));
  asio::write(peer, asio::buffer(std::string("bye")));
  peer.shutdown(tcp::socket::shutdown_send);
  ASSERT_TRUE(runUntil([&] { return flow->record.writeClosed.has_value(); }));
  EXPECT_EQ(flow->written, bytes("bye"));
  // The end of the remote stream must close one direction only, or the app could not send "late"
  // below.
  EXPECT_FALSE(flow->record.readClosed.has_value());

  flow->appSends(bytes("late"));
  flow->appSends({});
  std::string got;
  asio::error_code end;
  asio::async_read(peer, asio::dynamic_buffer(got),
                   [&](asio::error_code error, std::size_t) { end = error; });
  // Waits for both, because the peer may see the end of the stream before the relay has reported
  // its finish.
  ASSERT_TRUE(runUntil([&] { return end == asio::error::eof && finished_ > 0; }));
  EXPECT_EQ(got, "late");
  EXPECT_EQ(flow->record.readClosed, std::optional<std::optional<netext::NetworkError>>(
                                         std::optional<netext::NetworkError>()));
}

TEST_F(RelayTest, DataWithTheEndOfTheStreamIsWrittenBeforeTheWritingSideCloses) {
  auto flow = std::make_shared<FakeTcpFlow>(kApp, HostEndpoint{"192.0.2.1", "80"});
  // Scripted, because the test needs data and the end flag in a single receive completion, which a
  // real socket cannot be relied on to produce.
  auto connection = std::make_shared<ScriptedConnection>();
  auto relay = std::make_shared<TCPRelay>(flow, connection, queue_.get_executor(), counting());
  relay->start();
  connection->enter(netext::ConnectionState::Ready);
  settle();
  ASSERT_TRUE(flow->record.opened);
  // Shows that the relay asked for data once the flow opened, and guards the direct call that
  // follows.
  ASSERT_TRUE(connection->pendingReceive);
  connection->pendingReceive(bytes("last words"), true, std::nullopt);
  settle();
  EXPECT_EQ(flow->written, bytes("last words"));
  EXPECT_TRUE(flow->record.writeClosed.has_value());
  // The app has not ended its side, so one finished direction is not enough.
  EXPECT_EQ(finished_, 0);
  // A waiting state once the flow is open changes nothing; a cancel ends the relay cleanly.
  connection->enter(netext::ConnectionState::Waiting, netext::NetworkError{ENETUNREACH, "x"});
  settle();
  EXPECT_EQ(finished_, 0);
  connection->enter(netext::ConnectionState::Cancelled);
  // No settle comes in between: the relay finishes inside the call that reports Cancelled.
  EXPECT_EQ(finished_, 1);
  EXPECT_FALSE(connection->hasHandler());
  EXPECT_EQ(flow->record.readClosed, std::optional<std::optional<netext::NetworkError>>(
                                         std::optional<netext::NetworkError>()));
}

// A flow that is a kernel socket, as the interception hands it over: the relay splices it, so
// its reads and writes must never be used.
class SocketTcpFlow final : public netext::TcpFlow {
 public:
  explicit SocketTcpFlow(tcp::socket socket) : socket_(std::move(socket)) {}

  netext::FlowMetaData metaData() const override { return kApp; }
  std::optional<std::string> remoteHostname() const override { return std::nullopt; }
  std::optional<HostEndpoint> remoteEndpoint() const override { return std::nullopt; }
  void open(netext::FlowCompletion completion) override { completion(std::nullopt); }
  void closeRead(std::optional<netext::NetworkError> error) override { end(error); }
  void closeWrite(std::optional<netext::NetworkError> error) override { end(error); }
  void read(ReadCompletion completion) override {
    // Recorded as well as failed, so a test can tell that the relay fell back to ordinary reads
    // even if the error gets lost on the way.
    usedReadOrWrite = true;
    completion({}, netext::NetworkError{EINVAL, "not spliced"});
  }
  void write(Bytes, netext::FlowCompletion completion) override {
    usedReadOrWrite = true;
    completion(netext::NetworkError{EINVAL, "not spliced"});
  }
  std::optional<base::UniqueFd> duplicateSocket() override {
    // The copy has its own descriptor for the same kernel socket, so the relay and this flow can
    // each close theirs independently.
    auto copy = base::UniqueFd::duplicate(socket_.native_handle());
    if (!copy) return std::nullopt;
    return std::move(*copy);
  }

  bool usedReadOrWrite = false;

 private:
  // An error resets the app's connection; a clean end leaves the socket to its owner.
  void end(const std::optional<netext::NetworkError>& error) {
    // closeRead and closeWrite may both arrive with an error; the second finds the socket closed
    // and does nothing.
    if (!error || !socket_.is_open()) return;
    asio::error_code ignored;
    // Lingering with a zero timeout turns the final close into a reset. The option belongs to the
    // kernel socket, not the descriptor, so it holds even if a duplicate is closed last.
    socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    socket_.close(ignored);
  }

  tcp::socket socket_;
};

// An app connected to a relay of a spliced flow, and the relay's server-side peer.
struct SplicedPair {
  explicit SplicedPair(asio::io_context& context) : app(context), peer(context) {}
  tcp::socket app;
  tcp::socket peer;
  std::shared_ptr<SocketTcpFlow> flow;
  std::shared_ptr<TCPRelay> relay;
};

std::string pattern(std::size_t size, char seed) {
  std::string text(size, '\0');
  // The pattern repeats every 251 bytes, which does not line up with power-of-two buffer sizes, so
  // a lost or swapped block changes the text. With seed 'a', indexes 0 and 251 both hold 'a',
  // while index 256 holds 'f'.
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(seed + i % 251);
  return text;
}

class SplicedRelayTest : public RelayTest {
 protected:
  void connect(SplicedPair& pair) {
    tcp::acceptor listener(queue_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // A blocking connect works on this one thread because the kernel completes the handshake for a
    // listening socket. The accept below then finds the connection waiting.
    pair.app.connect(listener.local_endpoint());
    pair.flow = std::make_shared<SocketTcpFlow>(listener.accept());
    tcp::acceptor server(queue_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    pair.relay = std::make_shared<TCPRelay>(
        pair.flow,
        netext::make_outgoing_connection(
            netext::Transport::Tcp,
            HostEndpoint{"127.0.0.1", std::to_string(server.local_endpoint().port())},
            std::nullopt),
        queue_.get_executor(), counting());
    pair.relay->start();
    bool accepted = false;
    server.async_accept(pair.peer, [&](asio::error_code) { accepted = true; });
    ASSERT_TRUE(runUntil([&] { return accepted; }));
  }

  // Sends `text` from `from` and ends its sending side, while `to` reads until its end.
  void transfer(tcp::socket& from, tcp::socket& to, const std::string& text) {
    std::string got;
    asio::error_code end;
    bool sent = false;
    // Both directions must be asynchronous. The relay runs on this same thread, so a blocking
    // write of megabytes would fill the socket buffers and wait forever.
    asio::async_write(from, asio::buffer(text), [&](asio::error_code error, std::size_t) {
      EXPECT_FALSE(error);
      // Shut down only after the whole text is written, since the reader takes the end of the
      // stream as the end of the text.
      from.shutdown(tcp::socket::shutdown_send);
      sent = true;
    });
    asio::async_read(to, asio::dynamic_buffer(got),
                     [&](asio::error_code error, std::size_t) { end = error; });
    ASSERT_TRUE(runUntil([&] { return sent && end; }));
    EXPECT_EQ(end, asio::error::eof);
    EXPECT_EQ(got.size(), text.size());
    // Compared through a bool, so a mismatch does not print megabytes of text. The size check
    // above gives the useful number.
    EXPECT_TRUE(got == text);
  }
};

TEST_F(SplicedRelayTest, BytesMoveBothWaysAndEachSideEndsInTurn) {
  // Either side may end first; the relay finishes once both have, never before.
  for (const bool appFirst : {true, false}) {
    SCOPED_TRACE(appFirst ? "the app ends first" : "the remote ends first");
    // Both rounds share one fixture, so the count of the first must not carry over.
    finished_ = 0;
    SplicedPair pair(queue_);
    ASSERT_NO_FATAL_FAILURE(connect(pair));
    // 3 MiB up and 2 MiB down, with different seeds, so a mix-up of the directions shows in both
    // size and content.
    const std::string up = pattern(3 << 20, 'a');
    const std::string down = pattern(2 << 20, 'k');
    ASSERT_NO_FATAL_FAILURE(appFirst ? transfer(pair.app, pair.peer, up)
                                     : transfer(pair.peer, pair.app, down));
    settle();
    EXPECT_EQ(finished_, 0);
    ASSERT_NO_FATAL_FAILURE(appFirst ? transfer(pair.peer, pair.app, down)
                                     : transfer(pair.app, pair.peer, up));
    ASSERT_TRUE(runUntil([&] { return finished_ > 0; }));
    settle();
    EXPECT_EQ(finished_, 1);
    EXPECT_FALSE(pair.flow->usedReadOrWrite);
  }
}

TEST_F(SplicedRelayTest, ARemoteResetResetsTheAppAndAStopEndsCleanly) {
  SplicedPair reset(queue_);
  ASSERT_NO_FATAL_FAILURE(connect(reset));
  settle();
  // Makes the close below send a reset instead of an orderly end, which the relay has to pass on
  // to the app as connection_reset.
  reset.peer.set_option(asio::socket_base::linger(true, 0));
  reset.peer.close();
  std::array<char, 16> buffer{};
  asio::error_code seen;
  reset.app.async_read_some(asio::buffer(buffer),
                            [&](asio::error_code error, std::size_t) { seen = error; });
  ASSERT_TRUE(runUntil([&] { return seen && finished_ > 0; }));
  EXPECT_EQ(seen, asio::error::connection_reset);

  SplicedPair stopped(queue_);
  ASSERT_NO_FATAL_FAILURE(connect(stopped));
  stopped.relay->stop();
  // The count already stands at 1 from the relay that was reset, so the stopped one brings it to
  // 2.
  ASSERT_TRUE(runUntil([&] { return finished_ > 1; }));
  settle();
  EXPECT_EQ(finished_, 2);
  EXPECT_FALSE(stopped.flow->usedReadOrWrite);
}

// A UDP server on loopback that counts what it gets and from where.
struct UdpServer {
  explicit UdpServer(asio::io_context& context)
      : socket(context, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    next();
  }
  void next() {
    // One receive is pending at a time, and the handler starts the next. Since buffer and from are
    // reused, the data is copied and the answer sent before next is called.
    socket.async_receive_from(
        asio::buffer(buffer), from, [this](asio::error_code error, std::size_t size) {
          if (error) return;
          received.emplace_back(buffer.data(), size);
          senders.push_back(from.port());
          if (answer) socket.send_to(asio::buffer(std::string("re:") + received.back()), from);
          next();
        });
  }
  HostEndpoint endpoint() const {
    return {"127.0.0.1", std::to_string(socket.local_endpoint().port())};
  }
  udp::socket socket;
  std::array<char, 2048> buffer{};
  udp::endpoint from;
  std::vector<std::string> received;
  std::vector<std::uint16_t> senders;
  bool answer = true;
};

TEST_F(RelayTest, DatagramsShareAConnectionPerEndpointAndSkipTheTunnelsDns) {
  UdpServer first(queue_);
  UdpServer second(queue_);
  auto flow = std::make_shared<FakeUdpFlow>(kApp);
  auto relay = udpRelay(flow, {Cidr{"10.2.0.1", 32, false}});
  settle();
  // One batch mixes two servers with an address inside the given range, so the relay has to sort
  // the datagrams by endpoint and skip the middle one.
  ASSERT_TRUE(flow->appSends({{bytes("a"), first.endpoint()},
                              {bytes("dns"), HostEndpoint{"10.2.0.1", "53"}},
                              {bytes("b"), second.endpoint()}}));
  ASSERT_TRUE(runUntil([&] { return first.received.size() == 1 && second.received.size() == 1; }));
  ASSERT_TRUE(flow->appSends({{bytes("c"), first.endpoint()}}));
  ASSERT_TRUE(runUntil([&] { return first.received.size() == 2 && flow->written.size() == 3; }));
  EXPECT_EQ(connections_, 2);  // the DNS datagram opened none
  // The same source port for "a" and "c" shows that both left through one connection.
  EXPECT_EQ(first.senders[0], first.senders[1]);
  EXPECT_EQ(first.received, (std::vector<std::string>{"a", "c"}));
  std::vector<std::string> answers;
  for (const auto& [data, endpoint] : flow->written) {
    answers.emplace_back(data.begin(), data.end());
    EXPECT_TRUE(endpoint == first.endpoint() || endpoint == second.endpoint());
  }
  // Answers from two sockets may arrive in either order, so they are sorted before comparing.
  std::ranges::sort(answers);
  EXPECT_EQ(answers, (std::vector<std::string>{"re:a", "re:b", "re:c"}));
}

TEST_F(RelayTest, ADatagramToA65thEndpointIsDropped) {
  // Held by pointer because a pending receive captures the server's address, which must not change
  // when the vector grows.
  std::vector<std::unique_ptr<UdpServer>> servers;
  std::vector<std::pair<Bytes, HostEndpoint>> datagrams;
  for (int i = 0; i < 65; ++i) {
    servers.push_back(std::make_unique<UdpServer>(queue_));
    servers.back()->answer = false;
    datagrams.emplace_back(bytes("x"), servers.back()->endpoint());
  }
  auto flow = std::make_shared<FakeUdpFlow>(kApp);
  auto relay = udpRelay(flow);
  settle();
  ASSERT_TRUE(flow->appSends(datagrams));
  ASSERT_TRUE(runUntil([&] {
    return std::ranges::count_if(servers, [](const auto& s) { return !s->received.empty(); }) == 64;
  }));
  // Gives a datagram to the 65th server time to arrive, so that its absence means something.
  settle();
  // The last endpoint is refused before a connection is requested, not after.
  EXPECT_EQ(connections_, 64);
  EXPECT_TRUE(servers.back()->received.empty());
}

TEST_F(RelayTest, AnIdleFlowEndsBetween60And75SecondsAfterItsLastDatagramAndFinishesOnce) {
  UdpServer silent(queue_);
  silent.answer = false;
  auto flow = std::make_shared<FakeUdpFlow>(kApp);
  auto relay = udpRelay(flow);
  settle();
  clock_.advance(10s, queue_);
  ASSERT_TRUE(flow->appSends({{bytes("hello?"), silent.endpoint()}}));
  // The datagram must really have passed through before virtual time moves on, so that its idle
  // time counts from 10 s.
  ASSERT_TRUE(runUntil([&] { return silent.received.size() == 1; }));
  clock_.advance(50s, queue_);  // the first check: 50 s idle
  settle();
  EXPECT_EQ(finished_, 0);
  // Now at 74 s the flow has been idle for 64 s, past the limit, yet it lives on because no check
  // is due until 75 s.
  clock_.advance(14s, queue_);
  settle();
  EXPECT_EQ(finished_, 0);
  clock_.advance(1s, queue_);  // the check at 75 s: 65 s idle
  settle();
  EXPECT_EQ(finished_, 1);
  EXPECT_TRUE(flow->record.readClosed.has_value());
  // The app closing the flow after the idle end ends nothing more.
  flow->appCloses();
  // Moves far enough for several more checks, which shows that the timer does not finish the relay
  // again.
  clock_.advance(60s, queue_);
  settle();
  EXPECT_EQ(finished_, 1);
}

TEST_F(RelayTest, TheAppClosingAUdpFlowEndsTheRelay) {
  auto flow = std::make_shared<FakeUdpFlow>(kApp);
  auto relay = udpRelay(flow);
  settle();
  ASSERT_TRUE(flow->appCloses());
  settle();
  EXPECT_EQ(finished_, 1);
  // The app's own close is not a failure, so the writing side closes without an error.
  EXPECT_EQ(flow->record.writeClosed, std::optional<std::optional<netext::NetworkError>>(
                                          std::optional<netext::NetworkError>()));
}

}  // namespace
}  // namespace qv::tunnel_extension
