// Apple's and Google's sign-ins with real Chromium against the local service: the app's account
// runs in the world's machine namespace (its loopback is the browser's), the browser follows
// the pages the flows open, and the website's pages and Google's endpoints answer.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <thread>

#include "browser_world.hpp"
#include "qv/account/account.hpp"
#include "qv/account/apple_sign_in.hpp"
#include "qv/account/google_sign_in.hpp"
#include "qv/account/sign_in_links.hpp"
#include "qv/api/resolve_hook.hpp"
#include "qv/api/website_client.hpp"
#include "qv/base/clock.hpp"
#include "qv/keychain/user_keychain.hpp"
#include "qv/system_trust/system_trust.hpp"
#include "qv/world/service_world.hpp"
#include "recording_host.hpp"
#include "user_keychain_fixture.hpp"

namespace qv::account::testing {
namespace {

using namespace std::chrono_literals;

// One bound serves the waits on the app: the futures, the opened link and the events. The two
// polling helpers don't fail when it passes; they return what they have, and the caller's
// assertions report it.
constexpr auto kBound = 60s;
const std::string kAppleUser = "apple.user@privaterelay.appleid.test";
const std::string kGoogleUser = "google.user@gmail.test";
const std::string kExchangePath = "/api/app/auth/browser/exchange";

// The service's names, as the machine's hosts file gives them.
class ServiceNames final : public api::ResolveHook {
 public:
  // Every known name maps to the same single address, and any other host is an error.
  Result<std::vector<std::string>, std::string> resolve(const std::string& host) override {
    for (const auto name : world::ServiceWorld::kServiceHostNames) {
      if (host == name)
        return std::vector<std::string>{std::string(world::ServiceWorld::kInternetAddress)};
    }
    return unexpected("unknown host " + host);
  }
};

class Facts final : public DeviceFactsSource {
 public:
  DeviceFacts facts() const override {
    return {.host_name = "desk", .serial = "S-1", .os = {12, 8, 0}};
  }
};

// The app's account with its run time and blocking pool made on a thread in the machine
// namespace, so that every socket it opens (the loopback listener, the website's requests) is
// the machine's.
class AppInMachine {
 public:
  // Blocks until the thread reports through `made`: an empty string once the account exists,
  // otherwise the text of what failed. After this returns without a failure, the thread is on its
  // way into io_.run() and serves the commands that the test's thread spawns.
  AppInMachine(const world::Namespace& machine, const qv::local_service::LocalService& service,
               const std::filesystem::path& folder) {
    system_trust::trust_only(service.ca_file());
    std::promise<std::string> made;
    thread_ = std::thread([&] {
      // `entered` stays in scope until the lambda ends, so it outlives io_.run() and covers the
      // handlers run on this thread as well as the setup.
      auto entered = machine.enter();
      if (!entered) {
        made.set_value(entered.error());
        return;
      }
      // Built here and not as a plain member, because a thread_pool starts its threads in its
      // constructor, and those must be started from this thread after it has entered the
      // namespace.
      pool_.emplace(2);
      auto website = api::WebsiteClient::build(
          "https://www.quorvel.com", "QuorvelVPN/2.0.4 (macOS)", std::make_shared<ServiceNames>());
      if (!website) {
        made.set_value(website.error().text());
        return;
      }
      keychain_.emplace(
          clock_, keychain::UserKeychainOptions{
                      {.folder = folder / "keychain", .key_file = folder / "key" / "k"}, 20s});
      account_ = std::make_shared<Account>(AccountServices{.website = std::move(*website),
                                                           .blocking = *pool_,
                                                           .keychain = *keychain_,
                                                           .wall_clock = wall_,
                                                           .clock = clock_,
                                                           .device = facts_});
      // Must come before run(), which does not return until the destructor stops the context;
      // reported later, the constructor would wait forever.
      made.set_value("");
      io_.run();
    });
    const std::string failure = made.get_future().get();
    EXPECT_EQ(failure, "");
  }
  // The order matters. The attempt is cancelled first, if setup got as far as an account; stop()
  // then makes run() return even with handlers pending, and the join ends the loop thread. The
  // pool is joined last, when that thread can no longer give it work. After a failed setup the
  // thread has already left its lambda and the join returns at once.
  ~AppInMachine() {
    if (account_) in_app::cancel_attempt(*account_);
    work_.reset();
    io_.stop();
    thread_.join();
    if (pool_) pool_->join();
  }

