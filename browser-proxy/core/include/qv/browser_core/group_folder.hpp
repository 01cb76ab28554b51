#pragma once

// The folder the browser proxy (root), the extension host and the desktop app (the user, a
// member of the product group) share: "state" for the state files, "notify" for the named
// notifications. root:<group>, setgid, 2770, so every file made in it belongs to the group.

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "qv/browser_core/error.hpp"

namespace qv::browser_core {

inline constexpr const char* kProductGroup = "quorvel";
inline constexpr const char* kDefaultGroupFolder = "/var/lib/quorvel/browser";

// The id of the group `name`; fails with a text that says what the machine lacks.
Expected<gid_t> product_group_id(const std::string& name = kProductGroup);

struct GroupFolder {
  std::filesystem::path root = kDefaultGroupFolder;
  gid_t gid = 0;

  std::filesystem::path state() const { return root / "state"; }
  std::filesystem::path notify() const { return root / "notify"; }
};

// As root: makes the folder and its two sub-folders when missing (parents 0755), and sets
// root:gid and 2770 on all three, never through a symbolic link. As anyone else: checks that
// all three exist and can be entered, and says what is wrong when not.
Expected<void> prepare_group_folder(const GroupFolder& folder);

}  // namespace qv::browser_core
