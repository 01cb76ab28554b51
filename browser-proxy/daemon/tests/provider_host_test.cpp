// The daemon's provider and host with a recording controller: what a start, a stop, a wake, an
// app message and a sync reach, with and without a running controller and a state folder.

#include "provider_host.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "browser_protection_provider.hpp"
#include "hosted_controller.hpp"

namespace qv::browser_daemon {
namespace {

using browser_core::ProviderSnapshot;
using browser_core::ProviderSyncRequest;
using browser_core::SharedStore;

// Owns a fresh directory under /tmp for one test. The destructor removes the whole tree, so files
// a test writes inside it must not be needed after the object goes.
class Folder {
 public:
  Folder() {
    // mkdtemp writes the chosen name over the six X characters, so the pattern has to be a
    // writable string rather than a literal.
    std::string pattern = "/tmp/qv-browser-daemon-XXXXXX";
    path_ = ::mkdtemp(pattern.data());
  }
  ~Folder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Appends one entry per call to a vector the test owns, so entries from controllers, interceptions
// and the tests share one order. The vector is held by reference and has to outlive the
// controller; the tests therefore declare it before the host and provider.
class RecordingController final : public HostedController {
 public:
  explicit RecordingController(std::vector<std::string>& calls, std::string name)
      : calls_(calls), name_(std::move(name)) {}
  void start() override { calls_.push_back(name_ + " start"); }
  void stop() override { calls_.push_back(name_ + " stop"); }
  void renew() override { calls_.push_back(name_ + " renew"); }
  // A path without a first interface is recorded with an empty name, as "c path ".
  void pathChanged(const netext::Path& path) override {
    calls_.push_back(name_ + " path " + (path.first_interface ? path.first_interface->name : ""));
  }
  // Answers without recording, so app messages leave no entry in the expected call lists.
  std::optional<std::string> diagnostics() const override { return name_ + " diagnostics"; }
  void sync(ProviderSyncRequest request, std::chrono::milliseconds timeout,
            std::function<void(ProviderSnapshot)> done) override {
    calls_.push_back(
        fmt::format("{} sync rev {} within {} ms", name_, request.settings.rev, timeout.count()));
    // Completes before returning, so a test can check the result right after the call without
    // running an event loop.
    done(ProviderSnapshot{});
  }
  bool handle(std::shared_ptr<netext::AppProxyFlow>) override {
    calls_.push_back(name_ + " flow");
    return false;
  }
  // An empty listener is recorded as "unwatch". The check comes before the move, since a
  // moved-from listener no longer tells which kind it was.
  void watchPolicy(PolicyListener listener) override {
    calls_.push_back(name_ + (listener ? " watch" : " unwatch"));
    policy = std::move(listener);
  }

  // Kept public so that a test can play the controller's part and report policies itself.
  PolicyListener policy;

