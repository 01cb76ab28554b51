// Links of the app's scheme against the local service: code links exchanged once for the
// pending browser sign-in, token links bound to the website sign-in the app opened (its state
// and its hour), and the deep-link payload's routing.

#include "qv/account/sign_in_links.hpp"

#include <gtest/gtest.h>

#include "account_fixture.hpp"
#include "log_capture.hpp"
#include "qv/api/app_auth_pkce.hpp"
#include "qv/base/log.hpp"
#include "virtual_clock.hpp"

namespace qv::account::testing {
namespace {

using namespace std::chrono_literals;

// An account on a virtual clock, with its links handled to the end (code-link tasks included).
class LinkWorld {
 public:
  LinkWorld() : world_(AccountWorld::on_clock(clock)) {}

  AccountWorld& world() { return world_; }
  Account& account() { return world_.account(); }
  RecordingHost& host() { return world_.host; }

  // Runs the link handler in an io_context of its own on the calling thread. run() returns only
  // when no work is left, including exchange tasks spawned on the same executor, so a test may
  // check the outcome right after this call.
  void deliver(std::string payload) {
    asio::io_context context;
    asio::co_spawn(context,
                   in_app::on_deep_links(unowned<Host>(host()), unowned(account()),
                                         context.get_executor(), std::move(payload)),
                   asio::detached);
    context.run();
  }
  // The payload is a JSON array of link strings, so a single link becomes an array of one; dump()
  // takes care of the quoting.
  void open(const std::string& link) { deliver(nlohmann::json::array({link}).dump()); }

  // A pending Apple sign-in in the browser opened now, and a code the website issued for it.
  std::string start_apple(const std::string& email = kEmail) {
    // The service gets only the challenge, while the pending sign-in keeps the whole pair. Both
    // must come from this one object: a code bound to another challenge is refused with
    // INVALID_CODE.
    api::app_auth::Pkce pkce;
    std::string code = world_.service().issue_browser_code(pkce.challenge(), email);
    // Assigning replaces an earlier pending sign-in, and the start time comes from the virtual
    // clock, so a test ages the sign-in by advancing that clock.
    account().with_apple([&](std::optional<AppleBrowserSignIn>& apple) {
      apple = AppleBrowserSignIn{pkce, clock.now(), DoneWriter()};
    });
    return code;
  }
  bool apple_pending() {
    return account().with_apple([](auto& apple) { return apple.has_value(); });
  }
  // Counts the exchange requests the service has recorded, each match adding 1. Clearing the host
  // does not reset it, which lets a test compare the total over two deliveries.
  std::size_t exchanges() {
    std::size_t count = 0;
    for (const auto& request : world_.service().requests()) count += request.path == kExchangePath;
    return count;
  }
  // These are the auth-error events. A refused token link emits a sign-in-error as well, which the
  // token tests read separately.
  std::vector<std::string> errors() { return host().events("auth-error"); }
  std::vector<std::string> steps() { return host().events("auth-step"); }

  // Declared ahead of world_ because members are built in this order: the constructor passes the
  // clock to AccountWorld, so it must already exist, and it is destroyed after the world.
  base::VirtualClock clock;

