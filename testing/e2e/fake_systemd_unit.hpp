#pragma once

// The stand-in for systemd (qv-fake-systemd) in a world's machine: a private system bus that
// every user of the machine may reach, with one unit whose start runs a program.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/world/conversation.hpp"

namespace qv::e2e {

struct FakeSystemdUnit {
  std::unique_ptr<world::Conversation> systemd;
  // The bus's address, for DBUS_SYSTEM_BUS_ADDRESS.
  std::string bus_address;
  // Where the unit's program writes.
  std::filesystem::path unit_log;

  // Starts the stand-in in `machine` behind `prefix` (run as root, ending by executing its
  // arguments), its bus in `folder`, and waits until it serves; a description otherwise.
  static world::Result<FakeSystemdUnit> start(const std::string& machine,
                                              const std::vector<std::string>& prefix,
                                              const std::filesystem::path& folder,
                                              std::string_view unit,
                                              const std::vector<std::string>& program,
                                              std::chrono::seconds bound);

  // The first line from line `from` on that starts with `prefix`, within `bound`.
  std::optional<std::string> said(std::string_view prefix, std::chrono::seconds bound,
                                  std::size_t from = 0) const;
  // Its output, its log and the unit's log under `unit_name`, for failure messages.
  std::string log(std::string_view unit_name) const;
};

}  // namespace qv::e2e
