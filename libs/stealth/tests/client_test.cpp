/*
 * Drives the real client against a local TLS server and a UDP socket that plays the engine, and
 * checks what each side receives, how the session ends and what is logged. Most tests share a
 * fixture with one I/O context and a virtual clock: sockets work in real time, while timeouts,
 * idleness, padding and the ping budget pass only when a test moves the clock. A test therefore
 * lets pending I/O settle before it moves time, and again afterwards. Frames are read one at a
 * time or gathered by a background recorder. The last test uses real time and two threads to
 * measure CPU cost.
 */
#include "qv/stealth/client.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <time.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <thread>

#include "log_capture.hpp"
#include "qv/base/log.hpp"
#include "qv/stealth_proto/frame.hpp"
#include "test_server.hpp"
#include "virtual_clock.hpp"

namespace qv::stealth {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::Bytes;
using testing::Engine;
using testing::TestPki;
using testing::TestServer;
namespace frame = stealth_proto::frame;
namespace ws = stealth_proto::ws;
using Level = base::log::Level;

// The log target that captured messages must carry.
constexpr std::string_view kTarget = "qv_stealth";

// By default this has the size and type that let the client learn its engine; changing either
// gives a near miss. `size` must be at least 1 because the first byte is written.
Bytes initiation(std::uint8_t type = 1, std::size_t size = 148) {
  Bytes datagram(size, 0x5A);
  datagram[0] = type;
  return datagram;
}

// The repeated value tells datagrams apart, and the default 60 bytes cannot pass for a 148-byte
// initiation.
Bytes marker(std::uint8_t value, std::size_t size = 60) {
  return Bytes(size, value);
}

// The count includes the entries for the folder itself and its parent and the descriptor opened
// for the listing. They are the same in each call, so only differences between two counts mean
// something.
std::size_t open_descriptors() {
  std::size_t count = 0;
  DIR* folder = ::opendir("/proc/self/fd");
  while (::readdir(folder) != nullptr) ++count;
  ::closedir(folder);
  return count;
}

// A frame the server received: what it carried and when (on the virtual clock).
struct Received {
  std::uint8_t opcode = 0;
  std::optional<Bytes> datagram;  // binary frames with a datagram
  std::size_t size = 0;           // the payload's size
  // Read when the recorder handles the frame, so it is no finer than the steps in which the test
  // moves the clock.
  base::Clock::Instant at;
};

class ClientTest : public ::testing::Test {
 protected:
  // Connects straight to the test server's address, while `host` carries the name its certificate
  // was issued for; no name lookup is needed.
  client::Config config_for(const TestServer& server) const {
    return client::Config{.host = TestPki::shared().server_name,
                          .path = "/ws",
                          .ticket = "ticket-1",
                          .ca = TestPki::shared().ca_der,
                          .timeout = 15s,
                          .server = server.endpoint()};
  }

  // The outer optional is empty when the run brought no result; the inner result is the client's
  // own verdict. Tests check them in that order.
  std::optional<Result<client::Started, Error>> start(client::Config config) {
    return testing::run(context_, client::Client::start(std::move(config), clock_));
  }

  // A running client on an upgraded connection, and an engine; `padding_random` draws the
  // padding when given.
  void connect_with(session::RandomSource padding_random) {
    server_ = std::make_unique<TestServer>(context_, Answer::upgrade);
    auto config = config_for(*server_);
    config.padding_random = std::move(padding_random);
    auto started = start(std::move(config));
    ASSERT_TRUE(started.has_value());
    ASSERT_TRUE(started->has_value()) << started->error().text();
    // The address to which the engine, or a stranger, sends its datagrams.
    local_ = (*started)->local;
    // Taken before the client is moved and kept separately, so a test can still read the ending
    // after it has destroyed the client.
    task_ = (*started)->client.task();
    client_.emplace(std::move((*started)->client));
    // The client's start can finish before the server's side has stored its stream, which the
    // helpers below use.
    ASSERT_TRUE(testing::run_until(context_, [&] { return server_->stream() != nullptr; }));
    engine_ = std::make_unique<Engine>(context_);
  }
  void connect() { connect_with({}); }