 private:
  AccountWorld world_;
};

std::string code_link(const std::string& code) {
  return "vpnapp://auth/app?code=" + code;
}

// ---- code links ----

TEST(CodeLinkTest, TheFirstDeliveryExchangesTheCodeAndARepeatIsSilent) {
  LinkWorld links;
  base::log::Capture log;
  const std::string code = links.start_apple();
  links.open(code_link(code));
  // Stops here if there is no step, since the next line indexes the first one; the printed errors
  // then tell why the exchange was refused.
  ASSERT_EQ(links.steps().size(), 1u) << ::testing::PrintToString(links.errors());
  EXPECT_NE(links.steps()[0].find(R"("step":"signed_in")"), std::string::npos);
  EXPECT_EQ(links.host().events("account-changed").size(), 1u);
  EXPECT_FALSE(links.world().kept_token().empty());
  EXPECT_FALSE(links.apple_pending());

  // Drops what the first delivery recorded, so the empty lists below speak for the second one
  // alone.
  links.host().clear();
  links.open(code_link(code));
  EXPECT_TRUE(log.contains(base::log::Level::info, "account::in_app",
                           "Apple sign-in: the link came again after its code was used"));
  EXPECT_EQ(links.exchanges(), 1u) << "one request for both deliveries";
  EXPECT_TRUE(links.errors().empty());
  EXPECT_TRUE(links.steps().empty());
  EXPECT_FALSE(links.world().service().requests().back().headers.contains("authorization"));
}

TEST(CodeLinkTest, RefusalsReachTheWindowAndStoreNothing) {
  struct Case {
    const char* name;
    // A function and not a string, because some cases must start a sign-in or move a clock in the
    // very world that receives the link.
    std::function<std::string(LinkWorld&)> link;
    // Looked up as a substring. Refusals with status 0 are spelled out as whole objects, while
    // those the service gives are matched by their code alone.
    const char* error;
  };
  const Case cases[] = {
      {"no code", [](LinkWorld&) { return std::string("vpnapp://auth/app?other=1"); },
       R"("the sign-in is unusable: the link has no code")"},
      {"no pending sign-in", [](LinkWorld&) { return code_link("abc"); },
       R"({"code":"CODE_EXPIRED","message":"This sign-in has expired. Please try again.","status":0})"},
      {"600 seconds after the page opened",
       [](LinkWorld& w) {
         auto code = w.start_apple();
         // Exactly 600 seconds is already too late, so the limit itself lies outside the allowed
         // time.
         w.clock.advance(600s);
         return code_link(code);
       },
       R"({"code":"CODE_EXPIRED","message":"This sign-in has expired. Please try again.","status":0})"},
      {"another verifier's code",
       [](LinkWorld& w) {
         // The pending sign-in holds its own pair, but the code below is bound to the challenge of
         // a fresh one, so the verifier sent with it cannot match.
         w.start_apple();
         return code_link(
             w.world().service().issue_browser_code(api::app_auth::Pkce().challenge(), kEmail));
       },
       R"("code":"INVALID_CODE")"},
      {"expired at the service",
       [](LinkWorld& w) {
         auto code = w.start_apple();
         // Only the service's clock moves. The pending sign-in still looks fresh to the app, so
         // the request goes out and the refusal comes from the service.
         w.world().service().advance_account_clock(601s);
         return code_link(code);
       },
       R"("code":"CODE_EXPIRED")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each case, so that no pending sign-in, clock shift or stored token carries
    // over to the next.
    LinkWorld links;
    links.open(c.link(links));
    ASSERT_EQ(links.errors().size(), 1u);
    EXPECT_NE(links.errors()[0].find(c.error), std::string::npos) << links.errors()[0];
    EXPECT_TRUE(links.steps().empty());
    EXPECT_TRUE(links.world().kept_token().empty());
    EXPECT_FALSE(links.account().session());
  }
}

TEST(CodeLinkTest, AFailedExchangeReleasesTheCodeForALaterDelivery) {
  LinkWorld links;
  const std::string code = links.start_apple();
  qv::local_service::ScriptedAnswer down;
  down.status = 500;
  down.body = R"({"detail":"down"})";
  // The scripted 500 answers one request only; the second delivery below gets the service's normal
  // answer.
  links.world().service().script("POST", kExchangePath, down);
  links.open(code_link(code));
  ASSERT_EQ(links.errors().size(), 1u);
  // Both the pending sign-in and the code must survive the failure. Were the code still marked as
  // used, the next delivery would be passed over as a repeat and the user could not finish.
  EXPECT_TRUE(links.apple_pending()) << "the pending sign-in stays";
  links.open(code_link(code));
  ASSERT_EQ(links.steps().size(), 1u);
  EXPECT_TRUE(links.account().session());
  EXPECT_EQ(links.exchanges(), 2u);
}

TEST(CodeLinkTest, AfterTheSignInFinishedTheLinkIsSilentWhileSignedIn) {
  LinkWorld links;
  base::log::Capture log;
  links.open(code_link(links.start_apple()));
  ASSERT_TRUE(links.account().session());
  links.host().clear();
  // The same sign-in's code came back by the other way too: the pending sign-in is gone.
  links.open(code_link("second-delivery"));
  // This code was never used, so the check for repeated codes cannot catch it. What silences the
  // link is the existing session: the same link with no session and nothing pending gives
  // CODE_EXPIRED, as in the refusal cases.
  EXPECT_TRUE(log.contains(base::log::Level::info, "account::in_app",
                           "Apple sign-in: the link came again after the sign-in finished"));
  EXPECT_TRUE(links.errors().empty());
}

TEST(CodeLinkTest, ACancelDuringTheExchangeSignsNothingIn) {
  LinkWorld links;
  base::log::Capture log;
  const std::string code = links.start_apple();
  // Takes a copy of the pending sign-in's signal. Setting the copy reaches the running exchange,
  // so copies share one state. The arrow needs a pending sign-in, which start_apple has just made.
  const DoneWriter done = links.account().with_apple([](auto& apple) { return apple->done; });
  qv::local_service::ScriptedAnswer held;
  // Holds the answer back long enough for the other thread to cancel between the arrival of the
  // request and its answer.
  held.delay = 300ms;
  held.own_answer = true;
  links.world().service().script("POST", kExchangePath, held);
  std::thread cancel([&] {
    // Waits for the exchange request to arrive, so that the cancel falls inside the exchange and
    // not before it.
    links.world().service().wait_for_requests(1, 20s);
    done.set();
  });
  links.open(code_link(code));
  // The thread uses locals of this test by reference and must end before they go; destroying a
  // thread that was not joined would also terminate the program.
  cancel.join();
  EXPECT_TRUE(
      log.contains(base::log::Level::info, "account::in_app",
                   "browser sign-in: cancelled while the code was exchanged; not signed in"));
  EXPECT_FALSE(links.account().session());
  EXPECT_FALSE(links.apple_pending());
  // The window still gets one error, the ordinary expired message, although the log names the
  // cancel.
  ASSERT_EQ(links.errors().size(), 1u);
  EXPECT_NE(links.errors()[0].find("CODE_EXPIRED"), std::string::npos);
}

// ---- token links and routing ----

std::string token_link(const std::string& token, const std::optional<std::string>& state,
                       const std::string& prefix = "vpnapp://auth/done") {
  std::string link = prefix + "?token=" + token;
  // Without a state the parameter is left out altogether, not sent empty.
  if (state) link += "&state=" + *state;
  return link;
}

// The token expires one day after kNow unless a case passes another time, as the two expiry cases
// do.
std::string valid_token(std::uint64_t exp = kNow + kDay) {
  return make_token(desktop_claims("user-1", exp));
}

TEST(TokenLinkTest, Cases) {
  // A late link, one never asked for, one with no state and one with a wrong state all get this
  // same text, so the user is not told which check failed.
  const std::string not_started = "this sign-in link was not started from this app";
  struct Case {
    const char* name;
    std::function<std::string(LinkWorld&)> link;  // may open the website sign-in
    std::optional<std::string> error;             // none: signed in
  };
  const Case cases[] = {
      {"within the hour",
       [](LinkWorld& w) {
         const auto state = w.account().begin_website_sign_in();
         // The last second that is still accepted; the case with 3600 seconds shows that the full
         // hour is refused.
         w.clock.advance(3599s);
         return token_link(valid_token(), state);
       },
       std::nullopt},
      {"scheme and host in capitals, extra slashes",
       [](LinkWorld& w) {
         return token_link(valid_token(), w.account().begin_website_sign_in(), "VPNAPP:///AUTH//");
       },
       std::nullopt},
      {"an hour after",
       [](LinkWorld& w) {
         const auto state = w.account().begin_website_sign_in();
         w.clock.advance(3600s);
         return token_link(valid_token(), state);
       },
       not_started},
      {"never opened", [](LinkWorld&) { return token_link(valid_token(), "x"); }, not_started},
      {"no state",
       [](LinkWorld& w) {
         (void)w.account().begin_website_sign_in();
         // The website sign-in was opened and the token is good, so the missing state alone causes
         // the refusal.
         return token_link(valid_token(), std::nullopt);
       },
       not_started},
      {"another state",
       [](LinkWorld& w) {
         (void)w.account().begin_website_sign_in();
         return token_link(valid_token(), std::string(32, 'A'));
       },
       not_started},
      {"no token",
       [](LinkWorld& w) {
         return "vpnapp://auth/done?state=" + w.account().begin_website_sign_in();
       },
       "the link has no token"},
      {"expired 29 days ago",
       [](LinkWorld& w) {
         // A token past its own expiry is still taken for a while: 29 days late passes, exactly 30
         // days late does not.
         return token_link(valid_token(kNow - 29 * kDay), w.account().begin_website_sign_in());
       },
       std::nullopt},
      {"expired 30 days ago",
       [](LinkWorld& w) {
         return token_link(valid_token(kNow - 30 * kDay), w.account().begin_website_sign_in());
       },
       "the token has expired"},
      {"another scheme",
       [](LinkWorld& w) {
         // Token and state are both good here and in the next case, so the refusal rests on the
         // scheme or the host alone.
         return token_link(valid_token(), w.account().begin_website_sign_in(), "other://auth/done");
       },
       "unknown other:// link"},
      {"another host",
       [](LinkWorld& w) {
         return token_link(valid_token(), w.account().begin_website_sign_in(),
                           "vpnapp://elsewhere");
       },
       "unknown vpnapp:// link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkWorld links;
    base::log::Capture log;
    const std::string link = c.link(links);
    links.open(link);
    // The main window is opened before anything else happens, for accepted and refused links
    // alike, so the user sees the outcome.
    EXPECT_EQ(links.host().calls().front().kind, "open_main_window");
    if (!c.error) {
      EXPECT_TRUE(links.account().session());
      EXPECT_FALSE(links.world().kept_token().empty());
      EXPECT_EQ(links.host().events("account-changed").size(), 1u);
      EXPECT_TRUE(links.steps().empty()) << "no auth-step for a token link";
      // The same link again: the first took the website sign-in.
      links.host().clear();
      // Unlike a repeated code link, which stays silent, a repeated token link reports an error
      // even while signed in, because its state can be used only once.
      links.open(link);
      ASSERT_EQ(links.host().events("sign-in-error").size(), 1u);
      // Event payloads are JSON text, so the expected string is dumped to get the same surrounding
      // quotes.
      EXPECT_EQ(links.host().events("sign-in-error")[0],
                nlohmann::json("the sign-in is unusable: " + not_started).dump());
      continue;
    }
    EXPECT_FALSE(links.account().session());
    EXPECT_TRUE(links.world().kept_token().empty());
    const auto sign_in_errors = links.host().events("sign-in-error");
    ASSERT_EQ(sign_in_errors.size(), 1u);
    EXPECT_NE(sign_in_errors[0].find(*c.error), std::string::npos) << sign_in_errors[0];
    EXPECT_EQ(links.errors().size(), 1u);
    // The log line carries the same words as the event; parsing the payload first removes its JSON
    // quotes.
    EXPECT_TRUE(log.contains(
        base::log::Level::warn, "account::in_app",
        "sign-in link: " + nlohmann::json::parse(sign_in_errors[0]).get<std::string>()));
  }
}

TEST(DeepLinksTest, CodeLinksAreRoutedWhateverTheirCase) {
  LinkWorld links;
  const std::string code = links.start_apple();
  // Scheme, host and path are in capitals and a slash follows the path, yet the link goes to the
  // code exchange and not to the token branch. The code itself keeps its case.
  links.open("VPNAPP://AUTH/APP/?code=" + code);
  ASSERT_EQ(links.steps().size(), 1u) << ::testing::PrintToString(links.errors());
  EXPECT_EQ(links.exchanges(), 1u);
}

TEST(DeepLinksTest, AMalformedPayloadIsDroppedWhole) {
  // One bad entry discards the good link beside it. With nothing pending, handling that link would
  // have emitted an error, so an empty call list proves that the payload is checked in full before
  // any link is handled.
  for (const char* payload :
       {R"(["vpnapp://auth/app?code=1", "not a url"])", R"(["vpnapp://auth/app?code=1", 1])",
        R"({"url": "vpnapp://auth/app?code=1"})", "not json"}) {
    LinkWorld links;
    links.deliver(payload);
    EXPECT_TRUE(links.host().calls().empty()) << payload;
  }
  LinkWorld links;
  // Unknown links in a well-formed array are not malformed: each gets its own error, and the first
  // does not stop the second. The text names only the scheme, not the rest of the link.
  links.deliver(R"(["other://x", "vpnapp://nowhere"])");
  EXPECT_EQ(links.host().events("sign-in-error"),
            (std::vector<std::string>{R"("unknown other:// link")", R"("unknown vpnapp:// link")"}))
      << "handled in order";
}

}  // namespace
}  // namespace qv::account::testing
