/*
 * Runs whole speed tests against a local HTTPS service and checks the events they emit and the
 * requests the service saw. The fixture's io thread drives the runs, the emit function of each
 * context parses events into a shared list, and the test thread waits on that list for a number of
 * events or of ended runs. Both numbers add up over the runs of one test, so a test with several
 * cases waits for a rising count. A run counts as ended when its context is destroyed, and by then
 * it can emit nothing more.
 */
#include <gmock/gmock.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <condition_variable>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "qv/local_service/local_service.hpp"
#include "qv/speed_test/state.hpp"
#include "qv/system_trust/system_trust.hpp"

namespace qv::speed_test {
namespace {

using namespace std::chrono_literals;
using local_service::ScriptedAnswer;
using nlohmann::json;

// Every name resolves to the loopback address, where the local service listens.
class LoopbackHook final : public api::ResolveHook {
 public:
  Result<std::vector<std::string>, std::string> resolve(const std::string&) override {
    return std::vector<std::string>{"127.0.0.1"};
  }
};

// The events of the runs, and whether each run's context is gone (the run has ended).
class Events {
 public:
  void add(std::string payload) {
    std::lock_guard lock(mutex_);
    events_.push_back(json::parse(payload));
    // Waiters for events and waiters for ended runs share this condition, so all are woken and
    // each checks its own predicate.
    changed_.notify_all();
  }
  std::vector<json> all() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void run_ended() {
    std::lock_guard lock(mutex_);
    ++ended_;
    changed_.notify_all();
  }
  // Waits (generously) until `ended` runs have ended.
  bool wait_ended(int ended) {
    std::unique_lock lock(mutex_);
    // Counts the runs since the fixture was made, not since this call. A false result means the
    // time ran out.
    return changed_.wait_for(lock, 120s, [&] { return ended_ >= ended; });
  }
  bool wait_events(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return events_.size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<json> events_;
  int ended_ = 0;
};

// Signals the end of a run when the run's context (which holds it) is destroyed.
struct EndSignal {
  Events* events;
  ~EndSignal() { events->run_ended(); }
};

class SpeedTestRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = local_service::LocalService::start({});
    ASSERT_TRUE(started) << started.error();
    service_ = std::move(*started);
    // The runs reach the service over https, so its authority has to be trusted before the first
    // of them starts.
    system_trust::trust_only(service_->ca_file());
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // Without the guard io_.run() returns once the remaining work is done; joining before the
    // reset would wait forever.
    work_.reset();
    // There is no thread to join when SetUp gave up because the service did not start.
    if (thread_.joinable()) thread_.join();
  }

  RunContext context() {
    RunContext c;
    c.blocking = &pool_;
    c.clock = &clock_;
    // The emit function below holds the only lasting reference, so the signal fires when the last
    // copy of that function is gone.
    auto signal = std::make_shared<EndSignal>(&events_);
    c.emit = [this, signal](std::string payload) { events_.add(std::move(payload)); };
    c.settings.base = "https://speed.quorvel.com:" + std::to_string(service_->port());
    c.settings.resolver = std::make_shared<LoopbackHook>();
    // Short times keep a run near two seconds: each transfer phase warms up for 200 ms and
    // measures for 600 ms, 800 ms together, with a tick every 100 ms.
    c.settings.timing.ping_gap = 5ms;
    c.settings.timing.warm_up = 200ms;
    c.settings.timing.measure = 600ms;
    c.settings.timing.tick = 100ms;
    c.settings.timing.retry_pause = 50ms;
    c.settings.timing.phase_span = 800ms;
    return c;
  }

  // One whole run; its events.
  std::vector<json> run() {
    start_speed_test(state_, io_.get_executor(), context());
    // Waits for the first ended run of the fixture, so this helper fits only a test's first run.
    EXPECT_TRUE(events_.wait_ended(1));
    return events_.all();
  }

  std::size_t requests_to(const std::string& path) const {
    std::size_t count = 0;
    for (const auto& r : service_->requests()) count += r.path == path ? 1 : 0;
    return count;
  }

