// The system proxy service over its socket: the stored configuration, the provider's
// start, stop, messages, sleep and wake as the service drives them, and the sync handed on.

#include "qv/netext/proxy_service.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "qv/xpc/call.hpp"

namespace qv::netext {
namespace {

using namespace std::chrono_literals;

// Records every call in order as "start", "stop <reason>", "message <text>", "sleep", "wake";
// completes starts (with `start_error`) and stops at once.
class Recorder {
 public:
  // Calls may arrive on the service's threads while the test reads the list, so each access takes
  // the mutex. The notification wakes a test blocked in wait_for.
  void note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    changed_.notify_all();
  }
  // Returns a copy made under the lock, which the test can compare while further calls come in.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Waits until `count` calls were made (or a generous bound passed) and returns them.
  std::vector<std::string> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    // Running out of time is no error here: the shorter list is returned, and the caller's
    // comparison then fails showing the calls that did arrive. More calls than asked for are
    // returned too, so an unexpected extra one also shows up.
    changed_.wait_for(lock, 30s, [&] { return calls_.size() >= count; });
    return calls_;
  }

  // This and message_reply are read by the provider without the mutex. A test sets them before it
  // makes the request that leads the provider to read them.
  std::optional<ProviderError> start_error;
  std::optional<std::string> message_reply;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
};

// Every provider the factory makes writes to the same Recorder, so the calls of successive
// providers, even across a service restart, form one ordered list.
class FakeProvider final : public HostedProxyProvider {
 public:
  explicit FakeProvider(Recorder& recorder) : recorder_(recorder) {}
  void start_proxy(StartCompletion completion) override {
    // The call is noted before the completion runs. Once the status shows the result of a start,
    // "start" is therefore already in the list, and tests can read calls() without waiting.
    recorder_.note("start");
    completion(recorder_.start_error);
  }
  void stop_proxy(StopReason reason, StopCompletion completion) override {
    // The reason is kept as its number. The tests expect 1 for a stop request, 9 for a disabled
    // configuration, 10 for a removed one and 0 for the end of the service.
    recorder_.note("stop " + std::to_string(static_cast<int>(reason)));
    completion();
  }
  void handle_app_message(std::vector<std::uint8_t> data,
                          std::optional<MessageCompletion> completion) override {
    recorder_.note("message " + std::string(data.begin(), data.end()));
    // There are three outcomes: a message sent without a completion is only recorded, one with no
    // reply prepared completes with nullopt, and otherwise the prepared text goes back as bytes.
    if (!completion) return;
    if (!recorder_.message_reply) return (*completion)(std::nullopt);
    const auto& reply = *recorder_.message_reply;
    (*completion)(std::vector<std::uint8_t>(reply.begin(), reply.end()));
  }
  void sleep(std::function<void()> completion) override {
    recorder_.note("sleep");
    completion();
  }
  void wake() override { recorder_.note("wake"); }

 private:
  Recorder& recorder_;
};

// Watches nothing. The tests play the part of the system by calling the handlers kept in sleep_.
struct FakeSleepWatcher final : SleepWatcher {};

