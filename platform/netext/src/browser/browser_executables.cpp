// The configured browser executables and the check of a process against them.

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <utility>

#include "qv/netext/browser_interception.hpp"
#include "qv/netext/process_table.hpp"

namespace qv::netext {
namespace {

// Enough for every process of a browser and then some; a full cache forgets the processes
// that have ended.
constexpr std::size_t kCacheLimit = 1024;

struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

std::optional<struct stat> stat_of(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return status;
}

FileId id_of(const struct stat& status) {
  return FileId{status.st_dev, status.st_ino};
}

std::string executable_link(pid_t pid) {
  return "/proc/" + std::to_string(pid) + "/exe";
}

}  // namespace

struct BrowserExecutables::State {
  struct Answer {
    FileId executable;
    std::optional<std::string> identifier;
  };

  std::vector<BrowserExecutable> executables;
  std::mutex mutex;
  std::map<std::pair<pid_t, std::uint64_t>, Answer> cache;

  // The configured identifier of a running executable, by its file.
  std::optional<std::string> identifier_of(const struct stat& running) const {
    if (running.st_uid != 0 || (running.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::nullopt;
    for (const auto& executable : executables) {
      const auto configured = stat_of(executable.path);
      if (configured && id_of(*configured) == id_of(running)) return executable.identifier;
    }
    return std::nullopt;
  }

  void forget_ended() {
    for (auto entry = cache.begin(); entry != cache.end();) {
      const auto& [pid, start] = entry->first;
      entry = process_start_time(pid) == start ? std::next(entry) : cache.erase(entry);
    }
  }
};

BrowserExecutables::BrowserExecutables(std::vector<BrowserExecutable> executables)
    : state_(std::make_shared<State>()) {
  state_->executables = std::move(executables);
}

std::optional<std::string> BrowserExecutables::identify(const AuditToken& token) const {
  if (token.pid <= 0) return std::nullopt;
  // The file first, then the start time: a process that ended and a pid used again in between
  // show a start time of their own.
  const auto running = stat_of(executable_link(token.pid));
  if (!running || process_start_time(token.pid) != token.start_time) return std::nullopt;
  const auto key = std::make_pair(token.pid, token.start_time);
  std::lock_guard lock(state_->mutex);
  // A process that executed another program keeps its pid and start time: the cached answer
  // holds only for the same file.
  if (const auto cached = state_->cache.find(key);
      cached != state_->cache.end() && cached->second.executable == id_of(*running)) {
    return cached->second.identifier;
  }
  auto identifier = state_->identifier_of(*running);
  if (state_->cache.size() >= kCacheLimit) state_->forget_ended();
  if (state_->cache.size() < kCacheLimit) {
    state_->cache.insert_or_assign(key, State::Answer{id_of(*running), identifier});
  }
  return identifier;
}

std::optional<AuditToken> audit_token_from_bytes(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() != 12) return std::nullopt;
  const auto take = [&bytes](std::size_t from, std::size_t size) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) value |= std::uint64_t{bytes[from + i]} << (8 * i);
    return value;
  };
  return AuditToken{static_cast<pid_t>(static_cast<std::uint32_t>(take(0, 4))), take(4, 8)};
}

}  // namespace qv::netext
