/*
 * Gives each test a new service world, a user on its machine and a running browser, made in that
 * order because each needs the one before. A derived fixture changes the browser by overriding
 * options(), which SetUp calls once the world and the user exist.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "qv/browser/test_browser.hpp"
#include "qv/world/service_world.hpp"
#include "qv/world/world_user.hpp"

namespace qv::browser {

// A service world with the test browser on its machine, run as an unprivileged user that
// trusts the service's CA.
class BrowserWorldTest : public ::testing::Test {
 protected:
  static constexpr uid_t kUser = 4301;

  void SetUp() override {
    if (auto reason = world::unavailable()) GTEST_SKIP() << *reason;
    auto made = world::ServiceWorld::create();
    ASSERT_TRUE(made.has_value()) << made.error();
    world_ = std::move(*made);
    auto user = world::make_user(world_->world(), kUser, kUser);
    ASSERT_TRUE(user.has_value()) << user.error();
    auto browser = TestBrowser::start(options(*user));
    ASSERT_TRUE(browser.has_value()) << browser.error();
    browser_ = std::move(*browser);
  }

  virtual TestBrowser::Options options(const world::WorldUser& user) const {
    TestBrowser::Options options;
    options.place = &world_->machine();
    options.user = user;
    options.trusted_cas = {world_->service().ca_file()};
    return options;
  }

  // Declared before browser_, so it is destroyed after it: the browser ends while its machine
  // still exists.
  std::unique_ptr<world::ServiceWorld> world_;
  std::unique_ptr<TestBrowser> browser_;
};

}  // namespace qv::browser
