#include "qv/vpn_core/core_wait.hpp"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <thread>

namespace qv::vpn_core {
namespace {

using namespace std::chrono_literals;

// An io_context served by a thread of its own, as the core's workers serve the run time.
class WaitOutside : public ::testing::Test {
 protected:
  ~WaitOutside() override {
    work_.reset();
    context_.stop();
    worker_.join();
  }

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{context_.get_executor()};
  std::thread worker_{[this] { context_.run(); }};
};

TEST_F(WaitOutside, EndsWhenAnsweredOrDropped) {
  auto [answered, answer] = base::make_one_shot<void>();
  answered.send();
  EXPECT_TRUE(wait_outside(std::move(answer), context_.get_executor(), 10s));

  auto [dropped, drop] = base::make_one_shot<void>();
  std::thread dropping([sender = std::move(dropped)]() mutable { auto gone = std::move(sender); });
  EXPECT_TRUE(wait_outside(std::move(drop), context_.get_executor(), 10s));
  dropping.join();
}

TEST_F(WaitOutside, GivesUpAtTheLimitWhenNobodyAnswers) {
  auto [kept, never] = base::make_one_shot<void>();
  EXPECT_FALSE(wait_outside(std::move(never), context_.get_executor(), 20ms));
  kept.send();  // the abandoned watch still ends cleanly
}

}  // namespace
}  // namespace qv::vpn_core
