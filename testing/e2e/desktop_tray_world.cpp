/*
 * Prepares a signed-in world offering two locations, then turns the tray menu and the saved tunnel
 * configuration into values a test can assert on. Setup does not start the app: a test does that,
 * then attaches a host and passes it to the waiting checks. Those hand a predicate to the host's
 * wait_for, while armed() bypasses the menu and asks the VPN client.
 */
#include "desktop_tray_world.hpp"

namespace qv::e2e {

using desktop_session::TrayEntry;
using desktop_session::TrayHost;

void DesktopTrayWorld::SetUp() {
  ASSERT_NO_FATAL_FAILURE(DesktopAppWorld::SetUp());
  // A skip in the base only returns from the base's SetUp, so it has to be checked again here.
  if (IsSkipped()) return;
  world_->offer_locations({"paris", "london"});
  ASSERT_NO_FATAL_FAILURE(seed_minted_session(kEmail, kPassword, kDevice));
}

std::unique_ptr<TrayHost> DesktopTrayWorld::attach_tray() {
  auto attached = TrayHost::attach(
      {.bus_address = session_->bus_address(), .bound = kBound, .while_waiting = nullptr});
  // Non-fatal, since a gtest ASSERT cannot return from a non-void function; callers must check for
  // null.
  EXPECT_TRUE(attached.has_value()) << (attached ? "" : attached.error()) << "\n" << app_log();
  return attached ? std::move(*attached) : nullptr;
}

std::string DesktopTrayWorld::status_line(const TrayEntry& menu) {
  // An empty menu reads as "", so a wait for real text goes on.
  return menu.children.empty() ? std::string() : menu.children.front().label;
}

::testing::AssertionResult DesktopTrayWorld::status_reads(const TrayHost& tray,
                                                          std::string_view text,
                                                          std::chrono::milliseconds bound) {
  if (tray.wait_for([&](const TrayEntry& menu) { return status_line(menu) == text; }, bound)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "the status line never read \"" << text << "\"; the menu:\n"
         << tray.menu().describe();
}

::testing::AssertionResult DesktopTrayWorld::entry_becomes(
    const TrayHost& tray, std::string_view label,
    const std::function<bool(const TrayEntry&)>& holds, std::chrono::milliseconds bound) {
  const bool held = tray.wait_for(
                            [&](const TrayEntry& menu) {
                              const auto* entry = menu.find(label);
                              // A missing entry counts as not yet, so even a check for "unchecked"
                              // cannot pass without it.
                              return entry != nullptr && holds(*entry);
                            },
                            bound)
                        .has_value();
  if (held) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "\"" << label << "\" never became as expected; the menu:\n"
         << tray.menu().describe();
}

std::optional<DesktopTrayWorld::Armed> DesktopTrayWorld::armed() {
  auto loaded = client_->load_configuration();
  // A failed load and an absent configuration both give nullopt, which never equals Armed{false,
  // false}.
  if (!loaded || !*loaded) return std::nullopt;
  return Armed{.include_all_networks = (*loaded)->include_all_networks,
               .on_demand = (*loaded)->on_demand_enabled};
}

}  // namespace qv::e2e
