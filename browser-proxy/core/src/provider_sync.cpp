/*
 * Exchanges settings for a state snapshot between two processes over the xpc layer.
 * ProviderLink::sync encodes the store's settings and sends them as a kSyncCall; ProviderListener
 * decodes that request, passes it to the handler and encodes the snapshot the handler gives back.
 * The link then mirrors that snapshot into the same store. Both ends carry an optional Requirement
 * on their peer, and a request that can't be decoded gets an empty reply.
 */
#include "qv/browser_core/provider_sync.hpp"

#include <fmt/core.h>

#include "qv/base/log.hpp"
#include "qv/xpc/call.hpp"

namespace qv::browser_core {
namespace {

constexpr std::string_view kLog = "qv_browser_core::provider_sync";

}  // namespace

Requirement teamRequirement(const Team& team) {
  return {.allowed_gid = team.group,
          .programs = team.programs,
          .root_runs_anything = false,
          .installed_programs_only = true};
}

// root_runs_anything depends on the effective user at the time of the call: false in a process
// running as root, true in any other.
Requirement providerRequirement(const std::filesystem::path& proxy_program) {
  return {.allow_root = true,
          .programs = {proxy_program},
          .root_runs_anything = ::geteuid() != 0,
          .installed_programs_only = true};
}

std::optional<std::string> ownTeamIdentifier() {
  if (!xpc::check_installed("/proc/self/exe")) return std::nullopt;
  return std::string(kTeamIdentifier);
}

Result<std::unique_ptr<ProviderListener>, std::string> ProviderListener::open(
    const std::filesystem::path& socket, std::optional<Requirement> requirement, Handler handler) {
  auto listener =
      xpc::Listener::open({.socket_path = socket, .callers = std::move(requirement)},
                          [handler = std::move(handler)](std::uint8_t kind, std::string body,
                                                         xpc::Listener::Reply reply) {
                            if (kind != kSyncCall) return reply(std::nullopt);
                            serve(std::move(body), std::move(reply), handler);
                          });
  if (!listener) return unexpected(listener.error());
  return std::unique_ptr<ProviderListener>(new ProviderListener(std::move(*listener)));
}

void ProviderListener::serve(std::string body, xpc::Listener::Reply reply, const Handler& handler) {
  auto request = decode<ProviderSyncRequest>(body);
  if (!request) return reply(std::nullopt);
  // The reply moves into the callback, so the handler may answer after serve has returned.
  handler(std::move(*request),
          [reply = std::move(reply)](ProviderSnapshot snapshot) { reply(encode(snapshot)); });
}

ProviderLink::ProviderLink(std::filesystem::path socket, std::optional<Requirement> requirement,
                           std::chrono::milliseconds timeout)
    : socket_(std::move(socket)), requirement_(std::move(requirement)), timeout_(timeout) {}

// True only once the reply has been decoded and mirrored into the store; a failure at any earlier
// step gives false.
bool ProviderLink::sync(const SharedStore& store) const {
  const auto reply = send(encode(ProviderSyncRequest{store.settings()}));
  if (!reply) return false;
  auto snapshot = decode<ProviderSnapshot>(*reply);
  if (!snapshot) return false;
  auto mirrored = store.mirror(*snapshot);
  if (!mirrored) base::log::warn(kLog, "{}", mirrored.error().message());
  return mirrored.has_value();
}

std::optional<std::string> ProviderLink::send(const std::string& request) const {
  // Without a requirement to hold the service to, nothing is sent.
  if (!requirement_) return std::nullopt;
  auto reply = xpc::call({.socket_path = socket_, .service = *requirement_, .timeout = timeout_},
                         kSyncCall, request);
  if (!reply) {
    base::log::info(kLog, "sync: {}", reply.error());
    return std::nullopt;
  }
  return *reply;
}

}  // namespace qv::browser_core
