// Apple's and Google's sign-ins against the local service on a virtual clock: the sheet's
// answers through a scripted presenter, the browser's return to the loopback listener (this test
// plays the browser), and Google's token endpoint (scripted at the service).

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/connect.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <thread>

#include "account_fixture.hpp"
#include "log_capture.hpp"
#include "qv/account/apple_sign_in.hpp"
#include "qv/account/attempts.hpp"
#include "qv/account/google_sign_in.hpp"
#include "qv/account/sign_in_links.hpp"
#include "qv/api/app_auth_pkce.hpp"
#include "qv/api/form.hpp"
#include "qv/base/log.hpp"
#include "qv/desktop_native/sign_in_sheet.h"
#include "qv/desktop_native/sign_in_sheet.hpp"
#include "virtual_clock.hpp"

namespace qv::account::testing {
namespace {

using namespace std::chrono_literals;
using qv::local_service::ScriptedAnswer;

// These are matched exactly against the recorded request path in requests() and also used to
// script answers, so a path that differs from the one the app asks for shows up as zero requests,
// not as an error.
const std::string kApplePath = "/api/app/auth/apple";
const std::string kNoncePath = "/api/app/auth/nonce";
const std::string kGooglePath = "/api/app/auth/google";

// A signed-in answer as the service gives it, for a token of its own.
ScriptedAnswer signed_in_answer() {
  // The user id "u1" stands both in the token's claims and in the user object, so the two halves
  // of the answer describe one account. kNow + kDay puts the claims' time one day past the
  // fixture's now.
  nlohmann::json body = {{"success", true},
                         {"step", "signed_in"},
                         {"token", make_token(desktop_claims("u1", kNow + kDay))},
                         {"user", {{"id", "u1"}, {"email", "u1@example.com"}}}};
  return answer(200, body.dump());
}

// One GET from "the browser" to the loopback port: the whole answer, or "" when refused.
std::string visit(std::uint16_t port, const std::string& target) {
  // Uses blocking calls on a context of its own, so nothing has to run it and the caller's thread
  // simply waits. The app's listener answers meanwhile on SocialWorld's run-time thread.
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  std::error_code error;
  // The error_code overload turns a refused connection into a value instead of an exception.
  socket.connect({asio::ip::address_v4::loopback(), port}, error);
  if (error) return "";
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  asio::write(socket, asio::buffer(request), error);
  std::string page;
  // Without a completion condition this reads until the other side closes, so end-of-file is the
  // normal end and arrives as an error that is ignored. A listener that kept the connection open
  // would hold the caller here.
  asio::read(socket, asio::dynamic_buffer(page), error);
  return page;
}

// Polls with a new socket per try, because the port is closed on another thread and may still
// accept for a moment after the flow has moved on. One refused connection is enough for true.
bool refuses(std::uint16_t port) {
  const auto until = std::chrono::steady_clock::now() + kGenerous;
  while (std::chrono::steady_clock::now() < until) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    std::error_code error;
    socket.connect({asio::ip::address_v4::loopback(), port}, error);
    if (error) return true;
    std::this_thread::sleep_for(5ms);
  }
  // Reached when the port still accepted connections up to the deadline.
  return false;
}

// Gives the first match. An absent key and an empty value both come back as "", so tests that care
// about the difference check keys() as well.
std::string pair_value(const api::form::Pairs& pairs, std::string_view key) {
  for (const auto& [k, v] : pairs) {
    if (k == key) return v;
  }
  return "";
}

// Keeps order and duplicates, so comparing the result with a list also pins the order of the
// parameters and the absence of extra ones.
std::vector<std::string> keys(const api::form::Pairs& pairs) {
  std::vector<std::string> out;
  for (const auto& pair : pairs) out.push_back(pair.first);
  return out;
}

// An account on a virtual clock, a run time on a thread of its own, the GLib main loop the
// sheet runs on and a presenter that keeps each sheet for the test (or ends it by `present`).
class SocialWorld {
 public:
  // The thread bodies start while members are still being initialised, so the presenter, which
  // uses the mutex and the sheet list, is set in the body once they exist. The wait before it
  // makes sure the main loop really runs: a quit that came before the run would be lost, and the
  // destructor would then wait for glib_ without end.
  SocialWorld()
      : world_(AccountWorld::on_clock(clock)),
        runner_([this] { io_.run(); }),
        loop_(g_main_loop_new(nullptr, FALSE)),
        glib_([this] { g_main_loop_run(loop_); }) {
    while (!g_main_loop_is_running(loop_)) std::this_thread::sleep_for(1ms);
    (void)desktop_native::set_sign_in_sheet_presenter([this](desktop_native::SignInSheet sheet) {
      // The callback is copied under the lock and called after the lock is released, so it may
      // itself call sheets() or finish the sheet without a deadlock. Tests set `present` before
      // they start a flow, because their write takes no lock.
      std::function<void(const desktop_native::SignInSheet&)> present;
      {
        std::lock_guard lock(mutex_);
        // Kept before the callback runs, so a sheet that `present` ends at once can still be
        // fetched with sheets().
        sheets_.push_back(sheet);
        present = this->present;
      }
      if (present) present(sheet);
    });
  }
  // The order matters. Flows hold the host and the account unowned, so they are cancelled and
  // awaited while the run time still turns; then each thread is told to stop and joined. The
  // registered presenter captures this object, so it is taken out before the members go.
  ~SocialWorld() {
    in_app::cancel_attempt(account());
    // Only start_apple_task() fills task_, and waiting on a future without a state is undefined.
    if (task_.valid()) task_.wait_for(kGenerous);
    for (auto& pending : pending_) pending.wait_for(kGenerous);
    // Dropping the work guard lets run() return once it is idle, and stop() makes it return even
    // if something is still waiting. Without them the join below would not end.
    work_.reset();
    io_.stop();
    runner_.join();
    g_main_loop_quit(loop_);
    glib_.join();
    // Released after the join, since the thread uses the loop until g_main_loop_run returns.
    g_main_loop_unref(loop_);
    (void)desktop_native::set_sign_in_sheet_presenter({});
  }

