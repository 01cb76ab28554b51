#pragma once

// The sync between the desktop app and the browser proxy: one call on the proxy's socket that
// carries the app's settings (`ProviderSyncRequest`) and answers the proxy's runtime, servers and
// account (`ProviderSnapshot`), or null. Both sides check each other: the proxy serves root or
// members of the product group running one of the product's installed programs; the app
// trusts only root running the installed proxy.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qv/base/result.hpp"
#include "qv/browser_core/shared_store.hpp"
#include "qv/browser_core/state_records.hpp"
#include "qv/xpc/listener.hpp"
#include "qv/xpc/peer_policy.hpp"

namespace qv::browser_core {

inline constexpr const char* kProviderSocket = "/run/quorvel/browser-proxy.sock";
// The call kind of the sync; the proxy's other calls use other kinds.
inline constexpr std::uint8_t kSyncCall = 1;
// The team that signs the product's programs.
inline constexpr const char* kTeamIdentifier = "Q4K2P8ZT3N";

// Who may call, and whom a client trusts: the local form of a code-signing requirement.
using Requirement = xpc::PeerPolicy;

// The product's group and its installed programs that may call the proxy.
struct Team {
  gid_t group = 0;
  std::vector<std::filesystem::path> programs{};
};

// The callers the proxy serves: root or members of the team's group, running one of its
// programs, each installed (root's, writable by root alone), matched by device and inode.
Requirement teamRequirement(const Team& team);

// What a client requires of the proxy: root running `proxy_program`. A client that is not root
// cannot see which program a root process runs, so for it root alone is checked.
Requirement providerRequirement(const std::filesystem::path& proxy_program);

// The team identifier when this process's own program is installed (root's, writable by root
// alone), else nothing: the listener then gets no requirement and refuses everyone.
std::optional<std::string> ownTeamIdentifier();

// The proxy's side. The handler runs on the listener's thread, may finish later from any thread
// and may be entered by several calls at once; `done` must be called once.
class ProviderListener {
 public:
  using Handler =
      std::function<void(ProviderSyncRequest request, std::function<void(ProviderSnapshot)> done)>;

  // Listens at `socket`; without a requirement every caller is refused.
  static Result<std::unique_ptr<ProviderListener>, std::string> open(
      const std::filesystem::path& socket, std::optional<Requirement> requirement, Handler handler);

  // Serves one sync call's body: a body that does not decode as `ProviderSyncRequest` gets a
  // null reply at once and the handler does not run. For listeners that serve further kinds.
  static void serve(std::string body, xpc::Listener::Reply reply, const Handler& handler);

 private:
  explicit ProviderListener(std::unique_ptr<xpc::Listener> listener)
      : listener_(std::move(listener)) {}
  std::unique_ptr<xpc::Listener> listener_;
};

// The app's side: one connection per call.
class ProviderLink {
 public:
  ProviderLink(std::filesystem::path socket, std::optional<Requirement> requirement,
               std::chrono::milliseconds timeout);

  // One exchange: sends the store's settings and mirrors the snapshot into the store. False when
  // there is no requirement, no reply (refused, unreachable, null, or none within the time-out),
  // the reply does not decode (files untouched) or a write fails (files written before stay).
  bool sync(const SharedStore& store) const;

 private:
  std::optional<std::string> send(const std::string& request) const;

  std::filesystem::path socket_;
  std::optional<Requirement> requirement_;
  std::chrono::milliseconds timeout_;
};

}  // namespace qv::browser_core