  Account& account() { return *account_; }
  RecordingHost& host() { return host_; }

  // For the test's thread only: it blocks, while the coroutine advances on the io_ thread. An
  // exception thrown inside the coroutine comes out of get().
  template <class T>
  T run(asio::awaitable<T> op) {
    auto done = asio::co_spawn(io_, std::move(op), asio::use_future);
    EXPECT_EQ(done.wait_for(kBound), std::future_status::ready);
    return done.get();
  }
  // Hands back the future without waiting, because Google's command completes only after the
  // browser has gone through the consent page, which the test must drive in the meantime. The
  // shared_ptr has an empty deleter since host_ is a member and is only borrowed.
  std::future<in_app::CommandResult> start_google() {
    return asio::co_spawn(io_,
                          in_app::auth_google(std::shared_ptr<Host>(&host_, [](Host*) {}), account_,
                                              io_.get_executor()),
                          asio::use_future);
  }
  // Can wait for the answer, unlike start_google(): Apple's command answers before the page is
  // visited, and the outcome arrives later as an event.
  in_app::CommandResult auth_apple() {
    return run(in_app::auth_apple(std::shared_ptr<Host>(&host_, [](Host*) {}), account_,
                                  io_.get_executor(), "en"));
  }

  // The address the flow opened in the browser, once it did.
  std::string opened_link() {
    // Polls, because the flow opens the link from another thread. The first open_link call wins,
    // so asking again gives the same address; an empty string means none came in time.
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& call : host_.calls()) {
        if (call.kind == "open_link") return call.name;
      }
      std::this_thread::sleep_for(10ms);
    }
    return "";
  }
  // The events named `event`, once there are `count`.
  std::vector<std::string> events(std::string_view event, std::size_t count = 1) {
    const auto until = std::chrono::steady_clock::now() + kBound;
    // Ends at `count` or more events or at the deadline, so the result may hold fewer or more than
    // asked for; callers check the size.
    while (host_.events(event).size() < count && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    return host_.events(event);
  }

 private:
  // The account is built from the clocks, facts, pool and keychain. Declared after them, account_
  // is released before they are destroyed.
  base::SteadyClock clock_;
  base::SystemWallClock wall_;
  Facts facts_;
  RecordingHost host_;
  asio::io_context io_;
  // Keeps run() from returning while no command is pending, as between construction and the first
  // spawn.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::optional<asio::thread_pool> pool_;
  std::optional<keychain::UserKeychain> keychain_;
  std::shared_ptr<Account> account_;
  std::thread thread_;
};

class SocialWorldTest : public browser::BrowserWorldTest {
 protected:
  void SetUp() override {
    BrowserWorldTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the world is used.
    if (IsSkipped() || HasFatalFailure()) return;
    app_.emplace(world_->machine(), world_->service(), folder_.path());
  }
  // Ends the app's thread while the machine, the service and the key folder still exist. Does
  // nothing if SetUp never made the app.
  void TearDown() override { app_.reset(); }

  // A failed browser step is recorded and the test goes on with an empty page, so the later text
  // checks fail too instead of reading a missing value.
  browser::PageState step(const world::Result<browser::PageState>& done) {
    EXPECT_TRUE(done.has_value()) << done.error();
    return done.value_or(browser::PageState{});
  }
  // Opens the address the flow handed to the browser. Chromium may see the world's network
  // settle as it loads its first page and stop with ERR_NETWORK_CHANGED; a user reloads.
  browser::PageState open_flow_page() {
    const std::string link = app_->opened_link();
    auto opened = browser_->open(link);
    // Retried once and for this error only; any other failure goes straight to step().
    if (!opened && opened.error().find("ERR_NETWORK_CHANGED") != std::string::npos) {
      opened = browser_->open(link);
    }
    return step(opened);
  }
  std::size_t exchanges() {
    std::size_t count = 0;
    // The comparison adds 1 for a request to the exchange path and 0 for another.
    for (const auto& request : world_->service().requests()) count += request.path == kExchangePath;
    return count;
  }

