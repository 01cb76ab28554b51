// The provider sync over a real socket: the proxy's listener in this process, links from this
// process and from forked children with ids of their own.

#include "qv/browser_core/provider_sync.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "qv/xpc/call.hpp"
#include "record_builders.hpp"
#include "store_fixture.hpp"

namespace qv::browser_core::testing {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path kSelf = std::filesystem::read_symlink("/proc/self/exe");

class ProviderSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve as the proxy";
  }
  // The listener goes first because its handler uses the mutex and the lists declared after it,
  // which would otherwise be destroyed while a request could still come in.
  void TearDown() override { listener_.reset(); }

  // The proxy: stores the settings it gets and answers `snapshot_`; holds its answers back
  // while `hold_` is set.
  void listen(std::optional<Requirement> requirement) {
    auto opened = ProviderListener::open(
        socket_, std::move(requirement),
        [this](ProviderSyncRequest request, std::function<void(ProviderSnapshot)> done) {
          // The lock guards what the test body reads from its own thread. A request is recorded
          // before the hold is looked at, so calls() counts those still waiting for an answer.
          std::lock_guard lock(mutex_);
          received_.push_back(request.settings);
          if (hold_) {
            held_.push_back(std::move(done));
            arrived_.notify_all();
            return;
          }
          done(snapshot_);
        });
    ASSERT_TRUE(opened) << opened.error();
    listener_ = std::move(*opened);
  }

  Team team() const { return {.group = group_id_, .programs = {kSelf}}; }
  ProviderLink link(std::chrono::milliseconds timeout = 30s) const {
    return ProviderLink(socket_, providerRequirement(kSelf), timeout);
  }
  std::size_t calls() {
    std::lock_guard lock(mutex_);
    return received_.size();
  }

  TempFolder folder_;
  std::filesystem::path socket_ = folder_.path() / "run" / "browser-proxy.sock";
  SharedStore app_{folder_.path() / "app-state"};
  gid_t group_id_ = unused_gid();
  std::unique_ptr<ProviderListener> listener_;
  ProviderSnapshot snapshot_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<SharedSettings> received_;
  bool hold_ = false;
  std::vector<std::function<void(ProviderSnapshot)>> held_;
};

TEST_F(ProviderSyncTest, RequestsThatDoNotDecodeGetNullWithoutTheHandler) {
  listen(teamRequirement(team()));
  // Calls below ProviderLink, which builds its own request and so could not send these malformed
  // bodies.
  const xpc::CallOptions options{
      .socket_path = socket_, .service = providerRequirement(kSelf), .timeout = 30s};
  struct Case {
    std::string body;
    bool handled;
  };
  // Settings must be an object with fields of the right type, but an empty object passes as the
  // defaults. A revision given as a string is refused.
  const std::vector<Case> cases = {
      {"not JSON", false},          {"{}", false},
      {R"({"settings":5})", false}, {R"({"settings":{"rev":"5"}})", false},
      {R"({"settings":{}})", true}, {R"({"settings":{"rev":5,"desired":true}})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto before = calls();
    const auto reply = xpc::call(options, kSyncCall, c.body);
    // The call itself succeeds in each row. A refused body shows only as an empty optional inside
    // the reply, so the two levels are checked apart.
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->has_value(), c.handled);
    EXPECT_EQ(calls() - before, c.handled ? 1u : 0u);
    if (c.handled) {
      // Runtime and account are absent from the default snapshot and are left out of the text,
      // while the empty server list is written.
      EXPECT_EQ(**reply, R"({"servers":[]})");
    }
  }
  EXPECT_EQ(received_.back().rev, 5);
  EXPECT_TRUE(received_.back().desired);
  EXPECT_EQ(received_.front(), SharedSettings{});
}