  AccountWorld& world() { return world_; }
  qv::local_service::LocalService& service() { return world_.service(); }
  Account& account() { return world_.account(); }
  RecordingHost& host() { return world_.host; }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // The operation runs on io_, that is on runner_'s thread, while the test goes on. An exception
  // it throws is stored and comes out of get().
  template <class T>
  std::future<T> spawn(asio::awaitable<T> op) {
    return asio::co_spawn(io_, std::move(op), asio::use_future);
  }
  // Blocks the calling thread until the operation ends, so it must not be called from runner_'s
  // thread, which has to do the work.
  template <class T>
  T run(asio::awaitable<T> op) {
    auto done = spawn(std::move(op));
    EXPECT_EQ(done.wait_for(kGenerous), std::future_status::ready);
    return done.get();
  }

  // Returns a future rather than the result, so the test can play the user while the flow is
  // suspended. The flow borrows the host and the account, so wait for it before the world ends.
  std::future<in_app::CommandResult> start_apple() {
    return spawn(in_app::auth_apple(unowned<Host>(host()), unowned(account()), executor(), "en"));
  }
  std::future<in_app::CommandResult> start_google() {
    return spawn(in_app::auth_google(unowned<Host>(host()), unowned(account()), executor()));
  }

  // Sheets presented so far, once there are `count`.
  std::vector<desktop_native::SignInSheet> sheets(std::size_t count = 0) {
    // The deadlines of these polls are in real time, because the virtual clock moves only when a
    // test moves it.
    const auto until = std::chrono::steady_clock::now() + kGenerous;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(mutex_);
        // With the default count of 0 this holds at once and gives a snapshot, which is how a test
        // checks that no sheet was shown.
        if (sheets_.size() >= count) return sheets_;
      }
      std::this_thread::sleep_for(2ms);
    }
    ADD_FAILURE() << "no sheet " << count;
    // Callers index the result with at(), so after a timeout they get an exception and do not read
    // past the end.
    return {};
  }

  // The address the flow opened in the browser, once it did.
  std::string opened_link() {
    const auto until = std::chrono::steady_clock::now() + kGenerous;
    while (std::chrono::steady_clock::now() < until) {
      // Takes the first open_link among the host's recorded calls, so a later one in the same
      // world would not be seen.
      for (const auto& call : host().calls()) {
        if (call.kind == "open_link") return call.name;
      }
      std::this_thread::sleep_for(2ms);
    }
    ADD_FAILURE() << "nothing opened";
    return "";
  }
  api::form::Pairs opened_query() {
    const std::string link = opened_link();
    // Without a '?' in the link, npos + 1 wraps to 0 and the whole text is decoded; for the "" of
    // a timed-out opened_link() that gives substr(0) of an empty string, not an exception.
    return api::form::decode_pairs(link.substr(link.find('?') + 1));
  }

  // The Apple task on a listener of its own, for a pending Apple sign-in of `pkce`.
  std::uint16_t start_apple_task(const api::app_auth::Pkce& pkce, const std::string& state) {
    // Puts together by hand what the browser route needs (a listener, an attempt and the pending
    // sign-in), so tests choose the PKCE pair and the state and need no sheet first.
    auto listener = in_app::bind_loopback_listener(executor());
    EXPECT_TRUE(listener);
    in_app::Attempt attempt = in_app::begin_attempt(account(), std::nullopt);
    // Stored before the task is spawned, so the task finds the sign-in pending from its first
    // step. The writer is taken here because the attempt is moved away below.
    account().with_apple([&](std::optional<AppleBrowserSignIn>& apple) {
      apple = AppleBrowserSignIn{pkce, clock.now(), attempt.writer};
    });
    // Read before the listener is moved into the task.
    const std::uint16_t port = listener->port;
    // A world holds one such task: a second start would replace the future that the destructor
    // waits for.
    task_ = spawn(in_app::apple_browser_task(unowned<Host>(host()), unowned(account()),
                                             std::move(*listener), state, pkce.verifier(),
                                             std::move(attempt)));
    return port;
  }
  bool task_ended() { return task_.wait_for(kGenerous) == std::future_status::ready; }

  // Lets the pending wait's deadline pass.
  void expire_wait() {
    // The task starts on another thread, so its deadline may not be registered yet and has to be
    // polled for.
    const auto until = std::chrono::steady_clock::now() + kGenerous;
    while (std::chrono::steady_clock::now() < until) {
      // A deadline at or before the current virtual time needs no advance and is passed over. For
      // a wait of 600 s set at the current time T, the deadline is T + 600 s and the clock moves
      // by exactly 600 s.
      if (auto due = clock.next_deadline(); due && *due > clock.now()) {
        clock.advance(*due - clock.now());
        return;
      }
      std::this_thread::sleep_for(2ms);
    }
    ADD_FAILURE() << "nothing waits";
  }

  // Filters by path alone, whatever the method, and keeps the order in which the service lists its
  // requests.
  std::vector<qv::local_service::RecordedRequest> requests(const std::string& path) {
    std::vector<qv::local_service::RecordedRequest> out;
    for (auto& request : service().requests()) {
      if (request.path == path) out.push_back(request);
    }
    return out;
  }
  bool window_raised() {
    for (const auto& call : host().calls()) {
      if (call.kind == "open_main_window") return true;
    }
    return false;
  }
  void keep(std::future<in_app::CommandResult> pending) { pending_.push_back(std::move(pending)); }

  // Declared ahead of world_, which is built from it: members are initialised in declaration
  // order, whatever the initialiser list says.
  base::VirtualClock clock;
  // Run for each sheet on the main loop, after it was kept.
  std::function<void(const desktop_native::SignInSheet&)> present;

 private:
  AccountWorld world_;
  asio::io_context io_;
  // Must exist before runner_ starts, otherwise run() could find nothing to do and return before
  // the first spawn.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread runner_;
  GMainLoop* loop_;
  std::thread glib_;
  // Guards sheets_, which the main loop's thread appends to while the test's thread reads it.
  std::mutex mutex_;
  std::vector<desktop_native::SignInSheet> sheets_;
  // Has no state until start_apple_task() runs.
  std::future<void> task_;
  std::vector<std::future<in_app::CommandResult>> pending_;
};