  // The client's next frame other than padding.
  std::optional<ws::Frame> next_frame() {
    for (;;) {
      auto got = testing::run(context_, server_->next_frame());
      if (!got || !*got) return std::nullopt;
      if ((*got)->opcode == ws::kBinary) {
        auto opened = frame::open((*got)->payload);
        // A frame that opens to no datagram is padding and is skipped. One that fails to open is
        // returned, so that a test sees it.
        if (opened && !*opened) continue;
      }
      return std::move(**got);
    }
  }

  // Empty for a close, a pong, a malformed frame or the end of the stream, so comparing it with an
  // expected datagram fails in all these cases.
  std::optional<Bytes> next_datagram() {
    auto got = next_frame();
    if (!got || got->opcode != ws::kBinary) return std::nullopt;
    auto opened = frame::open(got->payload);
    if (!opened || !*opened) return std::nullopt;
    return Bytes((*opened)->begin(), (*opened)->end());
  }

  // Server frames go out unmasked unless a test asks for a mask to provoke an error.
  void send(std::uint8_t opcode, const Bytes& payload, bool mask = false) {
    ASSERT_EQ(testing::run(context_, server_->send(opcode, payload, mask)), true);
  }
  void send_datagram(const Bytes& datagram) {
    auto sealed = frame::seal(datagram);
    ASSERT_TRUE(sealed.has_value());
    send(ws::kBinary, *sealed);
  }

  // The server records every frame from now on; a close frame makes it close the connection
  // when `close_on_close`.
  void record_frames(bool close_on_close) {
    // From here on the recorder is the stream's reader; a test must not call next_frame() as well,
    // or the two would compete for frames.
    asio::co_spawn(context_, record(close_on_close), asio::detached);
  }

  asio::awaitable<void> record(bool close_on_close) {
    for (;;) {
      auto got = co_await server_->next_frame();
      if (!got) co_return;
      Received received{got->opcode, std::nullopt, got->payload.size(), clock_.now()};
      if (got->opcode == ws::kBinary) {
        auto opened = frame::open(got->payload);
        // Stays empty for padding, which is how count() recognises it.
        if (opened && *opened) received.datagram = Bytes((*opened)->begin(), (*opened)->end());
      }
      frames_.push_back(std::move(received));
      if (got->opcode == ws::kClose && close_on_close) {
        server_->close();
        co_return;
      }
    }
  }

  std::size_t count(std::uint8_t opcode, bool padding = false) const {
    std::size_t found = 0;
    for (const auto& received : frames_) {
      // With `padding` set, only frames that carried no datagram count; otherwise the opcode alone
      // decides.
      if (received.opcode == opcode && (!padding || !received.datagram)) ++found;
    }
    return found;
  }

  // Moves the virtual clock in steps, letting real I/O run after each.
  void advance(base::Clock::Duration by, base::Clock::Duration step = 1s) {
    // Whole steps are made until `by` is reached, so an uneven span overshoots: 2.5 s in 1 s steps
    // moves the clock by 3 s. A span of zero or less moves nothing.
    for (base::Clock::Duration moved{}; moved < by; moved += step) {
      clock_.advance(step, context_);
      // A context that ran out of work stays stopped, and run_for would return at once without
      // this.
      context_.restart();
      context_.run_for(std::chrono::milliseconds(3));
    }
  }

  bool logged(Level level, std::string_view message) const {
    return capture_.contains(level, kTarget, message);
  }

