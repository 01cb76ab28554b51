#pragma once

#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qv/vpn_core/resolver.hpp"

namespace qv::vpn_core::testing {

inline void PrintTo(const LookupError& error, std::ostream* out) {
  *out << error.message;
}

// Malformed text throws, so a typo in a test cannot pass as an address.
inline asio::ip::address ip(const char* text) {
  return asio::ip::make_address(text);
}

inline Addresses ips(std::initializer_list<const char*> texts) {
  Addresses out;
  for (const char* text : texts) out.push_back(ip(text));
  return out;
}

inline SocketAddresses at_port_zero(std::initializer_list<const char*> texts) {
  SocketAddresses out;
  for (const char* text : texts) out.emplace_back(ip(text), 0);
  return out;
}

// A file that cannot be opened reads as an empty string.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A folder of its own under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir() {
    // The template must be a writable string, because mkdtemp puts the unique ending over the X
    // characters in place.
    std::string name = (std::filesystem::temp_directory_path() / "qv-resolver-XXXXXX").string();
    path_ = ::mkdtemp(name.data());
  }
  ~TempDir() {
    std::error_code ignored;
    // The overload with an error code reports a failed removal there instead of throwing out of
    // the destructor.
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A system lookup stand-in: answers per host at once, or holds the calls for a host until
// the test releases them. Unknown hosts fail.
class FakeLookup {
 public:
  // Does not lift a hold. A call that is waiting reads the table only when it wakes, so it sees
  // the newest answer.
  void answer(const std::string& host, LookupResult result) {
    std::lock_guard lock(state_->mutex);
    state_->answers.insert_or_assign(host, std::move(result));
  }

  void hold(const std::string& host) {
    std::lock_guard lock(state_->mutex);
    state_->held.insert(host);
  }

  void release(const std::string& host, LookupResult result) {
    {
      // The answer is set and the hold lifted under one lock, so a woken call cannot find the hold
      // gone and the answer missing.
      std::lock_guard lock(state_->mutex);
      state_->answers.insert_or_assign(host, std::move(result));
      state_->held.erase(host);
    }
    state_->changed.notify_all();
  }

  // Sets no answers: a released call for a host without one fails with "name not known".
  void release_all() {
    {
      std::lock_guard lock(state_->mutex);
      state_->held.clear();
    }
    state_->changed.notify_all();
  }

  // Blocks until `count` calls for `host` have begun.
  void await_calls(const std::string& host, int count) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->calls[host] >= count; });
  }

  int calls(const std::string& host) const {
    std::lock_guard lock(state_->mutex);
    // A host never asked for gets an entry of zero here, which is the right count.
    return state_->calls[host];
  }

  LookupFunction function() const {
    // The copied pointer keeps the state alive for a lookup that is still running after its
    // FakeLookup is gone.
    return [state = state_](const std::string& host) -> LookupResult {
      std::unique_lock lock(state->mutex);
      // Counted and announced before the wait, so await_calls also sees calls that are held.
      ++state->calls[host];
      state->changed.notify_all();
      state->changed.wait(lock, [&] { return !state->held.contains(host); });
      auto found = state->answers.find(host);
      if (found == state->answers.end()) return unexpected(LookupError{"name not known"});
      return found->second;
    };
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, LookupResult> answers;
    std::set<std::string> held;
    std::map<std::string, int> calls;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Runs each task on a thread the test joins, so lookups that outlive a resolve finish
// before the test looks at their effects.
class OwnedThreads {
 public:
  ~OwnedThreads() { join_all(); }

  TaskSpawner spawner() {
    // The spawner keeps a pointer to this object, which must outlive each resolver that uses it.
    return [this](std::function<void()> task) {
      std::lock_guard lock(mutex_);
      ++started_;
      threads_.emplace_back(std::move(task));
    };
  }

  void join_all() {
    // The threads are moved out under the lock and joined outside it, so tasks can still be
    // spawned meanwhile; those need another join_all. A repeated call finds an empty list and
    // returns.
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& thread : threads) thread.join();
  }

  int started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::thread> threads_;
  int started_ = 0;
};

struct LogLine {
  ResolverLogLevel level;
  std::string message;
  friend bool operator==(const LogLine&, const LogLine&) = default;
  // Being a friend in the type's own namespace, it is found by GoogleTest, which then prints a
  // mismatch as "info ..." or "warning ...".
  friend void PrintTo(const LogLine& line, std::ostream* out) {
    *out << (line.level == ResolverLogLevel::Info ? "info " : "warning ") << line.message;
  }
};

class LogRecorder {
 public:
  ResolverLog sink() {
    return [this](ResolverLogLevel level, std::string_view message) {
      std::lock_guard lock(mutex_);
      // The text is copied, since the view need not outlive the call.
      lines_.push_back({level, std::string(message)});
    };
  }
  std::vector<LogLine> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
};

}  // namespace qv::vpn_core::testing
