/*
 * Tests how ExitSession gets, reuses, renews and closes the lease behind an exit credential. The
 * fixture tests script the answers of FakeService, move a virtual clock with at(), drive one call
 * to its end with run(), and then compare the recorded requests. As these are recorded on arrival,
 * the lists check the order of lease calls and not just their number. One further test checks the
 * renewal date arithmetic alone, and the last drives the same class through pairing, leases and
 * revocation against a local service on the real clock.
 */
#include "qv/browser_proxy_core/exit_session.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "qv/base/clock.hpp"
#include "qv/browser_core/pairing_api.hpp"
#include "qv/browser_core/validation.hpp"
#include "qv/local_service/local_service.hpp"
#include "qv/system_trust/system_trust.hpp"
#include "run_call.hpp"
#include "virtual_clock.hpp"

namespace qv::browser_proxy_core {
namespace {

using namespace browser_core;
using namespace std::chrono_literals;

using browser_core::test_support::run;

// A whole number of seconds, in milliseconds, because the virtual clock is constructed from
// seconds.
constexpr double kStart = 1'700'000'000'000;

// The service and the exit in one: credentials as scripted, lease calls acknowledged for the
// credential whose password they carry unless a status is scripted for the action.
class FakeService final : public HTTPTransport {
 public:
  asio::awaitable<Result<HttpResponse, TransportError>> send(HttpRequest request) override {
    co_return answer(std::move(request));
  }
  Result<HttpResponse, TransportError> answer(HttpRequest request) {
    const auto slash = request.url.rfind('/');
    // The last path segment alone tells the calls apart: "credentials" asks for a credential, and
    // the rest are lease actions such as "open", "renew" and "close".
    const std::string last = request.url.substr(slash + 1);
    if (last == "credentials") {
      asked.push_back(nlohmann::json::parse(request.body));
      // A script that has run out answers 500, so a request the test did not plan for shows up as
      // a failure.
      if (credentials.empty()) return HttpResponse{500, std::string("{}")};
      auto next = credentials.front();
      credentials.pop_front();
      if (next.password.empty()) {
        return HttpResponse{static_cast<std::uint16_t>(refusal), std::string("{}")};
      }
      // Remembered by password, as a lease call carries only that as its bearer and the reply has
      // to name the matching session.
      by_password[next.password] = next;
      return HttpResponse{200, encode(next)};
    }
    // Recorded before the scripted status is looked up, so refused and unreachable calls appear in
    // the list too.
    actions.push_back(last);
    if (auto scripted = lease_status.find(last); scripted != lease_status.end()) {
      if (scripted->second == 0) return unexpected(TransportError{"down"});
      return HttpResponse{static_cast<std::uint16_t>(scripted->second), "{}"};
    }
    // at() throws for a password that was never issued, so a lease call with a wrong credential
    // cannot be acknowledged.
    const auto& c = by_password.at(std::string(request.bearer.view()));
    return HttpResponse{
        200,
        nlohmann::json{{"version", 1}, {"session", *c.session}, {"expiresAt", c.expiresAt}}.dump()};
  }

  std::deque<Credential> credentials;  // an empty password answers `refusal`
  int refusal = 500;
  std::map<std::string, int> lease_status;  // action -> status; 0: unreachable
  std::map<std::string, Credential> by_password;
  std::vector<nlohmann::json> asked;
  std::vector<std::string> actions;
};

Server exit_server(const std::string& id = "s1") {
  Server s;
  s.id = id;
  s.country = "DE";
  s.city = "F";
  s.code = "de";
  s.host = "exit.test";
  s.port = 443;
  s.available = true;
  s.probeUrl = "https://probe.test/x";
  // These numbers agree with what issued() writes into a credential: lease version 1, a life of
  // 600 seconds and renewal after 480.
  s.lease = LeasePolicy{1, 600, 480};
  return s;
}

class FixedRandom final : public RandomSource {
 public:
  // Counts up, so a test can name the nonce it expects: the first is "nonce-1".
  std::string uuid() override { return "nonce-" + std::to_string(++count_); }
  // Returns the lower bound, which takes chance out of anything drawn from a range.
  double uniform(double low, double) override { return low; }