// Runs the service on a folder of its own and talks to it through real socket calls. Nothing
// starts by itself: each test calls start() when its preparations are done, and may call it again
// after service_.reset() to restart on the same folder.
class ProxyServiceTest : public ::testing::Test {
 protected:
  ProxyServiceTest() {
    std::string pattern = "/tmp/qv-proxy-service-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so it needs a writable string and not
    // a literal.
    folder_ = ::mkdtemp(pattern.data());
  }
  ~ProxyServiceTest() override {
    // The service has to end before its folder is removed. Left to the member destructors, it
    // would end only after this body, with its socket and identity folder already gone.
    service_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // The default admits the user running the tests, so no root is needed. Passing nullopt
  // explicitly starts a service with no caller policy.
  void start(std::optional<xpc::PeerPolicy> callers = xpc::PeerPolicy{.allowed_uid = ::geteuid()}) {
    // The sync handler puts a prefix before the body it got, so a reply shows both that the
    // handler ran and what reached it. The provider factory captures this fixture, which outlives
    // the service.
    ProxyServiceOptions options{
        .socket_path = folder_ / "run" / "browser-proxy.sock",
        .identity_dir = identity_dir(),
        .callers = std::move(callers),
        .version = "7.1.0",
        .sync = [](std::string body,
                   xpc::Listener::Reply reply) { reply("synced " + body); },
        .provider = [this] { return std::make_shared<FakeProvider>(recorder_); },
    };
    ProxyServiceHost host{.watch_sleep = [this](SleepHandlers handlers) {
      // Each start of the service replaces the handlers, so sleep_ always belongs to the latest
      // one.
      sleep_ = std::move(handlers);
      return std::make_unique<FakeSleepWatcher>();
    }};
    auto started = start_system_proxy_service(std::move(options), std::move(host));
    ASSERT_TRUE(started) << started.error();
    service_ = std::move(*started);
  }

  std::filesystem::path identity_dir() const { return folder_ / "identity"; }

  // The two layers mean different things: an error says that the call itself failed, for example
  // because the caller was refused, while a nullopt inside a good result is a null reply from the
  // service.
  Result<std::optional<std::string>, std::string> raw_call(std::uint8_t kind,
                                                           std::string_view body = "") {
    return xpc::call({.socket_path = folder_ / "run" / "browser-proxy.sock",
                      .service = {.allowed_uid = ::geteuid()},
                      .timeout = 30s},
                     kind, body);
  }
  // The reply of kinds 3..8, parsed.
  nlohmann::json call(std::uint8_t kind, std::string_view body = "") {
    auto reply = raw_call(kind, body);
    // A failed call and a null reply both become JSON null, which differs from kOk, so the
    // comparison in the test fails.
    if (!reply || !*reply) return nullptr;
    return nlohmann::json::parse(**reply);
  }
  std::string status() { return call(proxy_call::kStatus)["value"]["status"]; }
  // A start or stop request may be answered before the provider has finished, so the status is
  // polled every 10 ms. Each poll is a full call over the socket, and after 30 seconds the wait
  // gives up with false.
  bool status_becomes(std::string_view wanted) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (status() != wanted) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  static std::string configuration(bool enabled, bool on_demand) {
    TunnelConfiguration configuration;
    configuration.description = "Quorvel Safari Protection";
    configuration.enabled = enabled;
    configuration.on_demand_enabled = on_demand;
    // The rule is present whatever the flags say, so two configurations made here differ in
    // nothing but enabled and on_demand.
    configuration.on_demand_rules = {OnDemandRule{}};
    return configuration_to_json(configuration).dump();
  }

  std::filesystem::path folder_;
  Recorder recorder_;
  SleepHandlers sleep_;
  std::unique_ptr<SystemProxyService> service_;
};

// The reply to a success that carries no value. Loading gives the same when no configuration is
// stored.
const nlohmann::json kOk = {{"ok", true}, {"value", nullptr}};

TEST_F(ProxyServiceTest, StoresTheConfigurationInOneRootOnlyFile) {
  start();
  EXPECT_EQ(call(proxy_call::kLoadConfiguration), kOk);
  EXPECT_EQ(status(), "invalid");

  // On-Demand is set but the configuration is disabled, so the provider must stay untouched; the
  // empty call list at the end checks that.
  ASSERT_EQ(call(proxy_call::kSaveConfiguration, configuration(false, true)), kOk);
  const auto loaded = call(proxy_call::kLoadConfiguration);
  EXPECT_EQ(loaded["value"], nlohmann::json::parse(configuration(false, true)));
  struct stat file {};
  ASSERT_EQ(::stat((identity_dir() / SystemProxyService::kConfigurationFile).c_str(), &file), 0);
  // st_mode also holds the file type, so the mask keeps just the permission bits.
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  struct stat folder {};
  ASSERT_EQ(::stat(identity_dir().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(status(), "disconnected");

  // What cannot be a configuration is refused and the stored one stays.
  for (const char* bad : {"not json", R"({"enabled": "yes"})", "[1]"}) {
    // The three inputs fail at different points: text that is no JSON, an object with a field of
    // the wrong type, and JSON that is not an object.
    const auto refused = call(proxy_call::kSaveConfiguration, bad);
    EXPECT_EQ(refused["ok"], false) << bad;
    EXPECT_TRUE(refused["error"].is_string()) << bad;
  }
  EXPECT_EQ(call(proxy_call::kLoadConfiguration), loaded);

  // It lives across restarts, and removing it leaves none.
  service_.reset();
  start();
  EXPECT_EQ(call(proxy_call::kLoadConfiguration), loaded);
  EXPECT_EQ(call(proxy_call::kRemoveConfiguration), kOk);
  EXPECT_EQ(call(proxy_call::kLoadConfiguration), kOk);
  EXPECT_FALSE(std::filesystem::exists(identity_dir() / SystemProxyService::kConfigurationFile));
  EXPECT_TRUE(recorder_.calls().empty());
}

TEST_F(ProxyServiceTest, StartsOnlyAnEnabledConfigurationAndStopsOnRequest) {
  start();
  const auto without = call(proxy_call::kStart);
  EXPECT_EQ(without["ok"], false);
  EXPECT_EQ(without["error"], "no browser proxy configuration is stored");
  ASSERT_EQ(call(proxy_call::kSaveConfiguration, configuration(false, false)), kOk);
  EXPECT_EQ(call(proxy_call::kStart)["error"], "the browser proxy configuration is disabled");
  EXPECT_TRUE(recorder_.calls().empty());

  // Enabled without On-Demand: saving starts nothing, a start request does.
  ASSERT_EQ(call(proxy_call::kSaveConfiguration, configuration(true, false)), kOk);
  EXPECT_EQ(status(), "disconnected");
  EXPECT_EQ(call(proxy_call::kStart), kOk);
  ASSERT_TRUE(status_becomes("connected"));
  EXPECT_EQ(call(proxy_call::kStart), kOk);  // already running: no second provider

  const auto report = call(proxy_call::kStatus)["value"];
  EXPECT_EQ(report["version"], "7.1.0");
  EXPECT_EQ(report["last_error"], nullptr);

  EXPECT_EQ(call(proxy_call::kStop), kOk);
  ASSERT_TRUE(status_becomes("disconnected"));
  // The single "start" proves that the second start request, though answered with success, made no
  // second provider run.
  EXPECT_EQ(recorder_.calls(), (std::vector<std::string>{"start", "stop 1"}));
}

TEST_F(ProxyServiceTest, AFailedStartIsReportedWithItsError) {
  // Set before the service starts, so the first provider already fails.
  recorder_.start_error = ProviderError{"QVProxy", 3, "no exit is reachable"};
  start();
  ASSERT_EQ(call(proxy_call::kSaveConfiguration, configuration(true, false)), kOk);
  // The request succeeds even though the provider will fail: the reply says only that the start
  // was accepted. The outcome is read from the status and its last_error.
  EXPECT_EQ(call(proxy_call::kStart), kOk);
  ASSERT_TRUE(status_becomes("disconnected"));
  EXPECT_EQ(call(proxy_call::kStatus)["value"]["last_error"]["message"], "no exit is reachable");
}

TEST_F(ProxyServiceTest, TheConfigurationDrivesTheProxy) {
  start();
  // An armed On-Demand configuration starts when saved.
  ASSERT_EQ(call(proxy_call::kSaveConfiguration, configuration(true, true)), kOk);
  ASSERT_TRUE(status_becomes("connected"));
  // Disabling it stops the proxy with that reason.
  ASSERT_EQ(call(proxy_call::kSaveConfiguration, configuration(false, true)), kOk);
  ASSERT_TRUE(status_becomes("disconnected"));
  ASSERT_EQ(call(proxy_call::kSaveConfiguration, configuration(true, true)), kOk);
  ASSERT_TRUE(status_becomes("connected"));
  // Removing it stops the proxy with that reason.
  ASSERT_EQ(call(proxy_call::kRemoveConfiguration), kOk);
  ASSERT_TRUE(status_becomes("invalid"));
  // The list holds two full rounds: the save starts the proxy, disabling stops it with 9, the next
  // save starts it again and the removal stops it with 10.
  EXPECT_EQ(recorder_.wait_for(4),
            (std::vector<std::string>{"start", "stop 9", "start", "stop 10"}));
}

TEST_F(ProxyServiceTest, AnEnabledConfigurationStartsWithTheServiceAndStopsWithIt) {
  start();
  // Without On-Demand the save alone starts nothing, as the empty list after the first service
  // shows. The start after the restart therefore comes from the stored enabled flag.
  ASSERT_EQ(call(proxy_call::kSaveConfiguration, configuration(true, false)), kOk);
  service_.reset();
  EXPECT_TRUE(recorder_.calls().empty());

  start();
  ASSERT_TRUE(status_becomes("connected"));
  service_->stop();
  // Waiting for the end of the service makes sure that its stop has reached the provider before
  // the list is read.
  service_->wait();
  EXPECT_EQ(recorder_.calls(), (std::vector<std::string>{"start", "stop 0"}));
}

TEST_F(ProxyServiceTest, MessagesReachOnlyARunningProvider) {
  start();
  auto reply = raw_call(proxy_call::kMessage, "anything");
  ASSERT_TRUE(reply) << reply.error();
  // The call itself succeeds and its reply is null. The message is not kept for later either:
  // "anything" is missing from the list at the end.
  EXPECT_EQ(*reply, std::nullopt);

  ASSERT_EQ(call(proxy_call::kSaveConfiguration, configuration(true, true)), kOk);
  ASSERT_TRUE(status_becomes("connected"));
  reply = raw_call(proxy_call::kMessage, "first");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, std::nullopt);  // the provider answered nothing
  recorder_.message_reply = R"({"state":"connected"})";
  reply = raw_call(proxy_call::kMessage, "second");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, R"({"state":"connected"})");
  EXPECT_EQ(recorder_.calls(),
            (std::vector<std::string>{"start", "message first", "message second"}));
}

TEST_F(ProxyServiceTest, SleepAndWakeReachOnlyARunningProvider) {
  start();
  ASSERT_TRUE(sleep_.will_sleep);
  std::mutex mutex;
  std::condition_variable slept;
  int done = 0;
  // The lock is taken only after will_sleep returns. The completion locks the same mutex and may
  // run inside that call, where a lock already held by this thread would deadlock.
  const auto let_sleep = [&] {
    sleep_.will_sleep([&] {
      std::lock_guard lock(mutex);
      ++done;
      slept.notify_all();
    });
    std::unique_lock lock(mutex);
    return slept.wait_for(lock, 30s, [&] { return done > 0; });
  };
  // Without a proxy the machine may sleep at once.
  EXPECT_TRUE(let_sleep());
  sleep_.did_wake();

  ASSERT_EQ(call(proxy_call::kSaveConfiguration, configuration(true, true)), kOk);
  ASSERT_TRUE(status_becomes("connected"));
  // Without this reset the count from the first round would satisfy the wait before the provider
  // had answered.
  done = 0;
  EXPECT_TRUE(let_sleep());
  sleep_.did_wake();
  // One "sleep" and one "wake" for two rounds: the first round, with no proxy running, reached no
  // provider.
  EXPECT_EQ(recorder_.wait_for(3), (std::vector<std::string>{"start", "sleep", "wake"}));
}

TEST_F(ProxyServiceTest, TheSyncGoesToItsHandlerAndUnknownKindsGetNull) {
  start();
  auto reply = raw_call(proxy_call::kSync, R"({"settings":{}})");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, R"(synced {"settings":{}})");
  // A kind the service does not know is still answered, with a null reply and not with a failed
  // call.
  reply = raw_call(99, "{}");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, std::nullopt);
}

TEST_F(ProxyServiceTest, WithoutCallersEveryoneIsRefused) {
  start(std::nullopt);
  // Here the call itself fails, unlike the null replies above.
  EXPECT_FALSE(raw_call(proxy_call::kStatus));
}

}  // namespace
}  // namespace qv::netext