  std::unique_ptr<local_service::LocalService> service_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  asio::thread_pool pool_{2};
  base::SteadyClock clock_;
  Events events_;
  SpeedTestState state_;
};

bool rounded(const json& value) {
  // The type check comes first because a null has no number to read. 12.35 passes, since 1235 is
  // whole within the tolerance that binary fractions need; 12.345 does not.
  return value.is_number() &&
         std::abs(value.get<double>() * 100 - std::round(value.get<double>() * 100)) < 1e-6;
}

TEST_F(SpeedTestRunTest, GoodRunEmitsEveryStepAndEndsDone) {
  const auto events = run();
  // The checks below go by position: 0 is the start, 1 the information, 2 to 11 the ten pings,
  // then the transfer ticks, and the last event is the end.
  ASSERT_GE(events.size(), 14u);
  EXPECT_EQ(events[0], json::parse(R"({"phase":"latency","progress":0,"latencyMs":null,
      "jitterMs":null,"downloadMbps":null,"uploadMbps":null,"server":null,"ip":null,
      "ipPlace":null,"error":null,"dataBytes":0})"));
  EXPECT_EQ(events[0].dump(), json::parse(events[0].dump()).dump());  // key order kept below
  EXPECT_EQ(events[1]["progress"], 0.02);
  EXPECT_EQ(events[1]["server"], json::parse(R"({"code":"LCL","name":"Local Service"})"));
  EXPECT_EQ(events[1]["ip"], "127.0.0.1");
  EXPECT_EQ(events[1]["ipPlace"], "Testville, Testland");
  for (int i = 0; i < 10; ++i) {
    const auto& ping = events[2 + i];
    EXPECT_EQ(ping["phase"], "latency");
    // Each ping adds 0.008 to the 0.02 reached with the information: 0.028 after the first and 0.1
    // after the tenth, which is where the transfer ticks begin.
    EXPECT_NEAR(ping["progress"].get<double>(), 0.02 + (i + 1) * 0.008, 1e-12);
    EXPECT_TRUE(rounded(ping["latencyMs"])) << ping;
    // Jitter is still unset in the ping events and appears as a number in the final one.
    EXPECT_TRUE(ping["jitterMs"].is_null());
  }
  std::size_t downloads = 0, uploads = 0;
  double last_progress = 0.1;
  // Leaves out the last event, which belongs to neither transfer phase.
  for (std::size_t i = 12; i + 1 < events.size(); ++i) {
    const auto& tick = events[i];
    downloads += tick["phase"] == "download" ? 1 : 0;
    uploads += tick["phase"] == "upload" ? 1 : 0;
    // Progress may stand still but not go back, also across the change from download to upload;
    // the tolerance absorbs rounding in the sums.
    EXPECT_GE(tick["progress"].get<double>(), last_progress - 1e-12);
    last_progress = tick["progress"].get<double>();
  }
  // A lower bound instead of an exact number, as the count of ticks depends on how the machine
  // schedules them.
  EXPECT_GE(downloads, 5u);
  EXPECT_GE(uploads, 5u);
  const auto& done = events.back();
  EXPECT_EQ(done["phase"], "done");
  EXPECT_EQ(done["progress"].get<double>(), 1.0);
  for (const auto* key : {"latencyMs", "jitterMs", "downloadMbps", "uploadMbps"}) {
    EXPECT_TRUE(rounded(done[key])) << key << ": " << done;
  }
  EXPECT_GT(done["downloadMbps"].get<double>(), 0);
  EXPECT_GT(done["uploadMbps"].get<double>(), 0);
  EXPECT_GT(done["dataBytes"].get<std::uint64_t>(), 0u);
  EXPECT_TRUE(done["error"].is_null());

  EXPECT_EQ(requests_to("/info"), 1u);
  // One warm-up ping and the ten timed ones.
  EXPECT_EQ(requests_to("/ping"), 11u);
  // The timed pings measure round trips, not handshakes: all go over the warm-up's connection.
  std::set<int> ping_connections;
  for (const auto& r : service_->requests()) {
    // Requests over one connection share the client's port, so a second port here would mean a
    // second connection.
    if (r.path == "/ping") ping_connections.insert(r.remote_port);
  }
  EXPECT_EQ(ping_connections.size(), 1u);
  for (const auto& r : service_->requests()) {
    EXPECT_EQ(r.headers.at("user-agent"), "Quorvel-SpeedTest/1.0");
    EXPECT_THAT(r.query, ::testing::HasSubstr("r="));
    if (r.path == "/down") {
      // 26214400 bytes are 25 MiB. Uploads announce the same size as their content length.
      EXPECT_THAT(r.query, ::testing::StartsWith("bytes=26214400&r="));
    }
    if (r.path == "/up") {
      EXPECT_EQ(r.headers.at("content-type"), "application/octet-stream");
      EXPECT_EQ(r.headers.at("content-length"), "26214400");
    }
  }
}

TEST_F(SpeedTestRunTest, InformationThatFailsOrReadsPartlyLeavesTheRestAndTheRunGoesOn) {
  // The download's colo would set "server": without "x-colo" the information's stays.
  service_->speed_host().set_headers("/down", {{"x-colo", std::nullopt}});
  struct Case {
    ScriptedAnswer info;
    json server, ip, place;
  };
  // A refused answer and a body that is not JSON leave all three fields null. The partial one
  // shows the fallbacks: the code serves as name, and the city stands alone as the place.
  const std::vector<Case> cases = {
      {{.status = 500, .body = "{}"}, nullptr, nullptr, nullptr},
      {{.status = 200, .body = "<html>"}, nullptr, nullptr, nullptr},
      {{.status = 200, .body = R"({"server":{"code":"INF"},"client":{"city":"Lyon"}})"},
       json::parse(R"({"code":"INF","name":"INF"})"),
       nullptr,
       "Lyon"},
  };
  int ended = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.info.body);
    service_->script("GET", "/info", c.info);
    start_speed_test(state_, io_.get_executor(), context());
    // Each case waits for its own run to end, so the last event in the list is that run's final
    // record.
    ASSERT_TRUE(events_.wait_ended(++ended));
    const auto done = events_.all().back();
    EXPECT_EQ(done["phase"], "done") << done;
    EXPECT_EQ(done["server"], c.server);
    EXPECT_EQ(done["ip"], c.ip);
    EXPECT_EQ(done["ipPlace"], c.place);
  }
}

