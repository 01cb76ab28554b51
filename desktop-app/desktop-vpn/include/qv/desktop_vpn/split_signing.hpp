#pragma once

// Split tunnelling by app: the chosen apps' identities and the rules the split proxy reads.
//
// An app is a desktop entry; its identity is the real path of the executable its Exec names
// (how the split proxy knows a flow's app) and that executable's requirement (path and
// SHA-256, the form the split proxy checks). Requirements
// here hold no team; `team_of` reads one where a requirement has it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qv/base/result.hpp"
#include "qv/desktop_vpn/handles.hpp"
#include "qv/ipc/split_tunnel.hpp"
#include "qv/native_vpn/native_bridge.hpp"

namespace qv::desktop_vpn::split {

// The team identifier of a requirement's "leaf[subject.OU]" clause, or none.
std::optional<std::string> team_of(std::string_view requirement);

// The split rules for the choice as compact JSON ({"apps":[...],"domains":[...],"ranges":[...]}),
// or none when nothing bypasses the tunnel (split tunnelling off).
std::optional<std::string> split_rules_text(const ipc::SplitTunnel& choice);

// Identifies the app at a path; the error is only logged.
using AppSigner = std::function<Result<ipc::AppSignature, std::string>(const std::string& path)>;

// The choice with `app_signatures` recomputed for `apps`: known signatures (with an id) are
// kept as they are, others come from `sign`; signatures of apps no longer chosen are dropped.
// The first app that cannot be identified fails with "not an app: {path}".
Result<ipc::SplitTunnel, std::string> sign_apps(ipc::SplitTunnel choice, const AppSigner& sign);

// The signer of desktop entries: a ".desktop" file whose Exec names an executable (absolute,
// or found in PATH) that passes the split proxy's check. Nothing is run.
Result<ipc::AppSignature, std::string> sign_desktop_entry(const std::string& path);

// The split handle of this build: desktop entries signed with `sign_desktop_entry`, the rules
// applied to the split-tunnel proxy through the native layer (failures logged as
// "split proxy: {}").
std::shared_ptr<SplitHandle> native_split_handle(std::shared_ptr<native_vpn::NativeBridge> bridge);

}  // namespace qv::desktop_vpn::split