  // Declared first, so it is destroyed last: the server, the engine and the client below have
  // sockets and coroutines on it.
  asio::io_context context_;
  base::VirtualClock clock_;
  base::log::Capture capture_;
  std::unique_ptr<TestServer> server_;
  std::unique_ptr<Engine> engine_;
  std::optional<client::Client> client_;
  std::shared_ptr<const session::Task> task_;
  asio::ip::udp::endpoint local_;
  std::vector<Received> frames_;
};

// Three unacceptable answers must give the same error, which holds only the server's address and
// port. Each round has a fresh server, so no connection carries over.
TEST_F(ClientTest, AnswersOtherThanAnAcceptable101AreRefused) {
  for (const Answer answer : {Answer::status_200, Answer::subprotocol, Answer::long_head}) {
    TestServer server(context_, answer);
    auto started = start(config_for(server));
    ASSERT_TRUE(started.has_value());
    ASSERT_FALSE(started->has_value());
    const std::string text = "127.0.0.1:" + std::to_string(server.endpoint().port());
    EXPECT_EQ(started->error(), Error(Error::Refused{text})) << static_cast<int>(answer);
  }
}

TEST_F(ClientTest, TheUpgradeRequestCarriesHostPathAndTicket) {
  connect();
  const std::string& request = server_->request();
  // The start of the request is pinned exactly, while the later headers may stand in any order.
  // The leading line break in each search ensures that the header begins its own line.
  EXPECT_TRUE(request.starts_with("GET /ws HTTP/1.1\r\nHost: tessline.test\r\n")) << request;
  EXPECT_NE(request.find("\r\nCookie: sid=ticket-1\r\n"), std::string::npos);
  EXPECT_NE(request.find("\r\nOrigin: https://tessline.test\r\n"), std::string::npos);
  EXPECT_TRUE(logged(Level::info, "stealth TLS: " + std::string(OpenSSL_version(OPENSSL_VERSION))));
}

TEST_F(ClientTest, AServerThatNeverCompletesTlsTimesOutAtTheBudget) {
  TestServer server(context_, Answer::no_tls);
  auto result = std::make_shared<std::optional<Result<client::Started, Error>>>();
  asio::co_spawn(context_,
                 testing::store_into(client::Client::start(config_for(server), clock_), result),
                 asio::detached);
  // Waits until the connection is accepted before moving time, so the attempt is already under way
  // at the handshake.
  ASSERT_TRUE(testing::run_until(context_, [&] { return server.accepted() == 1; }));
  // 14.9 s is just under the 15 s budget. The 20 ms of real running give an early timeout the
  // chance to show; the last 100 ms then reach the budget exactly.
  clock_.advance(14s + 900ms, context_);
  context_.run_for(20ms);
  EXPECT_FALSE(result->has_value());
  clock_.advance(100ms, context_);
  ASSERT_TRUE(testing::run_until(context_, [&] { return result->has_value(); }));
  const std::string text = "127.0.0.1:" + std::to_string(server.endpoint().port());
  EXPECT_EQ(**result, unexpected(Error(Error::Timeout{text})));
}

TEST_F(ClientTest, CertificatesOfAnotherCaOrAnotherNameFailToConnect) {
  struct Case {
    std::vector<std::uint8_t> ca;
    std::string host;
  };
  // Each case has one thing wrong: a foreign authority with the right name, then the right
  // authority with a name the certificate does not cover. So each check is shown to work alone.
  const std::vector<Case> cases = {{TestPki::other_ca_der(), "tessline.test"},
                                   {TestPki::shared().ca_der, "other.test"}};
  for (const auto& [ca, host] : cases) {
    TestServer server(context_, Answer::upgrade);
    auto config = config_for(server);
    config.ca = ca;
    config.host = host;
    auto started = start(std::move(config));
    ASSERT_TRUE(started.has_value());
    ASSERT_FALSE(started->has_value()) << host;
    const auto* failure = started->error().as<Error::Connect>();
    ASSERT_NE(failure, nullptr) << started->error().text();
    EXPECT_NE(failure->reason.find("certificate verify failed"), std::string::npos)
        << failure->reason;
  }
}

TEST_F(ClientTest, FieldsThatWouldSplitTheRequestAreRefusedBeforeAnyByte) {
  struct Case {
    std::string path;
    std::string ticket;
    std::string noun;
  };
  // A line break in the path would add a header, a semicolon in the ticket would begin another
  // cookie, and the last ticket holds a control byte.
  const std::vector<Case> cases = {{"/ws\r\nX-Injected: 1", "ticket-1", "request path"},
                                   {"/ws", "t; admin=1", "ticket"},
                                   {"/ws", "t\x01", "ticket"}};
  for (const auto& [path, ticket, noun] : cases) {
    TestServer server(context_, Answer::upgrade);
    auto config = config_for(server);
    config.path = path;
    config.ticket = ticket;
    auto started = start(std::move(config));
    ASSERT_TRUE(started.has_value());
    ASSERT_FALSE(started->has_value());
    const auto* failure = started->error().as<Error::Connect>();
    ASSERT_NE(failure, nullptr) << started->error().text();
    EXPECT_NE(failure->reason.find(noun), std::string::npos) << failure->reason;
    // The reason names the field but must not repeat its contents, which would carry the line
    // break into logs.
    EXPECT_EQ(failure->reason.find("Injected"), std::string::npos);
    // Lets a connection attempt, if there were one, reach the server; without this the zero below
    // would prove nothing.
    context_.run_for(20ms);
    EXPECT_EQ(server.accepted(), 0U);
  }
}

TEST_F(ClientTest, AStartDroppedMidHandshakeLeavesNoDescriptorOpen) {
  TestServer server(context_, Answer::no_tls);
  // Counted once the server is set up, so that only what the dropped attempt leaves behind can
  // change the number.
  const std::size_t before = open_descriptors();
  asio::cancellation_signal cancel;
  bool ended = false;
  auto result = std::make_shared<std::optional<Result<client::Started, Error>>>();
  asio::co_spawn(
      context_, testing::store_into(client::Client::start(config_for(server), clock_), result),
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { ended = true; }));
  ASSERT_TRUE(testing::run_until(context_, [&] { return server.accepted() == 1; }));
  cancel.emit(asio::cancellation_type::all);
  ASSERT_TRUE(testing::run_until(context_, [&] { return ended; }));
  // Closes the server's end of the accepted connection, which would otherwise be counted against
  // the client.
  server.close();
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(ClientTest, TheFirstAcceptedDatagramFixesTheEngine) {
  connect();
  // Dropped while the engine is unknown: not 148 bytes, or not an initiation.
  engine_->send(local_, initiation(1, 92));
  // Right size but wrong type; the datagram before it has the right type but the wrong size.
  engine_->send(local_, initiation(2));
  engine_->send(local_, initiation(1));
  // The first datagram to come out is the third one sent, which shows that the two before it were
  // dropped and did not fix the engine.
  EXPECT_EQ(next_datagram(), initiation(1));
  // Another source is dropped once the engine is fixed, even with an initiation.
  Engine other(context_);
  // Sent before the engine's marker, so if the stranger were accepted, its initiation would come
  // out first and fail the next comparison.
  other.send(local_, initiation(1));
  engine_->send(local_, marker(7));
  EXPECT_EQ(next_datagram(), marker(7));
  // The server's datagrams go back to the engine.
  send_datagram(marker(9));
  ASSERT_TRUE(testing::run_until(context_, [&] { return !engine_->take().empty(); }));
  EXPECT_TRUE(other.take().empty());
}

TEST_F(ClientTest, EarlyFramesAndOverlongDatagramsAreDropped) {
  connect();
  send_datagram(marker(1));  // before the engine is known
  engine_->send(local_, initiation(1));
  EXPECT_EQ(next_datagram(), initiation(1));
  send_datagram(marker(2));
  std::vector<Bytes> got;
  ASSERT_TRUE(testing::run_until(context_, [&] {
    for (auto& datagram : engine_->take()) got.push_back(std::move(datagram));
    return !got.empty();
  }));
  // Only the second marker arrives: the one sent before the engine was known is neither delivered
  // nor kept for later.
  EXPECT_EQ(got, std::vector<Bytes>{marker(2)});

  // One byte over the limit, then exactly at it. Receiving the second one next shows that the
  // first was dropped and that the limit itself is allowed.
  engine_->send(local_, marker(3, frame::MAX_DATAGRAM + 1));
  engine_->send(local_, marker(4, frame::MAX_DATAGRAM));
  EXPECT_EQ(next_datagram(), marker(4, frame::MAX_DATAGRAM));
  EXPECT_TRUE(client_->is_running());
}

TEST_F(ClientTest, PingsAreAnsweredWithTheirPayload) {
  connect();
  send(ws::kPing, Bytes{'a', 'b', 'c'});
  const auto pong = next_frame();
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->opcode, ws::kPong);
  EXPECT_EQ(pong->payload, (Bytes{'a', 'b', 'c'}));
}