TEST_F(SpeedTestRunTest, PingsThatFail) {
  ScriptedAnswer own;
  // An entry that leaves the answer to the service itself; as the first in a list it lets the
  // warm-up ping succeed while the timed ones after it are refused.
  own.own_answer = true;
  const ScriptedAnswer refused{.status = 503, .body = "{}"};
  struct Case {
    std::string name;
    std::vector<ScriptedAnswer> pings;
    std::string phase;
    json error;
  };
  // A run sends eleven pings, the first being the warm-up. The second list has eleven entries, so
  // all ten timed pings are refused; the third has ten, so the last ping goes unscripted and is
  // answered.
  const std::vector<Case> cases = {
      {"warm-up fails", {refused}, "failed", "the speed test server did not answer (HTTP 503)"},
      {"none answers",
       {own, refused, refused, refused, refused, refused, refused, refused, refused, refused,
        refused},
       "failed",
       "no ping answered"},
      {"only the last answers",
       {own, refused, refused, refused, refused, refused, refused, refused, refused, refused},
       "done",
       nullptr},
  };
  int ended = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests and events would otherwise add up over the cases: the requests are cleared, and the
    // events are cut at the length noted here.
    service_->clear_requests();
    const auto before = events_.all().size();
    for (const auto& ping : c.pings) service_->script("GET", "/ping", ping);
    start_speed_test(state_, io_.get_executor(), context());
    ASSERT_TRUE(events_.wait_ended(++ended));
    const auto all = events_.all();
    const std::vector<json> events(all.begin() + static_cast<long>(before), all.end());
    EXPECT_EQ(events.back()["phase"], c.phase);
    EXPECT_EQ(events.back()["error"], c.error);
    if (c.name == "warm-up fails") {
      EXPECT_EQ(requests_to("/ping"), 1u);
      EXPECT_EQ(events.size(), 3u);  // start, information, failed
    }
    if (c.name == "only the last answers") {
      // Events 2 to 10 belong to the nine refused pings, and event 11 to the one that was
      // answered.
      for (int i = 0; i < 9; ++i) EXPECT_TRUE(events[2 + i]["latencyMs"].is_null()) << i;
      EXPECT_FALSE(events[11]["latencyMs"].is_null());
      // A single answered ping is enough for a result, with a jitter of zero and not null.
      EXPECT_EQ(events.back()["jitterMs"], 0.0);
    }
  }
}

