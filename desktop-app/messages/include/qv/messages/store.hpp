#pragma once

// "messages.json" in the app's data folder: the load at start (with its recovery from a file
// that does not parse and the one-time carry-over of the 1.0.x state), and the save that every
// change makes under the messages lock.

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "qv/api/website_client.hpp"
#include "qv/messages/messages.hpp"
#include "qv/messages/state.hpp"

namespace qv::messages::store {

inline constexpr std::string_view kFileName = "messages.json";

// What the load found in the store.
struct Found {
  State state;
  // Set when the store exists but could not be read: it is never saved over in this run.
  std::optional<std::filesystem::path> unread;
};

// Reads the store at `path`: absent, the 1.0.x carry-over or the default state; unreadable,
// the default state and `unread`; unparsable, moved to "messages.json.corrupt" and the default
// state. Never writes the store.
Found read(const std::filesystem::path& path);

// The 1.0.x state from "quorvel-vpn/config.json" in the folder that "APPDATA" names, with its
// cached list emptied, lastCheckInAt 0 and lastSentLocale null; none at any failure.
std::optional<State> carry_over_1_0();

// Writes `state` to `path` through "messages.json.tmp" beside it, making the folder. Failures
// are logged at warning level and otherwise ignored.
void save(const std::filesystem::path& path, const State& state);

// This installation: the system's version and the bundle's CFBundleVersion as version code.
Installation describe_installation();

// Builds the record from the store in `folder` and starts its schedule.
std::shared_ptr<Messages> load(Services services, const std::filesystem::path& folder,
                               api::WebsiteClient api, Installation installation);

}  // namespace qv::messages::store
