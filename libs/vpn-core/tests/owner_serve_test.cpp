#include <chrono>

#include "owner_test_support.hpp"

namespace qv::vpn_core::testing {
namespace {

using namespace std::chrono_literals;
namespace ts = ipc::tunnel_state;
using log_level = base::log::Level;

// Runs the serve loop of the fixture's owner on its context; the test offers jobs on `jobs`.
class OwnerServeTest : public OwnerTest {
 protected:
  void start() {
    make_owner();
    auto [sender, receiver] = make_job_queue();
    jobs.emplace(std::move(sender));
    asio::co_spawn(context, Owner::serve(std::move(owner_), std::move(receiver)),
                   [this](std::exception_ptr) { served = true; });
    settle();
  }
  void settle() {
    context.poll();
    context.restart();
  }
  void advance(base::Clock::Duration by) {
    clock.advance(by, context);
    settle();
  }
  void send(Job job) {
    ASSERT_TRUE(offer(*jobs, std::move(job)));
    settle();
  }

  std::optional<JobSender> jobs;
  bool served = false;
};

TEST_F(OwnerServeTest, StartsByResumingAndWarmingUpDns) {
  start();
  EXPECT_EQ(life.calls, (std::vector<std::string>{"resume", "warm_up_dns"}));
}

TEST_F(OwnerServeTest, TheTickRunsOnlyWhileAConnectionIsLive) {
  start();
  advance(20s);
  EXPECT_EQ(life.count("check_health"), 0);

  life.connection_on_start = std::make_shared<FakeConnection>("de");
  send(Job{Job::SystemStart{}});
  EXPECT_EQ(life.count("check_health"), 1);  // the tick that fell due unobserved is taken at once

  advance(4s);
  EXPECT_EQ(life.count("check_health"), 1);
  advance(1s);
  EXPECT_EQ(life.count("check_health"), 2);
  advance(5s);
  EXPECT_EQ(life.count("check_health"), 3);
}

TEST_F(OwnerServeTest, TheNetworkLossDeadlineFallsFiveSecondsAfterTheLoss) {
  start();
  send(Job{Job::Network{0, network::Kind::None}});
  EXPECT_EQ(life.count("network_changed:None"), 1);

  advance(4s);
  EXPECT_EQ(life.count("network_gone"), 0);
  advance(1s);
  EXPECT_EQ(life.count("network_gone"), 1);
}

TEST_F(OwnerServeTest, TheAttemptsEndReachesTheLifeCycle) {
  start();
  auto [reply, answer] = base::make_one_shot<ipc::Response>();
  send(Job{Job::Request{ipc::request::Connect{"t", "nl"}, std::move(reply)}});
  ASSERT_EQ(life.count("start_attempt"), 1);

  life.attempt_sender.send(
      AttemptResult(std::shared_ptr<Connection>(std::make_shared<FakeConnection>("nl"))));
  settle();
  EXPECT_EQ(life.count("attempt_ended:nl"), 1);
}

TEST_F(OwnerServeTest, TheRetryDeadlineIsWatchedWhileARetryIsScheduled) {
  start();
  // Scheduled as the life cycle does, on the owner's state; a job wakes the loop, which reads
  // the deadline afresh at each wait.
  life.serving->retry = Retry{Intent{"t", "de"}, clock.now() + 10s};
  send(Job{Job::Sleep{}});
  advance(9s);
  EXPECT_EQ(life.count("retry_now"), 0);
  advance(1s);
  EXPECT_EQ(life.count("retry_now"), 1);
}

TEST_F(OwnerServeTest, AnAttemptThatEndsWithoutAResultStopsTheLoop) {
  start();
  send(Job{
      Job::Request{ipc::request::Connect{"t", "nl"}, base::make_one_shot<ipc::Response>().first}});
  life.attempt_sender = base::make_one_shot<AttemptResult>().first;  // the attempt's sender is gone
  settle();
  EXPECT_TRUE(served);
  EXPECT_TRUE(logs.contains(log_level::error, "owner", "connection attempts do not panic"));
}

TEST_F(OwnerServeTest, NoSourceIsPreferredWhenSeveralAreReady) {
  start();
  int deadline_first = 0;
  int job_first = 0;
  for (int trial = 0; trial < 64; ++trial) {
    send(Job{Job::Network{0, network::Kind::None}});
    clock.advance(kNetworkLossGrace);  // the deadline falls due, unobserved until the next poll
    ASSERT_TRUE(offer(*jobs, Job{Job::Adopt{}}));
    settle();
    ASSERT_GE(life.calls.size(), 2u);
    const auto& first = life.calls[life.calls.size() - 2];
    (first == "network_gone" ? deadline_first : job_first) += 1;
  }
  EXPECT_GT(deadline_first, 0);
  EXPECT_GT(job_first, 0);
}

TEST_F(OwnerServeTest, ASystemStopKeepsTheWishToBeConnected) {
  ASSERT_TRUE(store().save_state(State{true, "de"}));
  life.connection_on_start = std::make_shared<FakeConnection>("de", Traffic{1, 2});
  start();
  send(Job{Job::SystemStart{}});

  auto [done, stopped] = base::make_one_shot<void>();
  send(Job{Job::Stop{std::move(done), false}});

  EXPECT_TRUE(stopped.try_receive().has_value());
  EXPECT_EQ(life.count("stop_attempt"), 1);
  EXPECT_EQ(life.count("close:de"), 1);
  EXPECT_EQ(life.count("disconnect"), 0);
  EXPECT_EQ(reopen().state(), (State{true, "de"}));
}

TEST_F(OwnerServeTest, AStopByTheUserDisconnectsAndAGoneWaiterIsIgnored) {
  start();
  send(Job{Job::Stop{base::make_one_shot<void>().first, true}});
  EXPECT_EQ(life.count("disconnect"), 1);
}

TEST_F(OwnerServeTest, SleepLogsAndWakeRebindsBeforeTheHealthCheck) {
  auto live = std::make_shared<FakeConnection>("de");
  life.connection_on_start = live;
  start();
  send(Job{Job::Sleep{}});
  EXPECT_TRUE(logs.contains(log_level::info, "owner", "the device sleeps"));

  send(Job{Job::SystemStart{}});
  const int checks = life.count("check_health");
  send(Job{Job::Wake{}});
  EXPECT_EQ(live->bumps, 1);
  EXPECT_EQ(life.count("check_health"), checks + 1);
  EXPECT_TRUE(logs.contains(log_level::info, "owner", "the device woke up"));
}

TEST_F(OwnerServeTest, TheLoopEndsWhenEverySenderIsGone) {
  start();
  jobs.reset();
  settle();
  EXPECT_TRUE(served);
}

TEST(JobQueueTest, AFullQueueLosesOtherJobsWithTheBusyLine) {
  base::log::Capture logs;
  auto [sender, receiver] = make_job_queue();
  for (std::size_t i = 0; i < kJobQueueCapacity; ++i) {
    ASSERT_TRUE(offer(sender, Job{Job::Sleep{}}));
  }
  EXPECT_FALSE(offer(sender, Job{Job::Wake{}}));
  EXPECT_TRUE(
      logs.contains(log_level::error, "owner", "the VPN core is busy: no available capacity"));
}

TEST(JobQueueTest, AnAppRequestWaitsForRoom) {
  asio::io_context context;
  auto [sender, receiver] = make_job_queue();
  for (std::size_t i = 0; i < kJobQueueCapacity; ++i) ASSERT_TRUE(offer(sender, Job{Job::Sleep{}}));
  std::optional<bool> queued;
  asio::co_spawn(
      context,
      send_request(sender, ipc::request::GetState{}, base::make_one_shot<ipc::Response>().first),
      [&](std::exception_ptr, bool sent) { queued = sent; });
  context.poll();
  EXPECT_FALSE(queued.has_value());

  ASSERT_TRUE(receiver.try_receive().has_value());
  context.restart();
  context.poll();
  EXPECT_EQ(queued, true);
}

}  // namespace
}  // namespace qv::vpn_core::testing
