/*
 * Exercises `app_message`, which takes the app's raw bytes and replies through a plain callback.
 * The fixture joins an `AppCore` to an `io_context` that moves only when a test calls `run`, and
 * to a fake owner that stores each accepted request with its answer sender. A typical test sends
 * text, runs the ready tasks, answers or drops the stored sender, runs again and compares the
 * recorded frames. Events pushed into the shared buffer should leave with an answer, so tests also
 * look at what remains there.
 */
#include "qv/vpn_core/app_messages.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <string>
#include <utility>
#include <vector>

#include "log_capture.hpp"
#include "qv/base/log.hpp"
#include "qv/base/queue.hpp"
#include "qv/ipc/protocol.hpp"
#include "qv/vpn_core/answer_frame.hpp"

namespace qv::vpn_core {
namespace {

namespace log = qv::base::log;

// A request as the owner holds it.
struct Pending {
  ipc::Request request;
  // Sending through this completes the request; destroying it unsent tells the waiting task that
  // no answer will come.
  base::OneShotSender<ipc::Response> answer;
};

// `context` is the fixture's `replies_`, handed through `HostReply` without its type. The text is
// copied, so `answer` need not outlive the call.
void record_reply(void* context, const char* answer) {
  static_cast<std::vector<std::string>*>(context)->emplace_back(answer);
}

// Events that differ only in their number, so a comparison shows both which ones arrived and in
// what order.
ipc::Event numbered(int n) {
  return ipc::event::Updating{.version = std::to_string(n)};
}

ipc::Response error(std::string message) {
  return error_answer(std::move(message));
}

const ipc::Response kUpToDate =
    ipc::response::Update{.update = ipc::update_status::UpToDate{.version = "2.0.4"}};

class AppMessagesTest : public ::testing::Test {
 protected:
  // The fake owner takes every request at once, or refuses it as a closed queue would.
  AppMessagesTest() {
    core_.submit = [this](ipc::Request request,
                          base::OneShotSender<ipc::Response> answer) -> asio::awaitable<bool> {
      // Refusing also destroys `answer` unsent, together with the request.
      if (queue_closed_) co_return false;
      owner_.push_back(Pending{std::move(request), std::move(answer)});
      co_return true;
    };
  }

  void send(std::string_view text) {
    app_message(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), reply_, &core_);
  }

  // Runs every ready task of the core's run time.
  void run() {
    // A context that ran out of work is stopped and runs nothing more until it is restarted.
    // `poll` does not block, so a task still waiting for its answer cannot hang the test.
    context_.restart();
    context_.poll();
  }

  // Declared before `core_`, whose initializer uses both the executor and `events_`; members are
  // built in order of declaration.
  asio::io_context context_;
  std::shared_ptr<EventBuffer> events_ = std::make_shared<EventBuffer>();
  AppCore core_{.executor = context_.get_executor(), .events = events_, .submit = {}};
  std::vector<Pending> owner_;
  bool queue_closed_ = false;
  std::vector<std::string> replies_;
  HostReply reply_{&replies_, record_reply};
  log::Capture logs_;
};

TEST_F(AppMessagesTest, BadMessagesAreAnsweredAtOnceUnderIdZeroWithoutDrainingEvents) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Columns count the characters read on the current line: `{"id":1}` has 8, hence column 8 for
  // the missing field. In the duplicate case the count starts again after the line feed, and
  // `"id":2` ends at column 6. A message of blanks alone, Unicode ones included, is reported like
  // an empty one.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \t\n\r\u00a0\u2003", "EOF while parsing a value at line 1 column 0"},
      {"\xff{}", "Unable to decode input as UTF8"},
      {R"({"id":1})", "missing field `request` at line 1 column 8"},
      {"{\"id\":1,\n\"id\":2,\"request\":{\"type\":\"get_state\"}}",
       "duplicate field `id` at line 2 column 6"},
      {R"({"id":"3","request":{"type":"get_state"}})",
       R"(invalid type: string "3", expected u64 at line 1 column 9)"},
  };
  // Pushed once for all the cases; the drain at the end shows that no error reply took it.
  events_->push(numbered(1));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    replies_.clear();
    logs_.clear();
    send(c.text);
    // There is no `run` before this, so the reply has to come within the call itself.
    ASSERT_EQ(replies_.size(), 1u);
    // The id is 0 even where the text holds a readable one, as in the case without a request.
    EXPECT_EQ(replies_[0], frames(0, error("bad message: " + c.error), {}));
    EXPECT_TRUE(logs_.contains(log::Level::warn, "qv_vpn_core::app_messages",
                               "bad message from the app: " + c.error));
  }
  EXPECT_EQ(events_->drain(), std::vector{numbered(1)});
  EXPECT_TRUE(owner_.empty());
}

TEST_F(AppMessagesTest, NullBytesAreAnEmptyMessageAndANullReplyIsIgnored) {
  // The length of 5 must not lead to a read through the null pointer.
  app_message(nullptr, 5, reply_, &core_);
  ASSERT_EQ(replies_.size(), 1u);
  // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
  EXPECT_EQ(replies_[0].rfind(R"({"type":"response","id":0,)", 0), 0u);

  const std::string hello = R"({"id":1,"request":{"type":"hello","protocol":16}})";
  app_message(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size(),
              HostReply(&replies_, nullptr), &core_);
  run();
  // Still the one reply from above: the hello was valid but had no callback to go to.
  EXPECT_EQ(replies_.size(), 1u);
}