// Apple's identity token for `email`, bound to the sheet's nonce digest.
std::string identity_token(const desktop_native::SignInSheet& sheet,
                           const std::string& email = kEmail) {
  // The claim holds the digest that the sheet was given, while the sign-in body carries the nonce
  // itself. The token can therefore be built only once a sheet exists.
  return make_token({{"iss", "https://appleid.apple.com"},
                     {"sub", "apple-1"},
                     {"email", email},
                     {"nonce", sheet.nonce_digest()}});
}

// ---- Apple: the sheet ----

TEST(AppleSheetTest, TheSheetsAnswers) {
  // `present` plays the user, `text` is a part of the payload expected under `event`, and
  // `apple_requests` tells whether the flow got as far as the service or ended before it.
  struct Row {
    const char* name;
    std::function<void(const desktop_native::SignInSheet&)> present;
    std::optional<ScriptedAnswer> nonce_answer;
    const char* event;
    const char* text;
    std::size_t apple_requests;
  };
  // Returns a presenter that builds its token when the sheet is shown, because the nonce digest is
  // not known earlier. `extra` is captured by value since the presenter runs after this call has
  // returned.
  const auto credential = [](nlohmann::json extra) {
    return [extra](const desktop_native::SignInSheet& sheet) {
      nlohmann::json fields = extra;
      fields["identityToken"] = identity_token(sheet);
      sheet.finish(0, fields);
    };
  };
  const Row rows[] = {
      {"a credential with a name",
       credential({{"fullName", " Ann Lee\n"}, {"email", kEmail}}),
       {},
       "auth-step",
       R"("step":"signed_in")",
       1},
      {"a credential without a name",
       credential(nlohmann::json::object()),
       {},
       "auth-step",
       R"("step":"signed_in")",
       1},
      {"the user dismissed the sheet",
       [](const desktop_native::SignInSheet& s) {
         // Status 1 is taken as the user's own choice, so it ends in a step and not in an error.
         s.finish(1, {{"code", 1001}, {"message", "Canceled"}});
       },
       {},
       "auth-step",
       R"({"step":"cancelled"})",
       0},
      {"the sheet failed",
       [](const desktop_native::SignInSheet& s) {
         // The expected text is the whole payload, so it also pins that the sheet's own "bad" does
         // not reach the user. The status is 0 because no HTTP answer was involved.
         s.finish(3, {{"code", 1002}, {"message", "bad"}});
       },
       {},
       "auth-error",
       R"({"code":"APPLE_TOKEN_INVALID","message":"Apple sign-in didn't work. Please try again.","status":0})",
       0},
      {"a credential without an identity token",
       [](const desktop_native::SignInSheet& s) {
         // Status 0 alone is not success: without an identityToken the flow fails before it asks
         // the service.
         s.finish(0, {{"fullName", "Ann"}});
       },
       {},
       "auth-error",
       R"("code":"APPLE_TOKEN_INVALID")",
       0},
      {"the service refuses the token",
       [](const desktop_native::SignInSheet& s) {
         // This nonce does not come from the sheet. The one request and the status 401 show that
         // the refusal is the service's, where a failure in the sheet has status 0.
         s.finish(0, {{"identityToken",
                       make_token({{"email", kEmail}, {"nonce", std::string(64, '0')}})}});
       },
       {},
       "auth-error",
       R"("code":"APPLE_TOKEN_INVALID","message":"Apple sign-in didn't work. Please try again.","status":401)",
       1},
      {"the nonce is refused with success false", credential(nlohmann::json::object()),
       answer(200, R"({"success":false,"error":{"code":"RATE_LIMITED","message":"Slow down."}})"),
       "auth-error", R"("code":"RATE_LIMITED")", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new world per row lets the counts of events and requests start from zero.
    SocialWorld social;
    social.service().seed_user(ann());
    social.present = row.present;
    // Scripted before the flow starts, because the nonce is fetched before the sheet opens. The
    // answer is HTTP 200 with success false, so the flow has to judge the body and not the status
    // code.
    if (row.nonce_answer) social.service().script("POST", kNoncePath, *row.nonce_answer);
    auto answered = social.start_apple();
    ASSERT_EQ(answered.wait_for(kGenerous), std::future_status::ready);
    auto result = answered.get();
    ASSERT_TRUE(result) << result.error().text();
    // The result names the route taken, not its outcome: it is "native" for failures and cancels
    // too, and the outcome arrives as a host event.
    EXPECT_EQ(*result, "native");
    const auto events = social.host().events(row.event);
    ASSERT_EQ(events.size(), 1u) << ::testing::PrintToString(social.host().calls());
    EXPECT_NE(events[0].find(row.text), std::string::npos) << events[0];
    EXPECT_EQ(social.requests(kApplePath).size(), row.apple_requests);
    // A session is expected exactly in the rows whose text contains "signed_in", which saves a
    // column in the table.
    EXPECT_EQ(social.account().session().has_value(),
              std::string(row.text).find("signed_in") != std::string::npos);
    if (row.nonce_answer) {
      EXPECT_TRUE(social.sheets().empty()) << "no sheet without a nonce";
    }
  }
}

TEST(AppleSheetTest, TheSignInBodyCarriesTheNonceAndATrimmedNameOnly) {
  // "  Ann Lee \n" is sent as "Ann Lee", while "   " has nothing left after trimming, so the field
  // is left out instead of being sent empty.
  for (const auto& [name, sent] :
       {std::pair<std::string, std::optional<std::string>>{"  Ann Lee \n", "Ann Lee"},
        {"   ", std::nullopt}}) {
    SocialWorld social;
    social.service().seed_user(ann());
    social.present = [name](const desktop_native::SignInSheet& sheet) {
      // The sheet also hands over an email, which gives the check that the body has no email
      // something to catch.
      sheet.finish(
          0, {{"identityToken", identity_token(sheet)}, {"fullName", name}, {"email", kEmail}});
    };
    ASSERT_TRUE(social.run(in_app::auth_apple(unowned<Host>(social.host()),
                                              unowned(social.account()), social.executor(), "en")));
    const auto nonce_answer = social.requests(kNoncePath);
    ASSERT_EQ(nonce_answer.size(), 1u);
    EXPECT_EQ(nonce_answer[0].body, "{}");
    const auto sent_bodies = social.requests(kApplePath);
    ASSERT_EQ(sent_bodies.size(), 1u);
    const auto body = nlohmann::json::parse(sent_bodies[0].body);
    EXPECT_EQ(body["platform"], "macos");
    EXPECT_TRUE(body["deviceInfo"].is_object());
    EXPECT_FALSE(body.contains("email"));
    EXPECT_EQ(body.contains("fullName"), sent.has_value());
    if (sent) {
      EXPECT_EQ(body["fullName"], *sent);
    }
    // 32 characters show that the nonce itself is sent, not the 64-digit digest that the sheet
    // received.
    EXPECT_EQ(body["nonce"].get<std::string>().size(), 32u);
    // There is no session yet at this point, so no bearer token may be attached.
    EXPECT_FALSE(sent_bodies[0].headers.contains("authorization"));
  }
}

TEST(AppleSheetTest, ANewerAttemptWhileTheSheetIsOpenDropsItsAnswer) {
  // Two quick clicks: the second replaces the first's sheet; a QR sign-in: the sheet answers
  // after it and is dropped.
  for (const bool second_click : {true, false}) {
    SCOPED_TRACE(second_click ? "two clicks" : "a QR sign-in");
    SocialWorld social;
    base::log::Capture log;
    social.service().seed_user(ann());
    auto first = social.start_apple();
    // Waiting for the first sheet puts the flow at the point under test; a second attempt started
    // earlier could overtake it before any sheet was open.
    const auto first_sheet = social.sheets(1).at(0);
    if (second_click) {
      auto second = social.start_apple();
      // The first sheet is never answered in this branch, so it is the second click that ends the
      // first flow.
      ASSERT_EQ(first.wait_for(kGenerous), std::future_status::ready);
      EXPECT_EQ(*first.get(), "native");
      const auto second_sheet = social.sheets(2).at(1);
      // The token is bound to the second sheet, since each sheet has a digest of its own.
      second_sheet.finish(0, {{"identityToken", identity_token(second_sheet)}});
      ASSERT_EQ(second.wait_for(kGenerous), std::future_status::ready);
      // Exactly one step for two flows: the replaced one announces nothing.
      EXPECT_EQ(social.host().events("auth-step").size(), 1u);
      EXPECT_TRUE(social.account().session());
    } else {
      (void)in_app::begin_attempt(social.account(), "attempt-1");
      // The token matches its own sheet, so the newer attempt is the one reason left for dropping
      // it.
      first_sheet.finish(0, {{"identityToken", identity_token(first_sheet)}});
      ASSERT_EQ(first.wait_for(kGenerous), std::future_status::ready);
      // No call of any kind, so the dropped answer neither shows a step nor raises the window.
      EXPECT_TRUE(social.host().calls().empty());
      EXPECT_TRUE(social.requests(kApplePath).empty());
    }
    EXPECT_TRUE(log.contains(base::log::Level::info, "account::in_app",
                             "Apple sign-in: replaced while Apple's sheet was open; its answer is "
                             "dropped"));
    EXPECT_TRUE(social.host().events("auth-error").empty());
  }
}

// The empty presenter replaces the world's own after construction, so the flow meets the "no
// sheet" answer (-4) and has to fall back to the browser.
TEST(AppleSheetTest, TheSystemsPresenterHasNoSheetSoTheBrowserOpens) {
  SocialWorld social;
  base::log::Capture log;
  (void)desktop_native::set_sign_in_sheet_presenter({});
  auto result = social.run(in_app::auth_apple(unowned<Host>(social.host()),
                                              unowned(social.account()), social.executor(), "de"));
  ASSERT_TRUE(result) << result.error().text();
  // The command returns once the browser is open. The wait for its return goes on in the
  // background, which is why the test later polls for the event.
  EXPECT_EQ(*result, "browser");
  EXPECT_TRUE(log.contains(base::log::Level::info, "account::in_app",
                           "Apple sign-in: Apple's sheet is not available here (-4: no Sign in "
                           "with Apple sheet on this system); the browser instead"));
  const std::string link = social.opened_link();
  EXPECT_TRUE(link.starts_with(social.service().base_url() + "/api/auth/oauth/apple?")) << link;
  const auto query = social.opened_query();
  EXPECT_EQ(keys(query), (std::vector<std::string>{"source", "challenge", "lang", "loopbackPort",
                                                   "loopbackState"}));
  EXPECT_EQ(pair_value(query, "source"), "app");
  EXPECT_EQ(pair_value(query, "lang"), "de");
  // A SHA-256 digest has 32 bytes, or 256 bits; in unpadded base64url at 6 bits a character that
  // makes 43 characters.
  EXPECT_EQ(pair_value(query, "challenge").size(), 43u);
  EXPECT_EQ(pair_value(query, "loopbackState").size(), 32u);
  // The pending sign-in has to outlive the command, because the code that comes back is exchanged
  // with its verifier.
  EXPECT_TRUE(social.account().with_apple([](auto& apple) { return apple.has_value(); }));

  // The browser comes back with a code the website issued for the page's challenge.
  const auto port = static_cast<std::uint16_t>(std::stoi(pair_value(query, "loopbackPort")));
  social.service().seed_user(ann());
  const std::string code =
      social.service().issue_browser_code(pair_value(query, "challenge"), kEmail);
  // The state from the link goes back unchanged, as the website's redirect would return it.
  const std::string page =
      visit(port, "/apple?code=" + code + "&state=" + pair_value(query, "loopbackState"));
  EXPECT_NE(page.find("Return to Quorvel"), std::string::npos) << page;
  const auto until = std::chrono::steady_clock::now() + kGenerous;
  // The page may be served before the exchange has finished, so having it does not mean that the
  // user is signed in.
  while (social.host().events("auth-step").empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(social.host().events("auth-step").size(), 1u);
  EXPECT_TRUE(social.account().session());
  // The token was also handed to the fixture's store, not just held in memory.
  EXPECT_FALSE(social.world().kept_token().empty());
}

TEST(AppleSheetTest, NativeCallbackReportsExactlyOnce) {
  // The presenter ends one request twice and a replaced one late: one callback each.
  SocialWorld social;
  // Atomic because the callback need not run on the test's thread, which polls the value below.
  std::atomic<int> calls{0};
  std::string last;
  social.present = [&](const desktop_native::SignInSheet& sheet) {
    // The first finish decides and the second must have no effect, even though its status 0 would
    // otherwise mean success.
    sheet.finish(1, {{"code", 1001}, {"message", "Canceled"}});
    sheet.finish(0, {{"identityToken", "late"}});
  };
  // The callback is a plain C function pointer and cannot capture, so its state travels through
  // the context pointer and has to live until the callback has run.
  struct Seen {
    std::atomic<int>* calls;
    std::string* last;
  } seen{&calls, &last};
  // A null first argument counts as empty text, as the sheet's digest below shows.
  qv_apple_signin(nullptr, &seen, [](void* ctx, std::int32_t status, const char* json) {
    auto* s = static_cast<Seen*>(ctx);
    *s->last = std::to_string(status) + " " + json;
    // Counted after the text is written, so a test that sees the count rise can read `last` in
    // full.
    ++*s->calls;
  });
  const auto sheet = social.sheets(1).at(0);
  // SHA-256 of the empty text.
  EXPECT_EQ(sheet.nonce_digest(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const auto until = std::chrono::steady_clock::now() + kGenerous;
  while (calls == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  // Leaves time for a second callback to arrive; without the pause the count of 1 would be checked
  // before a duplicate had a chance.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(last, R"(1 {"code":1001,"message":"Canceled"})");
}

// ---- Apple: the browser's return ----

TEST(AppleRedirectErrorTest, AppleErrorTexts) {
  // The unknown "abc" and "invalid_grant" both end in the general APPLE_TOKEN_INVALID, while the
  // named causes get a code and a message of their own.
  const struct {
    const char* text;
    const char* code;
    const char* message;
  } rows[] = {
      {"apple_email_required", "APPLE_EMAIL_REQUIRED", "Apple didn't share your email address."},
      {"apple_account_link_required", "ACCOUNT_LINK_REQUIRED",
       "This address belongs to an account that can't be linked this way."},
      {"abc", "APPLE_TOKEN_INVALID", "Apple sign-in didn't work. Please try again."},
      {"email_blocked_domain", "EMAIL_POLICY", "This email address can't be used."},
      {"invalid_grant", "APPLE_TOKEN_INVALID", "Apple sign-in didn't work. Please try again."},
  };
  for (const auto& row : rows) {
    const AppError error = in_app::apple_redirect_error(row.text);
    EXPECT_EQ(error, AppError::website(row.code, row.message)) << row.text;
  }
}

TEST(AppleBrowserTaskTest, EndsOfTheTask) {
  // `target` is a function because the code and the state exist only once the row's world does.
  // `raised` is apart from `event` so that a silent end can be told from one the user sees.
  struct Row {
    const char* name;
    // The target the browser asks for, given the code the website issued and the state.
    std::function<std::string(const std::string& code, const std::string& state)> target;
    std::optional<ScriptedAnswer> exchange;
    bool raised;
    const char* event;  // "" for none
    const char* text;
    bool signed_in;
  };
  const Row rows[] = {
      {"a good code",
       [](auto& code, auto& state) { return "/apple?code=" + code + "&state=" + state; },
       {},
       true,
       "auth-step",
       R"("step":"signed_in")",
       true},
      {"the user cancelled on Apple's page",
       [](auto&, auto& state) { return "/apple?error=user_cancelled_authorize&state=" + state; },
       {},
       true,
       "auth-step",
       R"({"step":"cancelled"})",
       false},
      {"Apple did not share the address",
       [](auto&, auto& state) { return "/apple?error=apple_email_required&state=" + state; },
       {},
       true,
       "auth-error",
       R"("code":"APPLE_EMAIL_REQUIRED")",
       false},
      {"the website says the code was used",
       [](auto& code, auto& state) { return "/apple?code=" + code + "&state=" + state; },
       answer(400, R"({"success":false,"error":{"code":"CODE_USED","message":"Used."}})"), false,
       "", "", false},
      {"the website refuses the code",
       [](auto& code, auto& state) { return "/apple?code=" + code + "&state=" + state; },
       answer(400, R"({"success":false,"error":{"code":"INVALID_CODE","message":"No."}})"), true,
       "auth-error", R"("code":"INVALID_CODE")", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SocialWorld social;
    social.service().seed_user(ann());
    api::app_auth::Pkce pkce;
    const std::string state = api::app_auth::random_token(24);
    // The code is issued for this pair's challenge, so the verifier passed to the task is the one
    // that fits it. Rows that report an error simply do not send the code.
    const std::string code = social.service().issue_browser_code(pkce.challenge(), kEmail);
    if (row.exchange) social.service().script("POST", kExchangePath, *row.exchange);
    const auto port = social.start_apple_task(pkce, state);
    (void)visit(port, row.target(code, state));
    // The browser's visit can return while the exchange is still running, so the checks wait for
    // the task itself.
    ASSERT_TRUE(social.task_ended());
    EXPECT_EQ(social.window_raised(), row.raised);
    if (*row.event != '\0') {
      const auto events = social.host().events(row.event);
      ASSERT_EQ(events.size(), 1u) << ::testing::PrintToString(social.host().calls());
      EXPECT_NE(events[0].find(row.text), std::string::npos) << events[0];
    } else {
      // The used code is the quiet row: no error and no raised window, as the same code may
      // already have signed the user in by the link.
      EXPECT_TRUE(social.host().calls().empty());
    }
    EXPECT_EQ(social.account().session().has_value(), row.signed_in);
    const auto exchanges = social.requests(kExchangePath);
    // Decides from the row's own target whether an exchange is due: the cancelled and error
    // returns carry no "code=", so they must reach the service zero times.
    const bool sent_code = row.target(code, state).find("code=") != std::string::npos;
    ASSERT_EQ(exchanges.size(), sent_code ? 1u : 0u);
    if (sent_code) {
      const auto body = nlohmann::json::parse(exchanges[0].body);
      EXPECT_EQ(body["code"], code);
      // The exchange carries the verifier; the website has seen only the challenge derived from
      // it.
      EXPECT_EQ(body["verifier"], pkce.verifier());
      EXPECT_EQ(body["platform"], "macos");
      EXPECT_TRUE(body["deviceInfo"].is_object());
      // A code the website refused is released for the other route; a used one stays.
      EXPECT_EQ(social.account().is_code_used(code), row.signed_in);
    }
  }
}

TEST(AppleBrowserTaskTest, NobodyComesBackInTime) {
  SocialWorld social;
  base::log::Capture log;
  api::app_auth::Pkce pkce;
  (void)social.start_apple_task(pkce, "state");
  // Nobody visits the port here, so the passing of the virtual deadline is what ends the task.
  social.expire_wait();
  ASSERT_TRUE(social.task_ended());
  EXPECT_FALSE(social.window_raised());
  ASSERT_EQ(social.host().events("auth-error").size(), 1u);
  // Status 0 marks an error of the app's own, with no HTTP answer behind it.
  EXPECT_EQ(
      social.host().events("auth-error")[0],
      R"({"code":"CODE_EXPIRED","message":"This sign-in has expired. Please try again.","status":0})");
  EXPECT_TRUE(
      log.contains(base::log::Level::info, "commands", "Apple sign-in: nobody came back in time"));
}

TEST(AppleBrowserTaskTest, ANewerSignInEndsTheTaskAndClosesThePort) {
  SocialWorld social;
  api::app_auth::Pkce pkce;
  const auto port = social.start_apple_task(pkce, "state");
  (void)in_app::begin_attempt(social.account(), "attempt-1");
  // The task ends with no visit and no move of the clock, so the newer attempt alone must have
  // woken it.
  ASSERT_TRUE(social.task_ended());
  EXPECT_TRUE(refuses(port));
  // The replaced task reports nothing, so it cannot disturb the sign-in that took its place.
  EXPECT_TRUE(social.host().calls().empty());
}

TEST(AppleBrowserTaskTest, TheSameCodeByLinkAndByLoopbackIsExchangedOnce) {
  SocialWorld social;
  social.service().seed_user(ann());
  api::app_auth::Pkce pkce;
  const std::string code = social.service().issue_browser_code(pkce.challenge(), kEmail);
  // The task is already listening while the link is handled, so both routes are open for the same
  // code.
  const auto port = social.start_apple_task(pkce, "state");
  // The link comes first and signs in; the loopback's claim then fails quietly.
  auto linked =
      social.run(in_app::code_link_step(social.account(), "vpnapp://auth/app?code=" + code));
  ASSERT_TRUE(linked) << linked.error().text();
  (void)visit(port, "/apple?code=" + code + "&state=state");
  ASSERT_TRUE(social.task_ended());
  // The link step gives its result to the caller and announces nothing, so a call here could only
  // come from the loopback task.
  EXPECT_TRUE(social.host().calls().empty());
  EXPECT_EQ(social.requests(kExchangePath).size(), 1u);
}

TEST(AppleBrowserTaskTest, ACancelWhileTheExchangeRunsAdoptsNothingAndFinishesTheAttempt) {
  SocialWorld social;
  base::log::Capture log;
  social.service().seed_user(ann());
  ScriptedAnswer held;
  // Keeps the exchange in flight for 300 ms of the service's delay, which leaves room for the
  // cancel between the request and its answer.
  held.delay = 300ms;
  held.own_answer = true;
  social.service().script("POST", kExchangePath, held);
  api::app_auth::Pkce pkce;
  const std::string code = social.service().issue_browser_code(pkce.challenge(), kEmail);
  const auto port = social.start_apple_task(pkce, "state");
  // The visit blocks until the page has arrived, so it needs its own thread while the test
  // cancels.
  std::thread browser([&] { (void)visit(port, "/apple?code=" + code + "&state=state"); });
  // The exchange is the first request this world makes, so one request means that it has reached
  // the service. Cancelling earlier would test the wait for the browser instead.
  ASSERT_TRUE(social.service().wait_for_requests(1, kGenerous));
  in_app::cancel_attempt(social.account());
  ASSERT_TRUE(social.task_ended());
  browser.join();
  EXPECT_TRUE(
      log.contains(base::log::Level::info, "account::in_app",
                   "browser sign-in: cancelled while the code was exchanged; not signed in"));
  EXPECT_TRUE(social.host().calls().empty());
  // The code was good and the service seeded, so the missing session comes from the cancel.
  EXPECT_FALSE(social.account().session());
  // A later link for the attempt is taken as used.
  auto linked = social.run(in_app::code_link_step(social.account(), "vpnapp://auth/app?code=x"));
  ASSERT_FALSE(linked);
  // "x" was never issued or exchanged, so CODE_USED comes from the finished attempt and not from a
  // record of this code.
  EXPECT_EQ(linked.error(), AppError::website("CODE_USED", "This sign-in link was already used."));
}

// ---- Google ----

constexpr const char* kGoogleConfigPath = "/api/app/auth/config";

// The authorization and the page stay empty when the flow ends before it opens a browser.
struct GoogleRun {
  in_app::CommandResult result;
  api::form::Pairs authorization;
  std::string page;
};

// Runs auth_google; `browser` gets the port and the authorization's pairs and plays the browser
// (none: the flow ends before it opens one).
GoogleRun run_google(
    SocialWorld& social,
    const std::function<std::string(std::uint16_t, const api::form::Pairs&)>& browser) {
  auto answered = social.start_google();
  GoogleRun out;
  // Without a browser the link must not be waited for, since opened_link() would record a failure
  // after its timeout.
  if (browser) {
    out.authorization = social.opened_query();
    const std::string redirect = pair_value(out.authorization, "redirect_uri");
    const auto port =
        static_cast<std::uint16_t>(std::stoi(redirect.substr(redirect.rfind(':') + 1)));
    // Runs on the test's thread while the flow waits on the run time's, so it may block, cancel
    // the attempt or advance the clock.
    out.page = browser(port, out.authorization);
  }
  EXPECT_EQ(answered.wait_for(kGenerous), std::future_status::ready);
  out.result = answered.get();
  return out;
}

std::string come_back_with(std::uint16_t port, const api::form::Pairs& pairs,
                           const std::string& rest) {
  // `rest` begins with '&' because the state always comes first. Google's return goes to "/",
  // where Apple's goes to "/apple".
  return visit(port, "/?state=" + pair_value(pairs, "state") + rest);
}

TEST(GoogleSignInTest, SignsInWithTheTokenEndpointsIdToken) {
  for (const bool secret : {false, true}) {
    SCOPED_TRACE(secret ? "with a client secret" : "without a client secret");
    SocialWorld social;
    // The unscripted settings include a client secret, so only the case without one needs an
    // answer of its own.
    if (!secret) {
      social.service().script("GET", kGoogleConfigPath,
                              answer(200, R"({"googleDesktop":{"clientId":"cid"}})"));
    }
    // "idt" is not a well-formed token, so a successful sign-in shows that the app passes it on to
    // the service without reading it.
    social.service().script("POST", "/token",
                            answer(200, R"({"id_token":"idt","access_token":"a"})"));
    social.service().script("POST", kGooglePath, signed_in_answer());
    const auto run = run_google(social, [](std::uint16_t port, const api::form::Pairs& pairs) {
      // The return also carries a scope, as an extra parameter that must not disturb the flow.
      return come_back_with(port, pairs, "&code=g-code&scope=email");
    });
    ASSERT_TRUE(run.result) << run.result.error().text();
    EXPECT_EQ((*run.result)["step"], "signed_in");
    EXPECT_TRUE(social.account().session());
    EXPECT_EQ(social.host().events("account-changed").size(), 1u);
    EXPECT_EQ(social.host().calls().back().kind, "open_main_window") << "raised at the end";

    EXPECT_EQ(keys(run.authorization),
              (std::vector<std::string>{"client_id", "redirect_uri", "response_type", "scope",
                                        "code_challenge", "code_challenge_method", "state", "nonce",
                                        "prompt"}));
    EXPECT_EQ(pair_value(run.authorization, "scope"), "openid email profile");
    EXPECT_EQ(pair_value(run.authorization, "prompt"), "select_account");
    const auto token_requests = social.requests("/token");
    ASSERT_EQ(token_requests.size(), 1u);
    EXPECT_EQ(token_requests[0].headers.at("content-type"), "application/x-www-form-urlencoded");
    const auto sent = api::form::decode_pairs(token_requests[0].body);
    std::vector<std::string> expected_keys{"grant_type", "code", "code_verifier", "redirect_uri",
                                           "client_id"};
    // The secret goes last and is left out entirely when the settings have none.
    if (secret) expected_keys.push_back("client_secret");
    EXPECT_EQ(keys(sent), expected_keys);
    EXPECT_EQ(pair_value(sent, "code"), "g-code");
    // OAuth requires the token request to repeat the redirect address of the authorization, port
    // included.
    EXPECT_EQ(pair_value(sent, "redirect_uri"), pair_value(run.authorization, "redirect_uri"));
    EXPECT_TRUE(pair_value(sent, "redirect_uri").starts_with("http://127.0.0.1:"));
    // Recomputes the challenge from the verifier that was sent, which proves that both belong to
    // one PKCE pair without looking inside the app.
    EXPECT_EQ(api::app_auth::Pkce::from_verifier(pair_value(sent, "code_verifier")).challenge(),
              pair_value(run.authorization, "code_challenge"));
    const auto google = social.requests(kGooglePath);
    ASSERT_EQ(google.size(), 1u);
    const auto body = nlohmann::json::parse(google[0].body);
    EXPECT_EQ(body["idToken"], "idt");
    EXPECT_EQ(body["platform"], "macos");
    EXPECT_TRUE(body["deviceInfo"].is_object());
  }
}

TEST(GoogleSignInTest, FailuresAndCancels) {
  // Longer than 300 characters, so the cut to 200 in the log falls inside the run of 'x'.
  const std::string long_body =
      R"({"error":"invalid_grant","error_description":")" + std::string(300, 'x') + R"("})";
  struct Row {
    const char* name;
    std::function<void(SocialWorld&)> script;
    // Plays the browser; none: the flow ends before it opens one.
    std::function<std::string(SocialWorld&, std::uint16_t, const api::form::Pairs&)> browser;
    const char* answer;  // the step's or the error's JSON, in part
    const char* log;     // a warning line, "" for none
  };
  // Makes a browser that returns with the right state and the given parameters. The pointer may be
  // captured because the rows pass string literals.
  const auto back = [](const char* rest) {
    return [rest](SocialWorld&, std::uint16_t port, const api::form::Pairs& pairs) {
      return come_back_with(port, pairs, rest);
    };
  };
  const Row rows[] = {
      {"no Google client in the settings",
       [](SocialWorld& s) {
         s.service().script("GET", kGoogleConfigPath, answer(200, R"({"googleDesktop":null})"));
       },
       nullptr, R"("code":"GOOGLE_UNAVAILABLE")",
       "Google sign-in refused: GOOGLE_UNAVAILABLE (Google sign-in is not available right now.)"},
      {"the settings cannot be fetched",
       [](SocialWorld& s) { s.service().script("GET", kGoogleConfigPath, answer(503, "{}")); },
       nullptr, R"("code":"GOOGLE_UNAVAILABLE")", "the sign-in settings: "},
      {"the token endpoint refuses with a long body",
       [&](SocialWorld& s) { s.service().script("POST", "/token", answer(400, long_body)); },
       back("&code=c"), R"({"code":"GOOGLE_FAILED","message":"Google sign-in failed.","status":0})",
       ""},
      {"the token endpoint sends no ID token",
       [](SocialWorld& s) {
         s.service().script("POST", "/token", answer(200, R"({"access_token":"a"})"));
       },
       back("&code=c"), R"("code":"GOOGLE_FAILED")",
       "Google's token endpoint: Google sent no ID token"},
      {"the user denied access", nullptr, back("&error=access_denied"), R"({"step":"cancelled"})",
       ""},
      {"the user cancelled in the app", nullptr,
       [](SocialWorld& s, std::uint16_t port, const api::form::Pairs&) {
         // Cancels in place of visiting, then reports whether the port was closed; the text comes
         // back as the run's page and is checked below.
         in_app::cancel_attempt(s.account());
         return refuses(port) ? std::string("closed") : std::string("open");
       },
       R"({"step":"cancelled"})", ""},
      {"nobody came back in 600 seconds", nullptr,
       [](SocialWorld& s, std::uint16_t, const api::form::Pairs&) {
         // The timeout ends as a cancelled step, unlike Apple's browser task, which reports
         // CODE_EXPIRED.
         s.expire_wait();
         return std::string();
       },
       R"({"step":"cancelled"})", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SocialWorld social;
    base::log::Capture log;
    if (row.script) row.script(social);
    std::function<std::string(std::uint16_t, const api::form::Pairs&)> browser;
    // An empty `browser` tells run_google that no link will be opened, so a row without one must
    // not be wrapped in a callable.
    if (row.browser) {
      browser = [&](std::uint16_t port, const api::form::Pairs& pairs) {
        return row.browser(social, port, pairs);
      };
    }
    const auto run = run_google(social, browser);
    // Steps and errors are both turned into JSON text, so one column can describe either outcome.
    const std::string answered =
        run.result ? run.result->dump() : run.result.error().to_json().dump();
    EXPECT_NE(answered.find(row.answer), std::string::npos) << answered;
    // The window is raised last in every row, including those that end before a browser was
    // opened.
    EXPECT_EQ(social.host().calls().back().kind, "open_main_window");
    EXPECT_FALSE(social.account().session());
    if (*row.log != '\0') {
      const auto records = log.records();
      // Compares the start of the message, since a row may give just the fixed part, as with "the
      // sign-in settings: ".
      EXPECT_TRUE(std::ranges::any_of(records, [&](const base::log::Record& r) {
        return r.level == base::log::Level::warn && r.message.starts_with(row.log);
      })) << row.log;
    }
    // The settings are checked first: without a client there must be neither a nonce request nor
    // an opened browser.
    if (!row.browser) {
      EXPECT_TRUE(social.requests(kNoncePath).empty()) << "no nonce without a Google client";
      for (const auto& call : social.host().calls()) EXPECT_NE(call.kind, "open_link");
    }
    if (std::string(row.name) == "the user cancelled in the app") {
      EXPECT_EQ(run.page, "closed");
    }
    if (std::string(row.name) == "the user denied access") {
      // The browser sees the page for a cancelled sign-in, the same reading that the returned step
      // has.
      EXPECT_NE(run.page.find(in_app::redirect_page(in_app::PageKind::Cancelled)),
                std::string::npos);
    }
  }
  // The long refusal's first 200 characters only.
  SocialWorld social;
  base::log::Capture log;
  social.service().script("POST", "/token", answer(400, long_body));
  (void)run_google(social, [](std::uint16_t port, const api::form::Pairs& pairs) {
    return come_back_with(port, pairs, "&code=c");
  });
  EXPECT_TRUE(
      log.contains(base::log::Level::warn, "account::in_app",
                   "Google's token endpoint: Google answered 400: " + long_body.substr(0, 200)));
  // The 200 characters above must appear and 201 must not, which fixes the cut at exactly 200.
  EXPECT_FALSE(log.contains(base::log::Level::warn, "account::in_app", long_body.substr(0, 201)));
}

TEST(GoogleSignInTest, CompletingTheAccountSendsTheTrimmedNameAndAnnounces) {
  SocialWorld social;
  social.service().script("POST", "/api/app/auth/social/complete", signed_in_answer());
  // Called directly with a ticket, because this step follows an earlier sign-in and needs neither
  // a browser nor a listener.
  auto step = social.run(
      in_app::auth_google_complete(social.host(), social.account(), "t-1", "  Ann Lee  ", true));
  ASSERT_TRUE(step) << step.error().text();
  EXPECT_EQ((*step)["step"], "signed_in");
  // The step goes back to the caller, so no auth-step is sent as well; other listeners learn of
  // the new session by account-changed. The window stays as it is, since the user never left the
  // app for a browser.
  EXPECT_EQ(social.host().events("account-changed").size(), 1u);
  EXPECT_TRUE(social.host().events("auth-step").empty());
  EXPECT_FALSE(social.window_raised());
  const auto sent = social.requests("/api/app/auth/social/complete");
  ASSERT_EQ(sent.size(), 1u);
  // Compares the whole body as parsed JSON, so key order does not matter but an extra field would
  // fail. Unlike the Google sign-in body, this one has no deviceInfo.
  EXPECT_EQ(
      nlohmann::json::parse(sent[0].body),
      nlohmann::json::parse(
          R"({"signupTicket":"t-1","fullName":"Ann Lee","termsAccepted":true,"platform":"macos"})"));
}

}  // namespace
}  // namespace qv::account::testing