 private:
  int count_ = 0;
};

class ExitSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a string literal, because mkdtemp writes the chosen name over the X
    // characters.
    char pattern[] = "/tmp/qv-exit-session-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    identity_ = std::make_shared<BrowserIdentity>(dir_ / "identity.json", false);
    // Built here and not in the member list, since it needs the identity file inside the new
    // directory.
    session_.emplace(
        context_.get_executor(),
        BrowserAPI(
            "https://api.test/browser", service_, std::nullopt, [this] { return time(); }, random_),
        identity_, clock_,
        [this]() -> std::optional<base::SecureString> {
          // Clearing signed_in_ makes the session see no token, as after signing out.
          if (!signed_in_) return std::nullopt;
          return base::SecureString("tok");
        },
        random_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::chrono::system_clock::time_point time() const {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double, std::milli>(clock_.unix_millis())));
  }

  // Moves the virtual clock to `offset` milliseconds after kStart, forward or back.
  void at(std::int64_t offset) {
    using std::chrono::milliseconds;
    // set_unix_seconds() takes whole seconds, so the clock is first brought to a full second and
    // the milliseconds are added last. From offset 479'999 to 480'000, whole is 999, the clock
    // advances by 1, is set to second 1'700'000'480 and advances by 0. When it already stands on a
    // full second, the outer modulo makes the first step 0 and not 1000.
    const auto whole = static_cast<std::int64_t>(clock_.unix_millis()) % 1000;
    clock_.advance(milliseconds((1000 - whole) % 1000));
    const std::int64_t target = static_cast<std::int64_t>(kStart) + offset;
    clock_.set_unix_seconds(target / 1000);
    clock_.advance(milliseconds(target % 1000));
  }

  // Runs one operation of the session to its end on the session's context.
  template <class T>
  T run(asio::awaitable<T> call) {
    auto result = asio::co_spawn(context_, std::move(call), asio::use_future);
    // A context that ran out of work stays stopped, so without restart() the second call of a test
    // would never run. get() then returns the value or rethrows what the coroutine threw.
    context_.restart();
    context_.run();
    return result.get();
  }

  // A lease-bound credential for `mode` issued now, with `session`; the service fills in the
  // nonce from the request.
  Credential issued(std::int64_t mode, char session, std::int64_t epoch = 1) {
    Credential c;
    c.username = "u";
    // Each password is new, so entries in by_password do not replace each other and two
    // credentials of one session still differ.
    c.password = "p" + std::to_string(++issued_);
    // Times count from the moment of this call, so the clock has to stand where the test wants the
    // credential issued. At kStart, renewal is due at offset 480'000 and expiry at 600'000.
    const double now = clock_.unix_millis();
    c.issuedAt = now;
    c.authorizationSeconds = 600;
    c.expiresAt = now + 600'000;
    c.renewAt = now + 480'000;
    const auto end = endpoint(exit_server(), mode);
    c.host = end.host;
    c.port = end.port;
    c.mode = mode;
    c.node = "s1";
    c.leaseVersion = 1;
    // One repeated character gives a 64-character session, and equal characters mean the same
    // lease.
    c.session = std::string(64, session);
    c.identityEpoch = epoch;
    return c;
  }
  std::size_t lease_keys() const {
    std::ifstream in(dir_ / "identity.json");
    // The file may not exist yet, which counts as no keys.
    if (!in) return 0;
    return nlohmann::json::parse(in)["leaseKeys"].size();
  }

  asio::io_context context_;
  base::VirtualClock clock_{static_cast<std::int64_t>(kStart / 1000)};
  int issued_ = 0;
  bool signed_in_ = true;
  std::filesystem::path dir_;
  std::shared_ptr<FakeService> service_ = std::make_shared<FakeService>();
  std::shared_ptr<FixedRandom> random_ = std::make_shared<FixedRandom>();
  std::shared_ptr<BrowserIdentity> identity_;
  // Declared last and so destroyed first, before the context and clock it was built with.
  std::optional<ExitSession> session_;
};

