#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "qv/world/command.hpp"

namespace qv::world::detail {

// Spawn attributes that give the child default signal handling, an empty signal mask and,
// when asked, a process group of its own.
class SpawnAttributes {
 public:
  explicit SpawnAttributes(bool own_group);
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// posix_spawn file actions, freed when dropped.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  void dup_to(int fd, int target) { posix_spawn_file_actions_adddup2(&actions_, fd, target); }
  void open_to(int target, const char* path, int flags) {
    posix_spawn_file_actions_addopen(&actions_, target, path, flags, 0600);
  }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Starts argv (looked up in PATH) with the given file actions; the child's pid or a message.
Result<pid_t> spawn(const std::vector<std::string>& argv, const posix_spawn_file_actions_t* actions,
                    const SpawnAttributes& attributes);

// Output::status of a wait status.
int exit_status(int wait_status);

// waitpid(pid, options) past EINTR: none while the child still runs (WNOHANG), else its
// Output::status (-1 when somebody else reaped it).
std::optional<int> reap_child(pid_t pid, int options);

}  // namespace qv::world::detail
