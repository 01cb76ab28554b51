#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "qv/base/result.hpp"
#include "qv/vpn_core/resolver_lookup.hpp"

namespace qv::vpn_core {

// One fresh, blocking lookup of a host name. Called on a lookup thread, possibly for several
// names at once, so it must be safe to call concurrently.
using LookupFunction = std::function<LookupResult(const std::string& host)>;

// Runs `task` on a thread other than the caller's, now or later. A task that is destroyed
// without having run counts as a lookup that ended abnormally.
using TaskSpawner = std::function<void(std::function<void()> task)>;

enum class ResolverLogLevel { Info, Warning };
// Receives the resolver's log events: a level and a lower-case message.
using ResolverLog = std::function<void(ResolverLogLevel level, std::string_view message)>;

// The system lookup of a name with port 0.
LookupResult lookup_with_system(const std::string& host);
// Starts a detached thread per task.
void spawn_thread(std::function<void()> task);

struct ResolverOptions {
  LookupFunction lookup = lookup_with_system;
  // How long a resolve waits for a fresh answer when addresses are remembered for the name.
  std::chrono::milliseconds lookup_timeout = std::chrono::seconds(2);
  TaskSpawner spawn = spawn_thread;
  // Empty: events are dropped.
  ResolverLog log;
};

// Resolves host names with the system's resolver and remembers, per name, the addresses of
// the last successful answer in the cache file. When a fresh lookup fails, gives nothing or
// is slower than the lookup time-out, remembered addresses are used instead.
//
// A Resolver is a shared reference: copies share the remembered addresses and the file, and
// every member may be called from any thread at the same time. Lookups that outlive a
// resolve keep the shared state alive until they end.
class Resolver {
 public:
  // Reads the cache file at `path` (the core's "vpn" folder, then "dns.json"); never fails.
  explicit Resolver(std::filesystem::path path, ResolverOptions options = {});

  // The resolve hook of the VPN API client. Blocks the caller; the lookup runs on a task of
  // its own (an address literal is answered at once). With addresses remembered for `host`,
  // waits at most the lookup time-out and falls back to them on a failure, an empty answer
  // or no answer in time; the lookup then runs on and a late success is still remembered.
  // With nothing remembered, waits for the lookup however long it takes and gives its error,
  // or its list even when empty. Socket addresses carry port 0.
  Result<SocketAddresses, LookupError> resolve(const std::string& host) const;

  // One fresh lookup on the calling thread (blocking); a non-empty answer is remembered.
  LookupResult lookup(const std::string& host) const;

  // A copy of the list remembered for `host`, empty when there is none.
  Addresses kept(const std::string& host) const;

  const std::filesystem::path& path() const;

 private:
  struct Inner;
  std::shared_ptr<Inner> inner_;
};

}  // namespace qv::vpn_core