TEST_F(ClientTest, FivePingsBeforeTheWriterRunsGiveAtMostFourPongs) {
  connect();
  // One write: the reader takes all five before the writer runs again.
  Bytes pings;
  for (std::uint8_t i = 0; i < 5; ++i) {
    // Encoded without a mask, as the client expects from a server.
    ASSERT_TRUE(ws::encode(pings, ws::kPing, Bytes{i}, std::nullopt).has_value());
  }
  ASSERT_EQ(testing::run(context_, server_->send_raw(pings)), true);
  // Lets the writer empty its queue, so the final ping below finds room for its pong.
  context_.run_for(50ms);
  send(ws::kPing, Bytes{'e', 'n', 'd'});
  std::size_t pongs = 0;
  for (;;) {
    auto got = next_frame();
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->opcode, ws::kPong);
    // Pongs keep the order of their pings, so this one marks the end: what came before it answers
    // the burst of five.
    if (got->payload == Bytes{'e', 'n', 'd'}) break;
    ++pongs;
  }
  EXPECT_GE(pongs, 1U);
  // The reader does not wait for room in the pong queue; pongs that do not fit are lost, and the
  // session goes on.
  EXPECT_LE(pongs, 4U);
}

TEST_F(ClientTest, AMaskedServerFrameEndsTheSession) {
  connect();
  // The payload is well formed, so the mask alone is what ends the session.
  send(ws::kBinary, *frame::seal(marker(1)), /*mask=*/true);
  ASSERT_TRUE(testing::run_until(context_, [&] { return !client_->is_running(); }));
  EXPECT_TRUE(logged(Level::warn, "the Tessline connection: malformed frame mask"));
  EXPECT_EQ(task_->ending(), session::Ending::failed);
}