 private:
  std::vector<std::string>& calls_;
  std::string name_;
};

// Sends a fixed message and returns the answer as text. It counts on the completion running before
// handle_app_message returns, as the lambda writes to a local. The result is nullopt both for a
// null reply and for a completion that never ran.
std::optional<std::string> message(netext::HostedProxyProvider& provider) {
  std::optional<std::string> answer;
  provider.handle_app_message({'a', 'n', 'y'}, [&](std::optional<std::vector<std::uint8_t>> data) {
    if (data) answer = std::string(data->begin(), data->end());
  });
  return answer;
}

TEST(ProviderHostTest, TheHostFollowsTheProvidersController) {
  std::vector<std::string> calls;
  auto host = std::make_shared<ProviderHost>(std::nullopt);
  int made = 0;
  const ControllerMaker make = [&] {
    return std::make_shared<RecordingController>(calls, "c" + std::to_string(++made));
  };
  // Reported before any controller exists. The host has to remember it, which shows as "c1 path
  // eth0" ahead of "c1 start".
  host->pathChanged(netext::Path{.satisfied = true, .first_interface = {{"eth0", 1}}});

  BrowserProtectionProvider first(host, make);
  // Starts out holding an error, so that nullopt afterwards proves the completion ran and reported
  // success.
  std::optional<netext::ProviderError> start_error{netext::ProviderError{}};
  first.start_proxy([&](std::optional<netext::ProviderError> error) { start_error = error; });
  EXPECT_EQ(start_error, std::nullopt);
  ASSERT_NE(host->current(), nullptr);
  EXPECT_EQ(message(first), "c1 diagnostics");
  first.wake();
  host->pathChanged(netext::Path{.satisfied = true, .first_interface = {{"qvtun0", 65534}}});
  bool slept = false;
  // Sleep has to complete at once yet reach no controller: the expected list has no entry for it
  // between "c1 path qvtun0" and "c1 stop".
  first.sleep([&] { slept = true; });
  EXPECT_TRUE(slept);

  bool stopped = false;
  first.stop_proxy(netext::StopReason::UserInitiated, [&] { stopped = true; });
  EXPECT_TRUE(stopped);
  EXPECT_EQ(host->current(), nullptr);
  // Without a controller: no answer, and a wake reaches nobody.
  EXPECT_EQ(message(first), std::nullopt);
  first.wake();

  // A later start makes a fresh controller, which hears the last path.
  BrowserProtectionProvider second(host, make);
  second.start_proxy([](std::optional<netext::ProviderError>) {});
  EXPECT_EQ(message(second), "c2 diagnostics");
  second.handle_app_message({}, std::nullopt);  // no completion: nothing happens

  EXPECT_EQ(calls,
            (std::vector<std::string>{"c1 path eth0", "c1 start", "c1 renew", "c1 path qvtun0",
                                      "c1 stop", "c2 path qvtun0", "c2 start"}));
}

TEST(ProviderHostTest, AStartWithoutAControllerSucceedsAndAnswersNothing) {
  auto host = std::make_shared<ProviderHost>(std::nullopt);
  // The maker returns null here, and the start still has to complete without an error.
  BrowserProtectionProvider provider(host, [] { return std::shared_ptr<HostedController>(); });
  bool completed = false;
  provider.start_proxy(
      [&](std::optional<netext::ProviderError> error) { completed = !error.has_value(); });
  EXPECT_TRUE(completed);
  EXPECT_EQ(host->current(), nullptr);
  EXPECT_EQ(message(provider), std::nullopt);
}

TEST(ProviderHostTest, TheSyncGoesToTheControllerElseTheStateFilesElseNowhere) {
  Folder folder;
  const SharedStore store(folder.path() / "state");
  ASSERT_TRUE(store.writeServers({}));
  ProviderSyncRequest request;
  request.settings.rev = 7;
  request.settings.desired = true;

  // Without a controller the settings are stored and the files answered.
  std::vector<std::string> calls;
  auto host = std::make_shared<ProviderHost>(store);
  std::optional<ProviderSnapshot> answer;
  host->sync(request, [&](ProviderSnapshot snapshot) { answer = snapshot; });
  ASSERT_TRUE(answer);
  // The snapshot is read after the sync, so it already includes revision 7; the answer must have
  // been taken after the settings were stored.
  EXPECT_EQ(*answer, store.snapshot());
  EXPECT_EQ(store.settings(), request.settings);

  // With one, it answers within the sync's wait.
  host->setCurrent(std::make_shared<RecordingController>(calls, "c"));
  request.settings.rev = 8;
  host->sync(request, [](ProviderSnapshot) {});
  EXPECT_EQ(calls, (std::vector<std::string>{"c sync rev 8 within 12000 ms"}));
  // Revision 8 went to the controller alone. The host leaves the files at revision 7, so the two
  // never both store the same request.
  EXPECT_EQ(store.settings().rev, 7);

  // With neither: an empty snapshot, nothing written anywhere.
  ProviderHost bare(std::nullopt);
  // Clears the first sync's answer, so that the check below can pass only if this call's callback
  // ran.
  answer.reset();
  bare.sync(request, [&](ProviderSnapshot snapshot) { answer = snapshot; });
  EXPECT_EQ(answer, ProviderSnapshot{});
}

// An interception that records its rules and its end in the test's calls.
class RecordingInterception final : public netext::BrowserInterception {
 public:
  explicit RecordingInterception(std::vector<std::string>& calls) : calls_(calls) {}
  // Records the moment the owner lets go of the interception. The policy test expects this entry
  // and no "table cleared", so a stop ends the table by destroying the object.
  ~RecordingInterception() override { calls_.push_back("table removed"); }
  Result<void, std::string> apply(const netext::BrowserRules& rules) override {
    calls_.push_back(fmt::format("rules tcp {} udp {}", rules.redirect_tcp, rules.reject_udp));
    return {};
  }
  void clear() override { calls_.push_back("table cleared"); }

 private:
  std::vector<std::string>& calls_;
};

// The order of the four flags matters at the call sites: policy(true, false, true, false) is
// active, not paused, healthy and without the kill switch.
browser_proxy_core::ProxyPolicy policy(bool active, bool paused, bool healthy, bool killSwitch) {
  browser_proxy_core::ProxyPolicy policy;
  policy.active = active;
  policy.paused = paused;
  policy.healthy = healthy;
  policy.killSwitch = killSwitch;
  return policy;
}

TEST(ProviderHostTest, TheBrowsersTableFollowsThePolicyFromStartToStop) {
  std::vector<std::string> calls;
  // The maker below also stores the controller here, so the test can reach its listener and keeps
  // it alive after the provider has stopped.
  std::shared_ptr<RecordingController> controller;
  auto host = std::make_shared<ProviderHost>(std::nullopt);
  asio::io_context context;
  netext::RedirectedFlowHandler handler;
  // Captured by reference, so clearing it later lets the same provider's second start succeed.
  bool fail = true;
  const BrowserSetup browser{
      .executor = context.get_executor(),
      .options = {.group = 4242, .executables = nullptr},
      .make = [&](asio::any_io_executor, netext::BrowserInterceptionOptions options,
                  netext::RedirectedFlowHandler flows)
          -> Result<std::unique_ptr<netext::BrowserInterception>, std::string> {
        if (fail) return unexpected(std::string("nft: Operation not permitted"));
        calls.push_back(fmt::format("table for group {}", options.group));
        handler = std::move(flows);
        return std::make_unique<RecordingInterception>(calls);
      }};
  auto provider = std::make_shared<BrowserProtectionProvider>(
      host, [&] { return controller = std::make_shared<RecordingController>(calls, "c"); },
      browser);

  std::optional<netext::ProviderError> error;
  provider->start_proxy([&](std::optional<netext::ProviderError> e) { error = e; });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message,
            "the browser's interception could not be set up: nft: Operation not permitted");
  EXPECT_EQ(controller, nullptr) << "no controller without the interception";

