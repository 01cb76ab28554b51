#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

// The machine-wide names of world things. Each carries the id of the process that made it, so
// that what a dead process left behind can be told apart and removed.
namespace qv::world::names {

// Namespaces: "qvw-<pid>-<world>-<role>"; world folders: /tmp/"qvw-<pid>-<world>".
inline constexpr std::string_view kPrefix = "qvw-";
// Interfaces with a machine-wide control socket: "qw<pid>-<n>" (at most 15 characters).
inline constexpr std::string_view kInterfacePrefix = "qw";
inline constexpr std::string_view kWireGuardSocketFolder = "/var/run/wireguard";

// The pid in a name that starts with `prefix` and continues with "<digits>-"; nothing else.
std::optional<pid_t> owner_pid(std::string_view name, std::string_view prefix);

// Whether the process with this id still lives.
bool alive(pid_t pid);

// Removes the namespaces (killing the processes still inside), folders and control sockets
// that world processes which no longer live left behind; with `including_this_pid`, also those
// named with this process's id, which an earlier process with the same id left. World::create runs
// it once per process, before its first world, including this pid.
void remove_leftovers(bool including_this_pid);

}  // namespace qv::world::names