TEST_F(ClientTest, TheServersCloseIsAnsweredWithAnEmptyCloseAndTheEndOfSending) {
  connect();
  // The two bytes are status code 1000, a normal closure: 0x03E8. The client's answer must not
  // echo them.
  send(ws::kClose, Bytes{0x03, 0xE8});
  const auto close = next_frame();
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ(close->opcode, ws::kClose);
  EXPECT_TRUE(close->payload.empty());
  // The server reads to the end of the stream although the client still runs, so the client has
  // closed only its sending side.
  EXPECT_EQ(testing::run(context_, server_->read_to_end()), true);
  EXPECT_TRUE(client_->is_running());  // waits for the server's end of stream
  server_->close();
  ASSERT_TRUE(testing::run_until(context_, [&] { return !client_->is_running(); }));
  EXPECT_TRUE(logged(Level::info, "the stealth connection closed"));
  EXPECT_EQ(task_->ending(), session::Ending::peer_closed);
}

TEST_F(ClientTest, WithoutDatagramsTheSessionEndsBetween180And185Seconds) {
  connect();
  engine_->send(local_, initiation(1));
  ASSERT_EQ(next_datagram(), initiation(1));
  // The server closes on the close frame, so the session need not wait out its close bound and the
  // measured end stays near the idle mark.
  record_frames(/*close_on_close=*/true);
  const auto last_datagram = clock_.now();
  // Pings from the server and padding from the client do not count as activity.
  std::optional<base::Clock::Instant> ended;
  while (!ended && clock_.now() - last_datagram < 200s) {
    // The 20 s are made in 1 s steps, so frames are recorded to the second, while the end itself
    // is looked for only every 20 s.
    advance(20s);
    asio::co_spawn(context_, server_->send(ws::kPing, Bytes{1}), asio::detached);
    if (!client_->is_running()) ended = clock_.now();
  }
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(logged(Level::info, "the stealth connection went idle"));
  EXPECT_EQ(task_->ending(), session::Ending::idle);
  // Both kinds of frame must have occurred, or the test would not show that they leave the idle
  // time untouched.
  EXPECT_GT(count(ws::kPong), 0U);
  EXPECT_GT(count(ws::kBinary, /*padding=*/true), 0U);
  // The end came in the 20 s step that reached it; the idle mark itself lies in 180-185 s.
  EXPECT_GE(*ended - last_datagram, 180s);
  EXPECT_LE(*ended - last_datagram, 200s);
  const auto idle_close = std::find_if(frames_.begin(), frames_.end(),
                                       [](const Received& r) { return r.opcode == ws::kClose; });
  ASSERT_NE(idle_close, frames_.end());
  EXPECT_GE(idle_close->at - last_datagram, 180s);
  // The extra second is the clock's step: a mark at 184.5 s is noticed only when the clock reaches
  // 185 s, for instance.
  EXPECT_LE(idle_close->at - last_datagram, 185s + 1s);
}