  fail = false;
  provider->start_proxy([&](std::optional<netext::ProviderError> e) { error = e; });
  EXPECT_EQ(error, std::nullopt);
  ASSERT_TRUE(controller && controller->policy);
  // In these cases TCP is redirected while active and not paused, and UDP is rejected only if also
  // healthy. The first policy turns both off and is still applied, because no earlier rules exist
  // to compare with.
  controller->policy(policy(false, false, false, true));
  controller->policy(policy(true, false, true, true));
  controller->policy(policy(true, false, true, false));  // the same rules: nothing applied
  controller->policy(policy(true, false, false, false));
  controller->policy(policy(true, true, true, true));

  // Copied before the stop, because "c unwatch" replaces the controller's own listener with an
  // empty one.
  const auto listener = controller->policy;
  provider->stop_proxy(netext::StopReason::UserInitiated, [] {});
  listener(policy(true, false, true, true));  // late, after the stop: no table to change
  // The table comes before the controller and the watch before the start, so no policy is missed.
  // On stop the table goes first, ahead of the unwatch and the controller's stop. The failed first
  // start left no entry.
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "table for group 4242", "c watch", "c start", "rules tcp false udp false",
                       "rules tcp true udp true", "rules tcp true udp false",
                       "rules tcp false udp false", "table removed", "c unwatch", "c stop"}));
}

// A flow whose process is not a configured browser is connected straight to its destination.
TEST(ProviderHostTest, AFlowThatIsNotTheBrowsersIsConnectedDirectly) {
  std::vector<std::string> calls;
  auto host = std::make_shared<ProviderHost>(std::nullopt);
  asio::io_context context;
  netext::RedirectedFlowHandler handler;
  const BrowserSetup browser{
      .executor = context.get_executor(),
      .options = {},
      .make = [&](asio::any_io_executor, netext::BrowserInterceptionOptions,
                  netext::RedirectedFlowHandler flows)
          -> Result<std::unique_ptr<netext::BrowserInterception>, std::string> {
        handler = std::move(flows);
        return std::make_unique<RecordingInterception>(calls);
      }};
  auto provider = std::make_shared<BrowserProtectionProvider>(
      host, [&] { return std::make_shared<RecordingController>(calls, "c"); }, browser);
  provider->start_proxy([](std::optional<netext::ProviderError>) {});
  ASSERT_TRUE(handler);

  using asio::ip::tcp;
  // Port 0 lets the system pick a free port for each of the two listeners; local_endpoint then
  // gives the real one.
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  tcp::acceptor redirected(context, loopback);
  tcp::acceptor origin(context, loopback);
  tcp::socket app(context);
  // The blocking connect returns before accept is called, since the kernel completes the handshake
  // for a listening socket. One thread can therefore play both sides.
  app.connect(redirected.local_endpoint());
  // The flow claims a browser's identifier and carries an audit token, and neither is enough to
  // bring it to the controller.
  handler(netext::RedirectedFlow{.socket = redirected.accept(),
                                 .destination = origin.local_endpoint(),
                                 .metaData = {.sourceAppSigningIdentifier = "com.apple.safari",
                                              .sourceAppAuditToken = netext::AuditToken{1, 2}}});
  tcp::socket far(context);
  // The relay's connect and this accept share one context, so the test turns it one handler at a
  // time until the far side is open.
  origin.async_accept([&](asio::error_code, tcp::socket accepted) { far = std::move(accepted); });
  while (!far.is_open()) context.run_one();

  std::string hello = "hello";
  asio::write(app, asio::buffer(hello));
  // Sized to the five bytes of "hello", because async_read completes only once the buffer is full.
  // The string must stay in place while the read is pending.
  std::string heard(5, '\0');
  asio::async_read(far, asio::buffer(heard), [](asio::error_code, std::size_t) {});
  while (heard != hello) context.run_one();
  EXPECT_TRUE(std::find(calls.begin(), calls.end(), "c flow") == calls.end())
      << "an unverified flow never reaches the controller";
  // Both ends close; the relay ends with them.
  app.close();
  far.close();
  // Returns early once no work is left. A relay still waiting on either socket would use up the
  // five seconds and leave the context not stopped, failing the next check.
  context.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(context.stopped());
  provider->stop_proxy(netext::StopReason::UserInitiated, [] {});
}

}  // namespace
}  // namespace qv::browser_daemon
