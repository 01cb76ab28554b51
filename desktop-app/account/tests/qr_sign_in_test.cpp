// The QR sign-in against the local service on a virtual clock: the start's answer read, the
// poll task's intervals, failures, renewed codes, the phone's answer, quiet cancels and the
// attempt's limit.

#include "qv/account/qr_sign_in.hpp"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <thread>

#include "account_fixture.hpp"
#include "log_capture.hpp"
#include "qv/base/log.hpp"
#include "virtual_clock.hpp"

namespace qv::account::testing {
namespace {

using namespace std::chrono_literals;
using in_app::IssuedCode;

// Steps the QR sign-in through its polls while the coroutines run on a real thread and the virtual
// clock decides when their waits end. QrWorld obtains a code, hands it to the poll task and lets a
// test release one wait at a time. Scripted answers steer the service, and the outcome is read
// from its recorded requests, the host's recorded events and the account's session. As the task
// runs on another thread, a test has to see it wait again or end before judging the result.
const std::string kStartPath = "/api/app/auth/qr/start";
const std::string kPollPath = "/api/app/auth/qr/poll";

// An account on a virtual clock and a run time on a thread of its own for the poll task.
class QrWorld {
 public:
  // The thread starts in the initialiser list, after io_ and its work guard, which are declared
  // earlier; without the guard run() could return before the first coroutine is spawned.
  QrWorld() : world_(AccountWorld::on_clock(clock)), runner_([this] { io_.run(); }) {}
  ~QrWorld() {
    // The task uses the account and host of this world, so it is cancelled and given time to end
    // before they go. A test that never ran a task has an invalid future, which must not be waited
    // on.
    if (task_.valid()) {
      in_app::cancel_attempt(account());
      task_.wait_for(kGenerous);
    }
    work_.reset();
    io_.stop();
    runner_.join();
  }

  AccountWorld& world() { return world_; }
  qv::local_service::LocalService& service() { return world_.service(); }
  Account& account() { return world_.account(); }
  RecordingHost& host() { return world_.host; }

  // Blocks the test thread until the coroutine on the runner thread has its answer. The executor
  // is passed on for work that outlives this call.
  Result<json::Json, AppError> start(std::string attempt_id = "attempt-1") {
    auto started =
        asio::co_spawn(io_,
                       in_app::auth_qr_start(unowned<Host>(host()), unowned(account()),
                                             io_.get_executor(), "en", std::move(attempt_id)),
                       asio::use_future);
    EXPECT_EQ(started.wait_for(kGenerous), std::future_status::ready);
    return started.get();
  }

  // Makes a code and runs the poll task on it; the task's end can be awaited.
  void run_task(std::optional<std::string> attempt_id = "attempt-1") {
    auto issued = asio::co_spawn(io_, in_app::start_qr(account(), "en"), asio::use_future).get();
    ASSERT_TRUE(issued) << issued.error().text();
    // Copied before the code is moved into the task, so tests can compare a renewed code with the
    // first one.
    first_ = *issued;
    auto attempt = in_app::begin_attempt(account(), std::move(attempt_id));
    task_ = asio::co_spawn(io_,
                           in_app::qr_poll_task(unowned<Host>(host()), unowned(account()), "en",
                                                std::move(*issued), std::move(attempt)),
                           asio::use_future);
  }
  const IssuedCode& first() const { return first_; }
  // Only looks at the future and never takes its value, so it can be asked repeatedly.
  bool ended(std::chrono::milliseconds within = 0ms) {
    return task_.wait_for(within) == std::future_status::ready;
  }