TEST_F(ClientTest, PaddingFramesComeInTheFrameSizesAtDrawnIntervals) {
  connect();
  engine_->send(local_, initiation(1));
  ASSERT_EQ(next_datagram(), initiation(1));
  record_frames(/*close_on_close=*/false);
  advance(4s);
  EXPECT_EQ(count(ws::kBinary, /*padding=*/true), 0U);  // the first comes after 5 s at least
  // Kept under the 180 s idle limit, since no datagram is sent while watching and the session must
  // still run at the end.
  constexpr auto kWatched = 170s;
  advance(kWatched - 4s);
  const std::size_t paddings = count(ws::kBinary, /*padding=*/true);
  // One every 5 to 30 seconds.
  EXPECT_GE(paddings, 5U);
  EXPECT_LE(paddings, 34U);
  for (const auto& received : frames_) {
    if (received.opcode != ws::kBinary || received.datagram) continue;
    // The payload's size is checked, without the frame's header.
    EXPECT_NE(std::find(frame::BUCKETS.begin(), frame::BUCKETS.end(), received.size),
              frame::BUCKETS.end())
        << received.size;
  }
  EXPECT_TRUE(client_->is_running());
}

TEST_F(ClientTest, PaddingFollowsTheDrawsAndAnExhaustedSourceEndsTheSession) {
  // Draws in the writer's order: the first interval, then at each padding the next interval
  // and the padding's size. An interval is (r mod 25000) + 5000 ms, a size BUCKETS[r mod 6].
  auto draws = std::make_shared<std::deque<std::uint32_t>>(
      std::deque<std::uint32_t>{0, 32'000, 9, 24'000, 5, 1'000, 0});
  // Once the draws are used up, the empty value stands for a failing random source. The lambda
  // shares the deque, so it lives as long as the client keeps the source.
  connect_with([draws]() -> std::optional<std::uint32_t> {
    if (draws->empty()) return std::nullopt;
    const auto drawn = draws->front();
    draws->pop_front();
    return drawn;
  });
  // The virtual clock has not moved since the connection began, so this equals the instant from
  // which the writer counts its first interval.
  const auto started = clock_.now();
  engine_->send(local_, initiation(1));
  ASSERT_EQ(next_datagram(), initiation(1));
  record_frames(/*close_on_close=*/false);

  struct Expected {
    base::Clock::Duration at;
    std::size_t size;
  };
  // Draw 0 gives 5 s. There, 32000 gives 12 s more and 9 mod 6 gives bucket 3. At 17 s, 24000
  // gives 29 s and 5 gives bucket 5. At 46 s, 1000 gives 6 s and 0 gives bucket 0.
  const Expected expected[] = {
      {5s, frame::BUCKETS[3]}, {17s, frame::BUCKETS[5]}, {46s, frame::BUCKETS[0]}};
  std::size_t seen = 0;
  for (const auto& [at, size] : expected) {
    // Stops one second short of the due time to show that nothing comes early; the single step
    // after the check then lands on it exactly.
    advance(started + at - 1s - clock_.now());
    EXPECT_EQ(count(ws::kBinary, /*padding=*/true), seen) << "early padding before " << at;
    clock_.advance(1s, context_);
    ++seen;
    // Waits for the frame before time moves again, so its recorded instant is exact and the next
    // interval counts from the right moment.
    ASSERT_TRUE(
        testing::run_until(context_, [&] { return count(ws::kBinary, /*padding=*/true) == seen; }));
  }
  std::vector<Expected> got;
  for (const auto& received : frames_) {
    if (received.opcode == ws::kBinary && !received.datagram) {
      got.push_back({received.at - started, received.size});
    }
  }
  ASSERT_EQ(got.size(), std::size(expected));
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].at, expected[i].at) << i;
    EXPECT_EQ(got[i].size, expected[i].size) << i;
  }

  // The fourth interval was 6 s; the draw then finds the source empty.
  EXPECT_TRUE(client_->is_running());
  // 46 s + 6 s = 52 s. The next interval is drawn before the padding is sent, so the failure comes
  // first and no fourth padding goes out, as the last check confirms.
  advance(6s);
  ASSERT_TRUE(testing::run_until(context_, [&] { return task_->finished(); }));
  EXPECT_EQ(task_->ending(), session::Ending::failed);
  EXPECT_TRUE(logged(Level::warn, "the Tessline connection: no random source"));
  EXPECT_EQ(count(ws::kBinary, /*padding=*/true), std::size(expected));
}