  keychain::testing::TestFolder folder_;
  std::optional<AppInMachine> app_;
};

// The command itself only answers "browser". Signing in is seen through the auth-step event, which
// is waited for because the app works on its own threads while the browser shows the page.
TEST_F(SocialWorldTest, AppleInTheBrowserComesBackToTheListenerAndSignsIn) {
  world_->service().seed_user({.email = kAppleUser});
  auto answered = app_->auth_apple();
  ASSERT_TRUE(answered) << answered.error().text();
  EXPECT_EQ(*answered, "browser");
  open_flow_page();
  const auto page = step(browser_->click("text=Continue with Apple"));
  EXPECT_NE(page.text.find("Return to Quorvel"), std::string::npos) << page.text;
  const auto steps = app_->events("auth-step");
  ASSERT_EQ(steps.size(), 1u) << ::testing::PrintToString(app_->host().events("auth-error"));
  EXPECT_NE(steps[0].find(R"("step":"signed_in")"), std::string::npos) << steps[0];
  EXPECT_TRUE(app_->account().session());
  EXPECT_TRUE(app_->account().token());
}

TEST_F(SocialWorldTest, AppleCodeSentToTheListenerAndAsALinkIsExchangedOnce) {
  world_->service().seed_user({.email = kAppleUser});
  // With Both, the page offers the app link as well as the way on in the browser, so one code can
  // reach the app by two routes.
  world_->service().website_sign_in().script_apple({qv::local_service::AppleReturn::Both});
  auto answered = app_->auth_apple();
  ASSERT_TRUE(answered) << answered.error().text();
  open_flow_page();
  step(browser_->click("text=Continue with Apple"));
  // The link is caught in `external` and kept, which lets the test deliver it after the listener's
  // route has finished.
  const auto linked = step(browser_->click("#app-link"));
  ASSERT_EQ(linked.external.size(), 1u);
  // The listener's route signs in first.
  const auto page = step(browser_->click("text=Continue in this browser"));
  EXPECT_NE(page.text.find("Return to Quorvel"), std::string::npos) << page.text;
  ASSERT_EQ(app_->events("auth-step").size(), 1u);
  EXPECT_TRUE(app_->account().session());
  // The desktop then hands the same code over as a link: refused as used, nothing sent.
  auto again = app_->run(in_app::code_link_step(app_->account(), linked.external[0]));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), AppError::website("CODE_USED", "This sign-in link was already used."));
  // Counted at the service, so it shows that the refused link caused no second request.
  EXPECT_EQ(exchanges(), 1u);
  EXPECT_TRUE(app_->host().events("auth-error").empty());
}

TEST_F(SocialWorldTest, GoogleConsentLoopbackTokenEndpointSignedIn) {
  world_->service().seed_user({.email = kGoogleUser});
  auto answered = app_->start_google();
  // Waits until the flow has opened its link, so the consent page is not asked for too early.
  ASSERT_TRUE(app_->opened_link().starts_with("https://accounts.google.com/o/oauth2/v2/auth?"));
  open_flow_page();
  step(browser_->click("text=Continue"));
  ASSERT_EQ(answered.wait_for(kBound), std::future_status::ready);
  auto result = answered.get();
  ASSERT_TRUE(result) << result.error().text();
  // Google's outcome is the command's own result, where Apple's comes as an event.
  EXPECT_EQ((*result)["step"], "signed_in");
  EXPECT_EQ((*result)["profile"]["email"], kGoogleUser);
  EXPECT_TRUE(app_->account().session());
}

// A refusal at the consent page is a successful command whose step is "cancelled", not an error.
// The whole object is compared, so an added field would fail the test.
TEST_F(SocialWorldTest, GoogleAccessDeniedIsCancelledWithTheCancelledPage) {
  auto answered = app_->start_google();
  open_flow_page();
  const auto page = step(browser_->click("text=Cancel"));
  EXPECT_NE(page.text.find("Sign-in cancelled"), std::string::npos) << page.text;
  ASSERT_EQ(answered.wait_for(kBound), std::future_status::ready);
  auto result = answered.get();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(*result, nlohmann::ordered_json::parse(R"({"step":"cancelled"})"));
  EXPECT_FALSE(app_->account().session());
}

}  // namespace
}  // namespace qv::account::testing