TEST_F(ProviderSyncTest, MirrorWritesOrRemovesTheAppsFiles) {
  listen(teamRequirement(team()));
  RuntimeState runtime;
  runtime.appliedRev = 4;
  runtime.status = ConnectionStatus::connected;
  runtime.heartbeat = 1234.5;
  const auto exit = server("de-1", "https://probe.de1.quorvel.net/check");
  const auto signed_in = account("ada@example.com");
  // This raises the stored revision to 1, which the proxy must then receive with the wish.
  ASSERT_TRUE(app_.updateSettings([](SharedSettings& s) -> Expected<void> {
    s.desired = true;
    return {};
  }));
  struct Case {
    const char* name;
    ProviderSnapshot snapshot;
  };
  // The order matters: the second snapshot has to remove the files that the first one wrote.
  const std::vector<Case> cases = {
      {"everything", snapshot(runtime, {exit}, signed_in)},
      {"no runtime, no account", snapshot(std::nullopt, {}, std::nullopt)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    snapshot_ = c.snapshot;
    EXPECT_TRUE(link().sync(app_));
    EXPECT_EQ(app_.snapshot(), c.snapshot);  // the runtime keeps the heartbeat it carried
    EXPECT_EQ(std::filesystem::exists(app_.directory() / "runtime.json"),
              c.snapshot.runtime.has_value());
    EXPECT_EQ(std::filesystem::exists(app_.directory() / "account.json"),
              c.snapshot.account.has_value());
  }
  EXPECT_TRUE(received_.back().desired);
  EXPECT_EQ(received_.back().rev, 1);
}

TEST_F(ProviderSyncTest, CallersOutsideTheTeamAreRefused) {
  listen(teamRequirement(team()));
  const TempFolder user_state;
  const uid_t user = unused_uid();
  // The child runs as this user and needs to own the folder in which it opens its store.
  ASSERT_EQ(::chown(user_state.path().c_str(), user, group_id_), 0);
  struct Case {
    const char* name;
    gid_t gid;
    int status;
  };
  // Both rows run as the same user, so the group alone decides.
  const std::vector<Case> cases = {
      {"a member of the product group", group_id_, 0},
      {"another group", group_id_ + 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = calls();
    // The child hands back only an exit status. The handler's count is kept in this process, and
    // shows that a refused caller was turned away before its request reached the handler.
    const int status = run_as(user, c.gid, [&] {
      const SharedStore store(user_state.path());
      return link().sync(store) ? 0 : 1;
    });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(calls() - before, c.status == 0 ? 1u : 0u);
  }
}

TEST_F(ProviderSyncTest, NoRequirementRefusesEveryone) {
  listen(std::nullopt);
  EXPECT_FALSE(link().sync(app_));
  // A link without a requirement makes no call at all.
  listener_.reset();
  // This listener would accept the test process, so the refusal below comes from the link. The
  // count is still 0 at the end, which also covers the first half.
  listen(teamRequirement(team()));
  EXPECT_FALSE(ProviderLink(socket_, std::nullopt, 30s).sync(app_));
  EXPECT_EQ(calls(), 0u);
}

TEST_F(ProviderSyncTest, ASilentProxyTimesTheLinkOutAndItsLateReplyIsIgnored) {
  listen(teamRequirement(team()));
  put(app_.directory() / "servers.json", "[]");
  const auto servers_before = slurp(app_.directory() / "servers.json");
  hold_ = true;
  EXPECT_FALSE(link(300ms).sync(app_));
  {
    // The link may give up before the handler has run, so the test waits for the held request; the
    // 30 s limit turns a lost request into a failure rather than a hang.
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(arrived_.wait_for(lock, 30s, [&] { return !held_.empty(); }));
  }
  snapshot_.account = account("late@example.com");
  // The late answer carries an account that would show up as a file if it were still taken.
  for (auto& done : held_) done(snapshot_);
  EXPECT_FALSE(std::filesystem::exists(app_.directory() / "account.json"));
  EXPECT_EQ(slurp(app_.directory() / "servers.json"), servers_before);
  hold_ = false;
  // The same listener answers again once nothing is held, so a timed-out call does not spoil the
  // next one.
  EXPECT_TRUE(link().sync(app_));
  EXPECT_EQ(app_.account(), snapshot_.account);
}

TEST_F(ProviderSyncTest, ANullReplyLeavesTheFiles) {
  auto nulls = xpc::Listener::open(
      {.socket_path = socket_, .callers = xpc::PeerPolicy{}},
      [](std::uint8_t, std::string, xpc::Listener::Reply reply) { reply(std::nullopt); });
  ASSERT_TRUE(nulls) << nulls.error();
  put(app_.directory() / "account.json", R"({"email":"ada@example.com","plan":"plus"})");
  // Null is a failure, not an empty snapshot, which would have removed account.json.
  EXPECT_FALSE(link().sync(app_));
  EXPECT_TRUE(app_.account());
}

TEST(OwnTeamIdentifier, AnInstalledProgramHasTheTeam) {
  if (!xpc::check_installed(kSelf)) GTEST_SKIP() << "this build is not installed as root's";
  EXPECT_EQ(ownTeamIdentifier(), std::optional<std::string>(kTeamIdentifier));
}

}  // namespace
}  // namespace qv::browser_core::testing