TEST_F(ClientTest, DroppingTheClientSendsOneCloseFrameAndEndsWithinTheCloseBound) {
  connect();
  engine_->send(local_, initiation(1));
  ASSERT_EQ(next_datagram(), initiation(1));
  record_frames(/*close_on_close=*/false);  // a server that never ends its stream
  // Leaves a backlog of datagrams for the writer, which must still get to the close request.
  for (std::uint8_t i = 0; i < 50; ++i) engine_->send(local_, marker(i));
  // Destroying the client requests the stop; `task_` keeps the outcome readable.
  client_.reset();
  ASSERT_TRUE(testing::run_until(context_, [&] { return count(ws::kClose) == 1; }));
  // The close frame is out, but the reader still waits for the server's end of stream, which does
  // not come here.
  EXPECT_FALSE(task_->finished());
  // Two seconds reach the bound on closing, after which the session ends by itself.
  clock_.advance(2s, context_);
  ASSERT_TRUE(testing::run_until(context_, [&] { return task_->finished(); }));
  EXPECT_EQ(count(ws::kClose), 1U);
  EXPECT_EQ(task_->ending(), session::Ending::stopped);
  EXPECT_TRUE(logged(Level::debug, "the stealth close timed out"));
}

TEST_F(ClientTest, PingsBeyondEightASecondGetNoPongUntilTheNextSecond) {
  connect();
  record_frames(/*close_on_close=*/false);
  Bytes pings;
  for (std::uint8_t i = 0; i < 20; ++i) {
    ASSERT_TRUE(ws::encode(pings, ws::kPing, Bytes{i}, std::nullopt).has_value());
  }
  // Written one by one, so the writer keeps up and only the budget holds pongs back.
  for (std::size_t at = 0; at < pings.size(); at += 3) {
    ASSERT_EQ(testing::run(context_,
                           server_->send_raw(Bytes(pings.begin() + at, pings.begin() + at + 3))),
              true);
    // Real time passes but the virtual clock stands still, so all 20 pings fall within one second
    // of the budget.
    context_.run_for(5ms);
  }
  context_.run_for(50ms);
  EXPECT_EQ(count(ws::kPong), 8U);
  advance(1s, 1s);
  ASSERT_TRUE(testing::run_until(context_, [&] { return count(ws::kPong) == 16; }));
  advance(2s, 1s);
  // The ping that found the budget spent in each window got none.
  ASSERT_TRUE(testing::run_until(context_, [&] { return count(ws::kPong) == 18; }));
  EXPECT_TRUE(client_->is_running());
}