  // The task's next wait, once it waits again (none when it ended first).
  std::optional<base::Clock::Duration> next_wait() {
    const auto until = std::chrono::steady_clock::now() + kGenerous;
    while (std::chrono::steady_clock::now() < until) {
      // An alarm that was just reached may still be listed until the task's thread removes it, so
      // only later ones count. After advancing to 3 s, the old alarm at 3 s is passed over and a
      // new one at 6 s gives a wait of 3 s.
      if (auto due = clock.next_deadline(); due && *due > clock.now()) return *due - clock.now();
      if (ended()) return std::nullopt;
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }
  // Lets the task's wait run out, without waiting for what the task does then.
  void start_cycle() {
    const auto wait = next_wait();
    ASSERT_TRUE(wait);
    // Advances exactly to the deadline, so a series of cycles adds up to the exact sum of the
    // waits.
    clock.advance(*wait);
  }
  // A whole cycle: the wait runs out and the task waits again or ends.
  void cycle() {
    // The wait that follows serves only to block; it returns nothing once the task has ended, so a
    // cycle also fits the last step.
    start_cycle();
    (void)next_wait();
  }
  std::size_t polls() {
    std::size_t count = 0;
    for (const auto& r : service().requests()) count += r.path == kPollPath;
    return count;
  }
  std::string last_poll_token() {
    std::string token;
    for (const auto& r : service().requests()) {
      // Later polls overwrite earlier ones; without a poll the token stays empty.
      if (r.path == kPollPath) token = nlohmann::json::parse(r.body)["pollToken"];
    }
    return token;
  }

  // Declared first because world_ is built on it, and so it is also destroyed last.
  base::VirtualClock clock;

 private:
  AccountWorld world_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread runner_;
  IssuedCode first_;
  std::future<void> task_;
};

TEST(QrSvg, SquareImageWithQuietZoneAndEightUnitModules) {
  auto svg = in_app::qr_svg("https://127.0.0.1/qr/ABCD1234");
  ASSERT_TRUE(svg) << svg.error();
  // Version 3 (29 modules) is the smallest that holds this address at level M: (29 + 8) * 8.
  EXPECT_TRUE(
      svg->starts_with(R"(<svg xmlns="http://www.w3.org/2000/svg" width="296" height="296")"))
      << svg->substr(0, 120);
  EXPECT_NE(svg->find(R"(fill="#ffffff")"), std::string::npos);
  // The quiet zone is 4 modules of 8 units, so the first dark module starts at 32, 32.
  EXPECT_NE(svg->find(R"(<path fill="#000000" d="M32 32h8v8h-8z)"), std::string::npos)
      << "the finder pattern's corner sits inside the quiet zone";
  // Level M holds at most 2,331 bytes even in the largest version, so this must give an error and
  // no image.
  auto too_long = in_app::qr_svg(std::string(8000, 'x'));
  EXPECT_FALSE(too_long);
}

TEST(QrStartTest, ReadsTheStartAndRefusesAnEarlyCancelledAttempt) {
  QrWorld qr;
  qr.service().script(
      "POST", kStartPath,
      answer(200, R"({"userCode":"AB12","pollToken":"p","url":"https://x/qr/AB12"})"));
  auto started = qr.start();
  ASSERT_TRUE(started) << started.error().text();
  // The scripted answer names no lifetime, so 300 is the default.
  EXPECT_EQ((*started)["expiresIn"], 300);
  EXPECT_EQ((*started)["userCode"], "AB12");
  EXPECT_TRUE((*started)["qrSvg"].get<std::string>().starts_with("<svg"));
  const auto body = nlohmann::json::parse(qr.service().requests().back().body);
  EXPECT_EQ(body["platform"], "macos");
  EXPECT_EQ(body["device"]["model"], "Mac");
  // 32 bytes in unpadded base64 take 43 characters: 256 bits at 6 each, rounded up.
  EXPECT_EQ(body["challenge"].get<std::string>().size(), 43u);
  EXPECT_FALSE(qr.service().requests().back().headers.contains("authorization"));

  // A second start finishes the first attempt and makes a new code.
  ASSERT_TRUE(qr.start("attempt-2"));

  // Emptied so that the check below sees only what the third attempt sends.
  qr.service().clear_requests();
  // The cancel arrives before its start, so the id has to be remembered for the start to refuse
  // it.
  ASSERT_TRUE(in_app::cancel_attempt_by_id(qr.account(), "attempt-3"));
  auto cancelled = qr.start("attempt-3");
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().to_json(),
            nlohmann::json::parse(R"({"code":"QR_CANCELLED","message":"Cancelled.","status":0})"));
  EXPECT_TRUE(qr.service().requests().empty()) << "nothing sent";

  // The poll token is left out, and the error has to name the missing field.
  qr.service().script("POST", kStartPath, answer(200, R"({"userCode":"A","url":"u"})"));
  auto unreadable = qr.start("attempt-4");
  ASSERT_FALSE(unreadable);
  EXPECT_NE(unreadable.error().text().find("pollToken"), std::string::npos);
}

// Each slow-down adds 5 s up to a ceiling of 30 s: 20 becomes 25, then 30, and stays there. A 429
// counts the same way, so 3 becomes 8 and then 13.
TEST(QrPollTest, Intervals) {
  struct Row {
    const char* name;
    // A JSON fragment appended after a comma, so it must hold at least one member.
    const char* start;
    std::vector<qv::local_service::ScriptedAnswer> polls;
    // One entry more than the polls, because the first wait comes before the first poll.
    std::vector<std::chrono::seconds> waits;
  };
  const auto slow = answer(200, R"({"status":"slow_down"})");
  const auto busy = answer(429, R"({"detail":"slow"})");
  // An unknown status, and an approval with an empty code, both leave the interval alone and the
  // polling going.
  const auto odd = answer(200, R"({"status":""})");
  const auto empty_code = answer(200, R"({"status":"approved","code":""})");
  const Row rows[] = {
      {"20 raised to 25 and 30",
       R"("interval":20,"expiresIn":600)",
       {slow, slow, slow},
       {20s, 25s, 30s, 30s}},
      {"45 capped at 30", R"("interval":45,"expiresIn":600)", {slow}, {30s, 30s}},
      {"none gives 3", R"("expiresIn":600)", {odd, empty_code}, {3s, 3s, 3s}},
      {"429 as a slow-down", R"("interval":3,"expiresIn":600)", {busy, busy}, {3s, 8s, 13s}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    QrWorld qr;
    base::log::Capture log;
    qr.service().script(
        "POST", kStartPath,
        answer(200,
               std::string(R"({"userCode":"AB12","pollToken":"p","url":"u",)") + row.start + "}"));
    for (const auto& poll : row.polls) qr.service().script("POST", kPollPath, poll);
    qr.run_task();
    for (const auto expected : row.waits) {
      auto wait = qr.next_wait();
      ASSERT_TRUE(wait);
      EXPECT_EQ(*wait, expected);
      qr.clock.advance(*wait);
    }
    // A 429 must not be counted towards the failures that end the sign-in.
    EXPECT_FALSE(log.contains(base::log::Level::info, "account::in_app",
                              "QR sign-in: the poll failed (1): HTTP 429"));
    EXPECT_TRUE(qr.host().calls().empty());
  }
}

TEST(QrPollTest, FourFailuresAreBorneAndTheFifthInARowEndsTheSignIn) {
  QrWorld qr;
  const auto down = answer(500, R"({"detail":"down"})");
  for (int i = 0; i < 4; ++i) qr.service().script("POST", kPollPath, down);
  // The pending answer resets the count. Polls 1 to 4 and 6 to 9 fail, which makes four in a row
  // twice; the tenth is the fifth in a row and ends the task.
  qr.service().script("POST", kPollPath, answer(200, R"({"status":"pending"})"));
  for (int i = 0; i < 5; ++i) qr.service().script("POST", kPollPath, down);
  qr.run_task();
  for (int i = 0; i < 9; ++i) qr.cycle();
  EXPECT_FALSE(qr.ended(200ms)) << "four failures after an answer are borne";
  qr.cycle();
  ASSERT_TRUE(qr.ended(kGenerous));
  EXPECT_EQ(qr.host().calls().front().kind, "open_main_window");
  ASSERT_EQ(qr.host().events("auth-error").size(), 1u);
}

TEST(QrPollTest, AnExpiredCodeIsReplacedWithItsOwnPollTokenAndVerifier) {
  QrWorld qr;
  qr.service().seed_user(ann());
  // Only the first poll is scripted; the later ones get the service's own answers, so the approval
  // below takes effect.
  qr.service().script("POST", kPollPath, answer(200, R"({"status":"expired"})"));
  qr.run_task();
  qr.cycle();  // the service says expired: a new code at once
  const auto views = [&] { return qr.host().events("auth-qr"); };
  // The event is recorded on the runner thread, so it is awaited in real time.
  const auto until = std::chrono::steady_clock::now() + kGenerous;
  while (views().empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(views().size(), 1u);
  const auto view = nlohmann::json::parse(views()[0]);
  EXPECT_NE(view["userCode"], qr.first().view.user_code);
  // This poll is the first one for the new code; before it the last token would still be the old
  // one.
  qr.cycle();
  EXPECT_NE(qr.last_poll_token(), qr.first().poll_token);
  // The phone approves the new code: its own verifier is exchanged.
  ASSERT_TRUE(qr.service().approve_qr(view["userCode"], kEmail));
  qr.cycle();
  ASSERT_TRUE(qr.ended(kGenerous));
  ASSERT_EQ(qr.host().events("auth-step").size(), 1u)
      << ::testing::PrintToString(qr.host().events("auth-error"));
  EXPECT_NE(qr.host().events("auth-step")[0].find("signed_in"), std::string::npos);
  EXPECT_TRUE(qr.account().session());
}

TEST(QrPollTest, TheCodesLifetimeRenewsItWithoutAPoll) {
  QrWorld qr;
  qr.service().script(
      "POST", kStartPath,
      answer(200, R"({"userCode":"AB12","pollToken":"p","url":"u","expiresIn":6})"));
  qr.run_task();
  // Without an interval the waits are 3 s. The first ends at 3 s and polls; the second ends at 6
  // s, where the code's lifetime is over, so it is renewed instead.
  qr.cycle();
  qr.cycle();
  const auto until = std::chrono::steady_clock::now() + kGenerous;
  while (qr.host().events("auth-qr").empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(qr.host().events("auth-qr").size(), 1u);
  EXPECT_EQ(qr.polls(), 1u) << "the second cycle renews without polling";
}

TEST(QrPollTest, ThePhonesAnswer) {
  struct Row {
    const char* name;
    bool approve;
    const char* event;
    const char* text;
  };
  const Row rows[] = {
      {"approved", true, "auth-step", R"("step":"signed_in")"},
      {"denied", false, "auth-error",
       R"({"code":"QR_DENIED","message":"Sign-in was declined on your phone.","status":0})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    QrWorld qr;
    qr.service().seed_user(ann());
    qr.run_task();
    // One poll goes by before the phone answers, so the answer is met by a task already in its
    // loop.
    qr.cycle();
    ASSERT_TRUE(row.approve ? qr.service().approve_qr(qr.first().view.user_code, kEmail)
                            : qr.service().deny_qr(qr.first().view.user_code));
    qr.cycle();
    ASSERT_TRUE(qr.ended(kGenerous));
    EXPECT_EQ(qr.host().calls().front().kind, "open_main_window");
    const auto events = qr.host().events(row.event);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].find(row.text), std::string::npos) << events[0];
    // The session is checked in both rows, since a denial must leave the account signed out.
    EXPECT_EQ(qr.account().session().has_value(), row.approve);
  }
}

TEST(QrPollTest, CancelsAreQuietAtEachPoint) {
  // The answer is the service's own, only 300 ms late, which leaves time to cancel while the
  // request is in flight.
  const auto held = [] {
    qv::local_service::ScriptedAnswer answer;
    answer.delay = 300ms;
    answer.own_answer = true;
    return answer;
  };
  for (const char* point : {"waiting", "poll under way", "exchange under way"}) {
    SCOPED_TRACE(point);
    QrWorld qr;
    base::log::Capture log;
    qr.service().seed_user(ann());
    qr.run_task();
    const std::string what = point;
    if (what == "waiting") {
      ASSERT_TRUE(qr.next_wait());
      // This point cancels by id and the other two cancel the current attempt, so both ways are
      // covered.
      ASSERT_TRUE(in_app::cancel_attempt_by_id(qr.account(), "attempt-1"));
    } else {
      const bool poll = what == "poll under way";
      // Under way when the cancel comes: a poll that answers "denied", or the exchange of an
      // approved code.
      ASSERT_TRUE(poll ? qr.service().deny_qr(qr.first().view.user_code)
                       : qr.service().approve_qr(qr.first().view.user_code, kEmail));
      qr.service().script("POST", poll ? kPollPath : "/api/app/auth/browser/exchange", held());
      const auto before = qr.service().requests().size();
      // A whole cycle would block until the held request was over, and the cancel would come too
      // late.
      qr.start_cycle();
      // The exchange follows a poll that brings the code, so it is the second new request; a held
      // poll is the first.
      ASSERT_TRUE(qr.service().wait_for_requests(before + (poll ? 1 : 2), kGenerous));
      in_app::cancel_attempt(qr.account());
    }
    ASSERT_TRUE(qr.ended(kGenerous));
    EXPECT_TRUE(qr.host().calls().empty())
        << ::testing::PrintToString(qr.host().events("auth-error"));
    // Holds for the exchange too: a code that was approved and sent must not sign in after the
    // cancel.
    EXPECT_FALSE(qr.account().session());
    EXPECT_EQ(
        log.contains(base::log::Level::info, "account::in_app",
                     "browser sign-in: cancelled while the code was exchanged; not signed in"),
        what == "exchange under way");
  }
}

TEST(QrPollTest, NobodyApprovingEndsAtTheLimitWithoutRaisingTheWindow) {
  QrWorld qr;
  base::log::Capture log;
  qr.service().script(
      "POST", kStartPath,
      answer(200,
             R"({"userCode":"AB12","pollToken":"p","url":"u","interval":30,"expiresIn":900})"));
  for (int i = 0; i < 19; ++i) {
    qr.service().script("POST", kPollPath, answer(200, R"({"status":"pending"})"));
  }
  qr.run_task();
  // Twenty waits of 30 s make 600 s. The first 19 end in a pending poll and the last one reaches
  // the attempt's limit. The code's 900 s lifetime is longer, so no renewal comes in between.
  for (int i = 0; i < 20; ++i) qr.cycle();
  ASSERT_TRUE(qr.ended(kGenerous));
  EXPECT_TRUE(log.contains(base::log::Level::info, "account::in_app",
                           "QR sign-in: nobody approved in time"));
  const auto calls = qr.host().calls();
  // A single call means the error was sent without open_main_window, which a denial or a fifth
  // failure puts first.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(
      calls[0].payload,
      R"({"code":"CODE_EXPIRED","message":"This sign-in has expired. Please try again.","status":0})");
}

}  // namespace
}  // namespace qv::account::testing
