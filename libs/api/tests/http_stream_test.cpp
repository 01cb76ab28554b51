/*
 * Drives the streaming side of the HTTP client against a scripted local HTTPS server, in both
 * directions: answers handed to a receiver's head and chunk callbacks, and request bodies pulled
 * from a source. A test that needs a particular answer scripts it before the call, then checks
 * what came back and, where it matters, the request the server recorded. The fixture's set-up has
 * to come first, because it makes the server's own CA the trusted one. An HTTP status of whatever
 * value counts as a successful result, while broken transfers, wrong body lengths and cancellation
 * come back as errors.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "https_fixture.hpp"
#include "qv/api/http.hpp"
#include "qv/system_trust/system_trust.hpp"

namespace qv::api {
namespace {

using namespace std::chrono_literals;
using api_test_server::answer;
using api_test_server::Scripted;

http::StreamRequest get(std::string url) {
  http::StreamRequest request;
  request.url = std::move(url);
  return request;
}

class HttpStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on against a
    // server that did not start.
    ASSERT_EQ(server_.failure(), "");
    system_trust::trust_only(server_.ca_file());
  }

  // ASSERT macros need a function returning void, so a failed build is reported with EXPECT here.
  http::Client client() {
    auto made = http::client().user_agent("stream/1").build();
    EXPECT_TRUE(made) << made.error().text();
    return std::move(*made);
  }

  // A body source of `pieces`, declaring `length`, that counts how often it was asked.
  http::BodySource source(std::vector<std::string> pieces, std::uint64_t length) {
    // The lambda captures the fixture and counts in its asked_ member, so a source must not
    // outlive the test that made it.
    return http::BodySource{length,
                            [this, pieces = std::move(pieces)]() -> std::optional<std::string> {
                              // One counter is both the number of calls and the index of the next
                              // piece. The call that answers nullopt is counted too, so a source
                              // of one piece read to its end leaves 2 here.
                              const std::size_t index = asked_++;
                              if (index >= pieces.size()) return std::nullopt;
                              return pieces[index];
                            }};
  }

  api_test_server::HttpsFixture server_;
  std::atomic<std::size_t> asked_{0};
};

TEST_F(HttpStreamTest, HeadArrivesFirstThenTheBodyPieceByPiece) {
  Scripted huge;
  huge.mode = Scripted::Mode::Huge;
  huge.huge_bytes = 3 * 1024 * 1024;  // past the 1 MiB limit of whole answers
  huge.content_type = "application/octet-stream";
  // The two names differ in case, and the lookups below use the opposite case, to show that header
  // names match without regard to it.
  huge.headers = {{"X-Colo", "LCL"}, {"x-colo-name", "Local%20Test"}};
  server_.script(huge);

  std::optional<http::Head> head;
  std::size_t bytes = 0, pieces = 0;
  bool chunk_before_head = false;
  const http::StreamReceiver receiver{[&](const http::Head& h) {
                                        head = h;
                                        return true;
                                      },
                                      [&](std::string_view chunk) {
                                        // Once set, the flag stays set, so a single chunk ahead of
                                        // the head is enough to fail the check after the call.
                                        chunk_before_head |= !head.has_value();
                                        bytes += chunk.size();
                                        ++pieces;
                                        return true;
                                      }};
  auto status = client().stream(get(server_.base_url() + "/down?bytes=1"), receiver);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(*status, 200);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("x-colo"), "LCL");
  EXPECT_EQ(head->header("X-COLO-NAME"), "Local%20Test");
  EXPECT_FALSE(head->header("x-missing"));
  EXPECT_FALSE(chunk_before_head);
  EXPECT_EQ(bytes, huge.huge_bytes);
  // More than one piece shows that the body was passed on as it came, not gathered and delivered
  // whole.
  EXPECT_GT(pieces, 1u);
  EXPECT_EQ(server_.requests().at(0).headers.at("user-agent"), "stream/1");
}

TEST_F(HttpStreamTest, ReceiverEndsAnEndlessAnswerAtItsHeadOrAnyChunk) {
  for (const bool at_head : {true, false}) {
    SCOPED_TRACE(at_head ? "at the head" : "after 1 MiB");
    server_.script(answer(503, "", Scripted::Mode::Endless));
    std::size_t bytes = 0;
    // Returning false from the head callback ends the stream before any body is delivered, which
    // is why the first round expects zero bytes.
    const http::StreamReceiver receiver{[&](const http::Head&) { return !at_head; },
                                        [&](std::string_view chunk) {
                                          bytes += chunk.size();
                                          // The answer has no end of its own, so this false is
                                          // what stops it. The chunk that crosses 1 MiB is counted
                                          // whole, so the total may exceed the limit and is not
                                          // compared exactly.
                                          return bytes < 1024 * 1024;
                                        }};
    auto status = client().stream(get(server_.base_url() + "/x"), receiver);
    // A stream ended by its receiver is a success that carries the status, here 503. Ending it
    // through a stop token gives an error instead.
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(*status, 503);
    if (at_head) {
      EXPECT_EQ(bytes, 0u);
    }
  }
}

TEST_F(HttpStreamTest, BodyIsPulledPieceByPieceUpToItsDeclaredLength) {
  // The lengths add up to 70005, the content-length expected below. The empty piece between the
  // two shows that an empty string does not end the body; nullopt is the source's end.
  const std::string first(70000, 'a'), second(5, 'b');
  http::StreamRequest request{.method = http::Method::Post,
                              .url = server_.base_url() + "/up",
                              .headers = {{"content-type", "application/octet-stream"}},
                              .body = source({first, "", second}, first.size() + second.size())};
  // An empty receiver is allowed: the status is returned though nobody takes the head or the
  // chunks.
  auto status = client().stream(request, {});
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(*status, 200);
  // Never asked past the declared length: the third piece completes the body.
  EXPECT_EQ(asked_.load(), 3u);
  const auto seen = server_.requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, first + second);
  EXPECT_EQ(seen.headers.at("content-length"), "70005");
  EXPECT_EQ(seen.headers.at("content-type"), "application/octet-stream");
}

TEST_F(HttpStreamTest, BodyThatMissesItsDeclaredLengthFailsTheRequest) {
  struct Case {
    std::vector<std::string> pieces;
    std::uint64_t length;
    std::string error;
  };
  // The first source gives 3 of 10 bytes and then nullopt, so it ends early. The second gives 3
  // and then 5, which makes 8 against a declared 4, so it runs over.
  const std::vector<Case> cases = {
      {{"abc"}, 10, "request failed: the request body ended before its declared length"},
      {{"abc", "defgh"}, 4, "request failed: the request body is longer than its declared length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    http::StreamRequest request{.method = http::Method::Post,
                                .url = server_.base_url() + "/up",
                                .headers = {},
                                .body = source(c.pieces, c.length)};
    // The source reads the counter only when it is called, so resetting it after building the
    // request is early enough. Without the reset the second case would start at index 2 or later,
    // past both its pieces, and would fail as too short instead of too long.
    asked_ = 0;
    auto status = client().stream(request, {});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), c.error);
  }
}

TEST_F(HttpStreamTest, FailuresAndTheClientsRules) {
  // A body cut short after its head fails the request.
  server_.script(answer(200, "0123456789", Scripted::Mode::CutShort));
  auto cut = client().stream(get(server_.base_url() + "/x"), {});
  ASSERT_FALSE(cut);
  // Just the start is fixed, because the rest describes how the transfer broke; it is printed if
  // the check fails.
  EXPECT_TRUE(cut.error().text().starts_with("request failed: ")) << cut.error().text();

  // A redirect is an answer like any other: never followed.
  Scripted moved = answer(302, "");
  moved.headers = {{"Location", server_.base_url() + "/elsewhere"}};
  server_.script(moved);
  auto redirect = client().stream(get(server_.base_url() + "/x"), {});
  ASSERT_TRUE(redirect) << redirect.error().text();
  EXPECT_EQ(*redirect, 302);
  // One request for the cut answer and one for the redirect. Following the Location would have
  // made a third, since it points back at this server.
  EXPECT_EQ(server_.requests().size(), 2u);

  // Only http and https.
  auto ftp = client().stream(get("ftp://127.0.0.1/x"), {});
  ASSERT_FALSE(ftp);
  EXPECT_TRUE(ftp.error().text().starts_with("request failed: Unsupported protocol"))
      << ftp.error().text();
}

TEST_F(HttpStreamTest, StopEndsAStreamAtOnce) {
  server_.script(answer(200, "", Scripted::Mode::Endless));
  std::stop_source stop;
  std::atomic<bool> flowing{false};
  std::optional<Result<std::uint16_t, ApiError>> outcome;
  // The head callback is left unset, and the first chunk raises the flag, so the stop below comes
  // while the body is flowing.
  const http::StreamReceiver receiver{{}, [&](std::string_view) {
                                        flowing = true;
                                        return true;
                                      }};
  // Declared after everything it captures by reference, so it is destroyed, and thereby joined,
  // before those are.
  std::jthread call([&] {
    outcome = client().stream(get(server_.base_url() + "/x"), receiver, stop.get_token());
  });
  const auto waited = std::chrono::steady_clock::now();
  // Polls every 10 ms and gives up after 20 seconds; the assertion below tells which of the two
  // ended the loop.
  while (!flowing && std::chrono::steady_clock::now() - waited < 20s) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(flowing);
  stop.request_stop();
  // The outcome is a plain variable written by the other thread, so it may be read only after the
  // join.
  call.join();
  // Two layers are checked: the optional shows that the call returned, the result inside it that
  // it returned an error.
  ASSERT_TRUE(outcome && !*outcome);
  EXPECT_EQ(outcome->error().text(), "request failed: cancelled");
}

}  // namespace
}  // namespace qv::api