// A server that floods pings as fast as it can, on a thread of its own; the client runs on
// the test's thread with the real clock, whose CPU time is the client's.
TEST(ClientFloodTest, APingFloodingServerCostsTheClientUnderATenthOfACore) {
  constexpr auto kWindow = 3s;
  asio::io_context server_context;
  TestServer server(server_context, Answer::upgrade);
  const auto server_endpoint = server.endpoint();
  // Written by the test's thread and read by the server's, hence atomic.
  std::atomic<bool> flooding = true;
  asio::co_spawn(
      server_context,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer wait(server_context);
        // Waits for the upgrade to finish. Checking the flag as well lets the coroutine leave if
        // the test ends before that.
        while (server.stream() == nullptr && flooding) {
          wait.expires_after(1ms);
          co_await wait.async_wait(asio::use_awaitable);
        }
        Bytes pings;
        // An empty unmasked ping is 2 bytes, so one 64 KiB buffer holds 32768 of them; the
        // encoding cost is paid once, before the flood.
        while (pings.size() < 64 * 1024) {
          (void)ws::encode(pings, ws::kPing, Bytes{}, std::nullopt);
        }
        while (flooding) {
          const bool sent = co_await server.send_raw(pings);
          if (!sent) co_return;
        }
      },
      asio::detached);
  // Keeps the server's context running even if it has no work for a moment.
  auto work = asio::make_work_guard(server_context);
  std::thread server_thread([&] { server_context.run(); });

  asio::io_context context;
  // Real time is needed here, so that the client's ping budget refills while the flood lasts.
  base::SteadyClock clock;
  const client::Config config{.host = TestPki::shared().server_name,
                              .path = "/ws",
                              .ticket = "ticket-1",
                              .ca = TestPki::shared().ca_der,
                              .timeout = 15s,
                              .server = server_endpoint};
  auto started = testing::run(context, client::Client::start(config, clock));
  ASSERT_TRUE(started.has_value());
  ASSERT_TRUE(started->has_value()) << started->error().text();
  const auto cpu = [] {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  };
  const auto before = cpu();
  context.run_for(kWindow);
  const auto used = cpu() - before;
  EXPECT_TRUE((*started)->client.is_running());

  flooding = false;
  work.reset();
  // Needed although the flag is cleared, because a send may still be waiting for room in the
  // socket. The join must come before the locals go away, since the thread and its coroutine refer
  // to them.
  server_context.stop();
  server_thread.join();
  // CPU time over the window: 0.15 s used in 3 s is 0.05, and 0.3 s would already miss the limit.
  const double share = std::chrono::duration<double>(used) / kWindow;
  std::printf("ping flood: the client used %.1f %% of a core\n", share * 100);
  EXPECT_LT(share, 0.10);
}

}  // namespace
}  // namespace qv::stealth
