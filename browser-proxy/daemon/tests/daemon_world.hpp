#pragma once

// The browser-proxy daemon as root in a world's machine namespace, with its folders in the
// world's directory, called by its command-line client.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qv/browser_core/shared_store.hpp"
#include "qv/world/command.hpp"
#include "qv/world/conversation.hpp"
#include "qv/world/world.hpp"
#include "qv/world/world_user.hpp"

namespace qv::browser_daemon::testing {

// Ids no account of the machine uses.
constexpr gid_t kProductGroup = 47300;
constexpr auto kBound = std::chrono::seconds(60);

class DaemonWorld : public ::testing::Test {
 protected:
  void TearDown() override;

  // The namespace and folder the daemon runs in and with; set before start_daemon.
  const world::Namespace* machine_ = nullptr;
  std::filesystem::path dir_;

  std::filesystem::path socket() const { return dir_ / "run" / "browser-proxy.sock"; }
  std::filesystem::path group_folder() const { return dir_ / "group"; }
  std::filesystem::path identity_folder() const { return dir_ / "identity"; }
  browser_core::SharedStore proxy_state() const {
    return browser_core::SharedStore(group_folder() / "state");
  }

  // Starts the daemon and waits until it listens (a fatal failure otherwise).
  void start_daemon();
  // Waits until the daemon's log holds `text`.
  bool logged(std::string_view text) const;
  // The client in the machine: as root without a user, else as that user; `program` another
  // copy of it.
  world::Output ctl(std::vector<std::string> args, const world::WorldUser* user = nullptr,
                    const std::string& program = QV_BROWSER_PROXY_CTL);
  // Saves an enabled configuration and waits until the proxy's status is connected.
  void enable_proxy();

  std::unique_ptr<world::Conversation> daemon_;
};

}  // namespace qv::browser_daemon::testing