TEST_F(ExitSessionTest, ReusesUntilTheRenewalTimeThenRenews) {
  service_->credentials = {issued(1, 'a'), issued(1, 'a')};
  auto first = run(session_->credential(exit_server(), 1));
  ASSERT_TRUE(first) << user_message(first.error(), "?");
  EXPECT_EQ(first->sessionNonce, "nonce-1");
  EXPECT_EQ(service_->actions, (std::vector<std::string>{"open"}));
  // One millisecond before renewAt the stored credential is returned without a request; at renewAt
  // itself it is renewed.
  at(479'999);
  EXPECT_EQ(*run(session_->credential(exit_server(), 1)), *first);
  EXPECT_EQ(service_->asked.size(), 1u);
  at(480'000);
  auto renewed = run(session_->credential(exit_server(), 1));
  ASSERT_TRUE(renewed);
  EXPECT_EQ(service_->actions, (std::vector<std::string>{"open", "renew"}));
  // The renewal request repeats the nonce and epoch of the first credential, and the count of one
  // key shows that renewing adds none.
  EXPECT_EQ(service_->asked[1]["sessionNonce"], "nonce-1");
  EXPECT_EQ(service_->asked[1]["identityEpoch"], 1);
  EXPECT_EQ(lease_keys(), 1u);
}

TEST_F(ExitSessionTest, AnotherModeClosesTheOldLeaseFirst) {
  service_->credentials = {issued(1, 'a'), issued(6, 'b')};
  ASSERT_TRUE(run(session_->credential(exit_server(), 1)));
  auto other = run(session_->credential(exit_server(), 6));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->port, 448);
  // The close stands between the two opens: the session gives up the lease for mode 1 before it
  // opens the one for mode 6.
  EXPECT_EQ(service_->actions, (std::vector<std::string>{"open", "close", "open"}));
  EXPECT_EQ(lease_keys(), 1u);  // the closed lease's key went
}

TEST_F(ExitSessionTest, RenewalOutcomes) {
  const struct {
    const char* name;
    Credential answer;
    int refused;  // the status of a refused renewal; then `answer` is not used
    bool kept;
    std::vector<std::string> actions;
    std::string message;
  } cases[] = {
      {"same epoch, same session", issued(1, 'a'), 0, true, {"open", "renew"}, ""},
      {"same epoch, other session",
       issued(1, 'e'),
       0,
       true,
       {"open"},
       "Authorization session changed. Reconnect to authorize this browser."},
      {"other epoch", issued(1, 'e', 2), 0, true, {"open", "open", "close"}, ""},
      {"refused 401", {}, 401, false, {"open", "close"}, "Please sign in again."},
      {"refused 409", {}, 409, false, {"open", "close"}, "Service unavailable (409)."},
      {"failed 500", {}, 500, true, {"open"}, "Service unavailable (500)."},
  };
  for (const auto& c : cases) {
    session_->reset();
    service_->actions.clear();
    service_->refusal = c.refused;
    // Puts the clock back before the credential is issued, so that it again falls due at 480'000
    // in each round.
    at(0);
    // A default Credential has an empty password, which makes the fake answer with the refusal
    // status set above.
    service_->credentials = {issued(1, 'a'), c.refused ? Credential{} : c.answer};
    ASSERT_TRUE(run(session_->credential(exit_server(), 1))) << c.name;
    // A copy, because the renewal may replace or clear what current() refers to.
    const Credential before = *session_->current();
    at(480'000);
    auto got = run(session_->credential(exit_server(), 1));
    EXPECT_EQ(service_->actions, c.actions) << c.name;
    if (c.message.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << user_message(got.error(), "?");
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(user_message(got.error(), "?"), c.message) << c.name;
      EXPECT_EQ(session_->current().has_value(), c.kept) << c.name;
      if (c.kept) {
        EXPECT_EQ(*session_->current(), before) << c.name;
      }
    }
  }
}

TEST_F(ExitSessionTest, UnreachableClosesWaitAndAreBounded) {
  service_->credentials = {issued(1, 'a')};
  ASSERT_TRUE(run(session_->credential(exit_server(), 1)));
  // Status 0 stands for a transport error, so the close gets no answer and the lease has to wait
  // in unclosed().
  service_->lease_status["close"] = 0;
  run(session_->close());
  ASSERT_EQ(session_->unclosed().size(), 1u);
  EXPECT_FALSE(run(session_->closeLease(session_->unclosed()[0])));
  EXPECT_EQ(session_->unclosed().size(), 1u);  // the same session is not kept twice
  for (int i = 0; i < 40; ++i) {
    Credential c = issued(1, 'a');
    // The running number at the end keeps the 40 sessions distinct: i = 12 ends in "212", i = 2 in
    // "22". Equal ones would be merged and the limit would not be reached.
    c.session = std::string(63, 'b') + static_cast<char>('0' + i % 10) + std::to_string(i);
    (void)run(session_->closeLease(c));
  }
  EXPECT_EQ(session_->unclosed().size(), ExitSession::kMaxUnclosed);

  // The next open closes what waits once the exit is back; 409 counts as closed.
  session_->reset();
  service_->credentials = {issued(1, 'c')};
  ASSERT_TRUE(run(session_->credential(exit_server(), 1)));
  run(session_->close());
  service_->lease_status["close"] = 409;
  service_->credentials = {issued(1, 'd')};
  service_->actions.clear();
  ASSERT_TRUE(run(session_->open(exit_server(), 1)));
  EXPECT_TRUE(session_->unclosed().empty());
  // A single close shows that reset() dropped the entries waiting before it, so only the lease
  // opened after it was still to be closed.
  EXPECT_EQ(service_->actions, (std::vector<std::string>{"close", "open"}));

  // Expired or not lease-bound: settled without a call.
  service_->actions.clear();
  Credential plain = issued(1, 'e');
  // Without a lease version there is no lease to close, so the call succeeds at once.
  plain.leaseVersion.reset();
  EXPECT_TRUE(run(session_->closeLease(plain)));
  Credential old = issued(1, 'f');
  // Expiry is inclusive: a credential whose expiresAt equals the current time is already over.
  old.expiresAt = clock_.unix_millis();
  EXPECT_TRUE(run(session_->closeLease(old)));
  EXPECT_TRUE(service_->actions.empty());
}

TEST_F(ExitSessionTest, WithoutTokenNothingChangesAndResetSendsNothing) {
  service_->credentials = {issued(1, 'a')};
  ASSERT_TRUE(run(session_->credential(exit_server(), 1)));
  const auto before = *session_->current();
  signed_in_ = false;
  // Another mode would normally close the old lease first. The missing token must be noticed
  // before that, or the credential checked below would be gone.
  auto got = run(session_->open(exit_server(), 6));
  ASSERT_FALSE(got);
  EXPECT_EQ(std::get<BrowserAPIError>(got.error()),
            BrowserAPIError::unauthorized("Please sign in again."));
  EXPECT_EQ(*session_->current(), before);
  service_->actions.clear();
  session_->reset();
  EXPECT_FALSE(session_->current());
  EXPECT_TRUE(service_->actions.empty());
  // reset() forgets the credential in memory only; the lease key stays in the identity file.
  EXPECT_EQ(lease_keys(), 1u);
}

TEST(ExitSessionDates, RenewalDate) {
  Credential c;
  c.renewAt = 1'700'000'000'000;
  c.expiresAt = 1'700'000'100'000;
  const auto seconds = [](std::chrono::system_clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
  };
  // With lease version 1 the 4 passed in is a lead in seconds: renewAt is second 1'700'000'000, so
  // the date is 1'699'999'996.
  c.leaseVersion = 1;
  EXPECT_DOUBLE_EQ(seconds(ExitSession::renewalDate(c, 4)), 1'699'999'996);
  // With version 2 the lead is not applied, and the date is renewAt itself.
  c.leaseVersion = 2;
  EXPECT_DOUBLE_EQ(seconds(ExitSession::renewalDate(c, 4)), 1'700'000'000);
  // With neither version nor renewAt the date comes from expiresAt: 1'700'000'100 less 90 seconds
  // is 1'700'000'010.
  c.leaseVersion.reset();
  c.renewAt.reset();
  EXPECT_DOUBLE_EQ(seconds(ExitSession::renewalDate(c, 4)), 1'700'000'010);
}

// Against the local service and its HTTP/2 exit.
TEST(ExitSessionService, DownExitKeepsTheLeaseUntilTheNextOpen) {
  qv::local_service::LocalService::Options options;
  qv::local_service::BrowserExitOptions exit;
  exit.host_name = "127.0.0.1";
  options.browser.exits = {exit};
  auto started = qv::local_service::LocalService::start(std::move(options));
  ASSERT_TRUE(started) << started.error();
  auto& service = **started;
  // Must come before the first request, which would otherwise fail on the local service's own
  // certificate authority.
  system_trust::trust_only(service.ca_file());
  asio::thread_pool pool(2);
  auto transport = std::make_shared<CurlTransport>(pool);
  char pattern[] = "/tmp/qv-exit-world-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  auto identity =
      std::make_shared<BrowserIdentity>(std::filesystem::path(pattern) / "identity.json", false);
  auto device = identity->deviceKey();
  ASSERT_TRUE(device);

  PairingAPI pairing(service.base_url(), transport);
  // Pairing runs in order: start yields a user code, the service approves it, and only then does
  // poll return the token that is stored in the identity. The code is tied to the device key by
  // its thumbprint, so the same key has to sign the later requests.
  auto code = run(pairing.start("fp", "n", "1", device->thumbprint()));
  ASSERT_TRUE(code);
  ASSERT_TRUE(
      service.decide_device_code(code->userCode, qv::local_service::DeviceCodeState::approved));
  auto polled = run(pairing.poll(*code));
  ASSERT_TRUE(polled);
  ASSERT_TRUE(
      identity->setToken(base::SecureString(std::get<PairingPoll::approved>(polled->value).token)));

  const auto key = *device;
  BrowserAPI api(
      service.base_url() + "/browser", transport,
      Prover([key](std::string_view method, std::string_view url, std::string_view bearer) {
        // A fresh time and identifier go into each proof, so no two requests carry the same one.
        return key.proof(method, url, bearer, std::chrono::system_clock::now(),
                         system_random()->uuid());
      }));
  asio::io_context context;
  base::SystemWallClock wall;
  ExitSession session(context.get_executor(), api, identity, wall,
                      [identity] { return identity->token(); });
  // From here on this lambda hides the shared run(), because the session's calls belong on the
  // context it was built with.
  const auto run = [&context]<class T>(asio::awaitable<T> call) {
    auto result = asio::co_spawn(context, std::move(call), asio::use_future);
    context.restart();
    context.run();
    return result.get();
  };
  auto servers = run(api.servers(*identity->token()));
  ASSERT_TRUE(servers);
  const Server server = servers->front();

  auto first = run(session.credential(server, 1));
  ASSERT_TRUE(first) << user_message(first.error(), "?");
  ASSERT_EQ(service.leases().size(), 1u);
  // With the exit down the close cannot arrive, so the lease remains both in unclosed() and at the
  // service.
  service.exit("exit-1")->set_down(true);
  run(session.close());
  ASSERT_EQ(session.unclosed().size(), 1u);
  EXPECT_EQ(service.leases().size(), 1u);
  service.exit("exit-1")->set_down(false);

  auto second = run(session.open(server, 1));
  ASSERT_TRUE(second) << user_message(second.error(), "?");
  EXPECT_TRUE(session.unclosed().empty());
  const auto leases = service.leases();
  // One lease, carrying the second session, shows that open() closed the waiting lease once the
  // exit answered again.
  ASSERT_EQ(leases.size(), 1u);
  EXPECT_EQ(leases[0].session, *second->session);

  // A revoked token: the renewal is a denial, and the credential goes.
  service.revoke_browser_tokens();
  auto revoked = run(session.renew(server, 1));
  ASSERT_FALSE(revoked);
  EXPECT_EQ(std::get<BrowserAPIError>(revoked.error()).kind(), BrowserAPIError::Kind::unauthorized);
  EXPECT_FALSE(session.current());
  std::filesystem::remove_all(pattern);
}

}  // namespace
}  // namespace qv::browser_proxy_core