TEST_F(AppMessagesTest, WithoutACoreTheAnswerSaysSoUnderTheMessagesId) {
  const std::string text = R"({"id":9,"request":{"type":"get_state"}})";
  // The message is parsed before the core is looked at, so the reply can carry id 9. It comes
  // within the call, as there is no core to run it.
  app_message(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), reply_, nullptr);
  EXPECT_EQ(replies_, std::vector{frames(9, error("the VPN core is not running"), {})});
}

TEST_F(AppMessagesTest, HelloIsAnsweredByTheCoreWithTheBufferedEventsOnce) {
  events_->push(numbered(1));
  events_->push(numbered(2));
  // Blanks before the JSON and a line feed after it are accepted.
  send("  {\"id\":5,\"request\":{\"type\":\"hello\",\"protocol\":16}}\n");
  EXPECT_TRUE(replies_.empty());  // answered from the core's run time
  run();
  send(R"({"id":6,"request":{"type":"hello","protocol":16}})");
  run();

  const ipc::Response hello =
      ipc::response::Hello{.protocol = ipc::kProtocol, .service_version = "2.0.4"};
  // The first reply took both events, which leaves none for the second. The owner sees neither
  // request, since a hello does not go through `submit`.
  EXPECT_EQ(replies_,
            (std::vector{frames(5, hello, {numbered(1), numbered(2)}), frames(6, hello, {})}));
  EXPECT_TRUE(owner_.empty());
}

TEST_F(AppMessagesTest, RequestsAreAnsweredWithTheOwnersResponseAndTheEventsBufferedByThen) {
  send(R"({"id":11,"request":{"type":"get_state"}})");
  run();
  ASSERT_EQ(owner_.size(), 1u);
  EXPECT_EQ(owner_[0].request, ipc::Request(ipc::request::GetState{}));
  EXPECT_TRUE(replies_.empty());

  // Pushed after the owner got the request but before it answers, so the buffer has to be drained
  // when the reply is built, not when the request arrives.
  events_->push(numbered(1));
  events_->push(numbered(2));
  owner_[0].answer.send(kUpToDate);
  run();
  EXPECT_EQ(replies_, std::vector{frames(11, kUpToDate, {numbered(1), numbered(2)})});
  EXPECT_TRUE(events_->drain().empty());
}

TEST_F(AppMessagesTest, RequestsAreLoggedWithoutTheirToken) {
  send(R"({"id":1,"request":{"type":"connect","token":"secret-token","location":"de"}})");
  // The request is logged within the call, before any task has run.
  const auto records = logs_.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::info);
  EXPECT_EQ(records[0].message.rfind("request: ", 0), 0u);
  // The token's value must be gone, and the marker shows that the field was masked rather than
  // left out.
  EXPECT_EQ(records[0].message.find("secret-token"), std::string::npos);
  EXPECT_NE(records[0].message.find("<redacted>"), std::string::npos);
}

TEST_F(AppMessagesTest, AClosedQueueOrADroppedAnswerMeansTheCoreStopped) {
  // The first request is refused by `submit`; the second is accepted but loses its sender. The app
  // gets the same error for both.
  queue_closed_ = true;
  send(R"({"id":1,"request":{"type":"get_settings"}})");
  run();
  queue_closed_ = false;
  send(R"({"id":2,"request":{"type":"get_settings"}})");
  run();
  ASSERT_EQ(owner_.size(), 1u);
  owner_.clear();  // the owner ends without answering
  run();

  const auto stopped = error("the VPN core stopped");
  EXPECT_EQ(replies_, (std::vector{frames(1, stopped, {}), frames(2, stopped, {})}));
}

TEST_F(AppMessagesTest, AnAnswerTheOwnerKeepsIsNeverSentAndLeavesTheEventsBuffered) {
  send(R"({"id":1,"request":{"type":"disconnect"}})");
  events_->push(numbered(1));
  run();
  ASSERT_EQ(owner_.size(), 1u);
  EXPECT_TRUE(replies_.empty());
  // Without an answer to carry it, the event stays buffered for a later one.
  EXPECT_EQ(events_->drain(), std::vector{numbered(1)});
}

TEST_F(AppMessagesTest, RequestsWaitForRoomInAFullQueueAndAreAnsweredLater) {
  // Room for one request only, so the second send has to wait inside its coroutine.
  auto queue = base::make_queue<Pending>(1);
  core_.submit = [sender = queue.first](
                     ipc::Request request,
                     base::OneShotSender<ipc::Response> answer) -> asio::awaitable<bool> {
    // Built outside the co_await: g++ 12 mishandles class temporaries inside one.
    Pending pending{std::move(request), std::move(answer)};
    // Suspends while the queue is full. A result without a value becomes the `false` that `submit`
    // gives for a refusal.
    auto sent = co_await sender.send(std::move(pending));
    co_return sent.has_value();
  };
  send(R"({"id":1,"request":{"type":"get_state"}})");
  send(R"({"id":2,"request":{"type":"get_statistics"}})");
  run();  // the first fills the queue, the second waits for room

  for (int served = 0; served < 2; ++served) {
    // Taking request 1 makes room, and the `run` below lets the waiting send finish, so the second
    // turn finds request 2.
    auto pending = queue.second.try_receive();
    ASSERT_TRUE(pending);
    pending->answer.send(kUpToDate);
    run();
  }
  EXPECT_EQ(replies_, (std::vector{frames(1, kUpToDate, {}), frames(2, kUpToDate, {})}));
}

}  // namespace
}  // namespace qv::vpn_core
