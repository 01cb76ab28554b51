#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qv/world/command.hpp"
#include "qv/world/unique_fd.hpp"

// Test worlds: network namespaces that a test makes for itself, joined by veth pairs, with
// the tools and the product's code running inside them. A world never links a namespace to a
// real network. Names carry the process id and a counter, so parallel test processes never
// collide; a world removes everything it made when it is destroyed, and the first world of a
// process removes what worlds of processes that died left behind.
//
// Worlds need root. Tests check `unavailable()` first and skip when it gives a reason.
namespace qv::world {

class World;

// Why this process cannot make worlds (not root, or `ip netns` does not work here); nothing
// when it can. Probed once per process.
std::optional<std::string> unavailable();

// Moves the whole process into a network namespace of its own, for in-process code that
// starts threads of its own before main (the Go run time of the WireGuard bridge), which
// entering a namespace on one thread cannot move. As root, and unless this process image was
// made by it, the main thread enters a new network namespace and the program executes itself
// again with the same arguments; every thread of the new image then starts inside. Call it
// first thing in main(). Returns in the new image, or at once when it is not possible (not
// root); process_network_isolated() tells which.
void isolate_process_network(char** argv);

// Whether isolate_process_network gave this process a network namespace of its own.
bool process_network_isolated();

// The calling thread inside a namespace, until this is destroyed; then the thread is back in
// the namespace it was in. Only the network namespace changes. Sockets and devices that the
// thread opens meanwhile belong to the namespace, and so do threads it starts meanwhile.
// Threads that were running before stay where they are: a run time started earlier (the Go
// run time of the WireGuard bridge) opens whatever its own threads open in the original one.
class Entered {
 public:
  Entered(Entered&&) noexcept = default;
  Entered& operator=(Entered&&) = delete;
  Entered(const Entered&) = delete;
  Entered& operator=(const Entered&) = delete;
  // Going back cannot fail for a namespace the thread came from; if it does, the process ends
  // rather than run later code in the wrong namespace.
  ~Entered();

 private:
  friend class Namespace;
  explicit Entered(UniqueFd original) : original_(std::move(original)) {}

  UniqueFd original_;
};

// One network namespace of a world, with its loopback interface up. Owned by the world.
class Namespace {
 public:
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;

  // The system's name of the namespace, e.g. "qvw-4711-0-machine".
  const std::string& name() const { return name_; }
  // The world's name for it, e.g. "machine".
  const std::string& role() const { return role_; }
  World& world() const { return *world_; }

  // `ip netns exec <name> argv...`, as run() and check() do.
  Result<Output> run(const std::vector<std::string>& argv, std::string_view input = {}) const;
  Result<std::string> check(const std::vector<std::string>& argv,
                            std::string_view input = {}) const;
  // `ip -j args...` in the namespace: its JSON answer (an empty array for an empty answer).
  Result<nlohmann::json> ip_json(std::vector<std::string> args) const;

  // Starts argv in the namespace in the background; the world stops it at teardown.
  Result<Process*> spawn(const std::vector<std::string>& argv) const;

  // Moves the calling thread into the namespace.
  Result<Entered> enter() const;

  // Creates a TUN interface in the namespace (IFF_TUN | IFF_NO_PI, down, no address) and
  // gives its descriptor; the interface lives while the descriptor is open.
  Result<UniqueFd> open_tun(std::string_view interface) const;

 private:
  friend class World;
  Namespace(World& world, std::string name, std::string role)
      : world_(&world), name_(std::move(name)), role_(std::move(role)) {}

  Result<void> bring_up_loopback() const;

  World* world_;
  std::string name_;
  std::string role_;
};

class World {
 public:
  // A new, empty world with a private directory for its files.
  static Result<std::unique_ptr<World>> create();

  World(const World&) = delete;
  World& operator=(const World&) = delete;
  // Stops the world's processes, deletes its namespaces (and so their interfaces) and
  // removes its directory.
  ~World();

  // A new namespace; `role` (letters, digits, "-") names it inside the world.
  Result<Namespace*> add_namespace(std::string_view role);

  // The network namespace of the process itself as a world namespace (named, loopback up),
  // so that in-process code runs in it on every thread. Only for a process that
  // isolate_process_network isolated: a world never touches the machine's own namespace.
  // Teardown removes only the name; the namespace ends with the process.
  Result<Namespace*> adopt_process_namespace(std::string_view role);

  // Joins two namespaces with a veth pair named "to-<other role>" on each side, gives each
  // end its address (with prefix length, "198.18.0.1/24") and brings both up.
  Result<void> link(const Namespace& a, std::string_view a_address, const Namespace& b,
                    std::string_view b_address);

  // A folder of the world's own (mode 0700) for keys, configurations and logs.
  const std::filesystem::path& directory() const { return directory_; }

  // A name for an interface that is unique on the whole machine, not only in its namespace
  // (wireguard-go keeps its control socket in the machine-wide /var/run/wireguard).
  std::string unique_interface_name();

  // Starts argv in the background; stopped at teardown. Namespace::spawn calls this.
  Result<Process*> spawn(const std::vector<std::string>& argv);

 private:
  friend class Namespace;
  World(std::string id, std::filesystem::path directory)
      : id_(std::move(id)), directory_(std::move(directory)) {}

  // Names a namespace "qvw-<pid>-<world>-<role>" with `command` (the name goes where
  // "{name}" stands, else at the end) and brings its loopback up.
  Result<Namespace*> add_named(std::string_view role, std::vector<std::string> command);

  // Its log is named after `program`.
  Result<Process*> spawn_logged(const std::vector<std::string>& argv, std::string_view program);

  std::string id_;
  std::filesystem::path directory_;
  std::vector<std::unique_ptr<Namespace>> namespaces_;
  std::vector<std::unique_ptr<Process>> processes_;
  // The veth pairs made by link(): a namespace and the interface of one end.
  std::vector<std::pair<std::string, std::string>> links_;
};

}  // namespace qv::world