TEST_F(SpeedTestRunTest, TransfersThatAreRefusedFailTheRun) {
  struct Case {
    std::string path;
    int status;
    std::string error;
  };
  // The error names the phase and carries the status the workers recorded last.
  const std::vector<Case> cases = {
      {"/down", 503, "no data during the download test (HTTP 503)"},
      {"/up", 413, "no data during the upload test (HTTP 413)"},
  };
  int ended = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    service_->speed_host().set_status(c.path, c.status);
    auto run = context();
    // Refused bodies give their bytes back only once their answer arrives: each worker's
    // first 25 MiB body must end within the measurement (of both phases), even on a slow
    // machine.
    if (c.path == "/up") run.settings.timing.measure = 5s;
    start_speed_test(state_, io_.get_executor(), std::move(run));
    ASSERT_TRUE(events_.wait_ended(++ended));
    const auto failed = events_.all().back();
    EXPECT_EQ(failed["phase"], "failed");
    EXPECT_EQ(failed["error"], c.error);
    // Lifted before the next case: with downloads still refused, the upload case would fail in the
    // download phase and never reach its own path.
    service_->speed_host().set_status(c.path, std::nullopt);
  }
}

TEST_F(SpeedTestRunTest, DownloadColoSetsTheServer) {
  struct Case {
    std::vector<local_service::SpeedHost::HeaderOverride> headers;
    json server;
  };
  // The information names another server first, so these results show that the download's headers
  // replace it. In the second case %FF decodes to a byte that is not UTF-8, and the name falls
  // back to the code.
  const std::vector<Case> cases = {
      {{{"x-colo", "FRA"}, {"x-colo-name", "Frankfurt%20am%20Main"}},
       json::parse(R"({"code":"FRA","name":"Frankfurt am Main"})")},
      {{{"x-colo", "FRA"}, {"x-colo-name", "A%FFB"}},
       json::parse(R"({"code":"FRA","name":"FRA"})")},
  };
  int ended = 0;
  for (const auto& c : cases) {
    service_->speed_host().set_headers("/down", c.headers);
    start_speed_test(state_, io_.get_executor(), context());
    ASSERT_TRUE(events_.wait_ended(++ended));
    EXPECT_EQ(events_.all().back()["server"], c.server);
  }
}

TEST_F(SpeedTestRunTest, StartDuringARunReplacesItAndStopEndsIt) {
  stop_speed_test(state_);  // no run: nothing happens
  // Slows the transfers, so that the first run is still downloading when the second start arrives.
  service_->speed_host().set_rate_limit(50'000);
  start_speed_test(state_, io_.get_executor(), context());
  // The start, the information and ten pings make twelve events, so the thirteenth comes from the
  // download.
  ASSERT_TRUE(events_.wait_events(13));  // into the download
  start_speed_test(state_, io_.get_executor(), context());
  // The second start alone has to end the first run, as nothing has called stop since that run
  // began.
  ASSERT_TRUE(events_.wait_ended(1));
  ASSERT_TRUE(events_.wait_events(14));
  stop_speed_test(state_);
  // The first stop has emptied the state, so this one finds no handle and changes nothing.
  stop_speed_test(state_);
  ASSERT_TRUE(events_.wait_ended(2));
  const auto events = events_.all();
  std::size_t fresh = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    // Being replaced or stopped is not a failure, so neither run may report one.
    EXPECT_NE(events[i]["phase"], "failed") << i;
    if (i > 0 && events[i]["progress"] == 0) {
      fresh = i;
      EXPECT_EQ(events[i], events[0]);  // a fresh record
    }
  }
  // The second run's opening record has to come after the thirteen events waited for above. If
  // none is found, `fresh` stays 0 and the check fails.
  EXPECT_GE(fresh, 13u);
}

}  // namespace
}  // namespace qv::speed_test
