/*
 * Builds and tears down throwaway networks: a directory, named network namespaces, veth links
 * between them and processes that log into the directory. A world is created first, namespaces are
 * added by role, and these are then linked and used. The destructor goes through processes, links,
 * namespaces and the directory in that order. The pid and process-wide counters keep the names of
 * worlds, interfaces and logs apart.
 */
#include "qv/world/world.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>

#include "names.hpp"

namespace qv::world {
namespace {

// Atomic, so worlds used from several threads still draw different numbers.
std::atomic<unsigned> next_world{0};
std::atomic<unsigned> next_interface{0};
std::atomic<unsigned> next_process{0};

// The role becomes part of namespace and interface names, so slashes, dots and spaces are refused.
// The cast is needed because isalnum is undefined for negative char values.
bool valid_role(std::string_view role) {
  return !role.empty() && role.size() <= 24 && std::all_of(role.begin(), role.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-';
  });
}

// "to-<role>", cut to the 15 characters an interface name may have.
std::string veth_name(const Namespace& toward) {
  // "to-" leaves 12 characters for the role, so two neighbours of one namespace must differ within
  // their first 12.
  return fmt::format("to-{}", toward.role()).substr(0, 15);
}

std::optional<std::string> probe() {
  if (::geteuid() != 0) return "test worlds need root (network namespaces, TUN devices)";
  const auto name = fmt::format("{}{}-probe", names::kPrefix, ::getpid());
  (void)run({"ip", "netns", "delete", name});  // left by an earlier process with this pid
  // Adding a real namespace shows both that the ip tool is there and that the kernel permits it.
  const auto added = run({"ip", "netns", "add", name});
  if (!added) return fmt::format("ip netns is unavailable: {}", added.error());
  if (added->status != 0) return fmt::format("ip netns is unavailable: {}", added->text);
  (void)run({"ip", "netns", "delete", name});
  return std::nullopt;
}

}  // namespace

std::optional<std::string> unavailable() {
  // The probe runs once per process; later calls get the same answer.
  static const std::optional<std::string> reason = probe();
  return reason;
}

Result<std::unique_ptr<World>> World::create() {
  static std::once_flag leftovers_removed;
  // Runs before this process makes its first world; other threads wait here until it is done.
  std::call_once(leftovers_removed, [] { names::remove_leftovers(true); });
  const auto id = fmt::format("{}-{}", ::getpid(), next_world++);
  auto directory = std::filesystem::temp_directory_path() / fmt::format("{}{}", names::kPrefix, id);
  std::error_code error;
  // An earlier process with the same pid may have left this directory, and create_directory
  // returns false for one that exists.
  std::filesystem::remove_all(directory, error);
  if (!std::filesystem::create_directory(directory, error)) {
    return qv::unexpected(fmt::format("cannot create {}: {}", directory.native(), error.message()));
  }
  // Owner only at first; make_user later lets other users pass through.
  std::filesystem::permissions(directory, std::filesystem::perms::owner_all, error);
  return std::unique_ptr<World>(new World(id, std::move(directory)));
}

World::~World() {
  // Newest first, so a program stops before the ones that were started ahead of it.
  for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) (*it)->stop();
  processes_.clear();
  // Deleting one end of a veth pair deletes both. Done here rather than left to the end of
  // the namespaces, which the kernel finishes later, and never for an adopted one.
  for (const auto& [ns, interface] : links_)
    (void)run({"ip", "-n", ns, "link", "delete", interface});
  // For an adopted namespace this removes only the name; the namespace lives on while this process
  // is in it.
  for (const auto& ns : namespaces_) (void)run({"ip", "netns", "delete", ns->name()});
  std::error_code error;
  std::filesystem::remove_all(directory_, error);
}

Result<Namespace*> World::add_namespace(std::string_view role) {
  return add_named(role, {"ip", "netns", "add"});
}

Result<Namespace*> World::adopt_process_namespace(std::string_view role) {
  if (!process_network_isolated()) {
    return qv::unexpected(
        std::string("the process runs in the machine's own network namespace; call "
                    "isolate_process_network first"));
  }
  // The pid has to follow the name, so "{name}" marks the place that add_named fills in.
  return add_named(role, {"ip", "netns", "attach", "{name}", std::to_string(::getpid())});
}

Result<Namespace*> World::add_named(std::string_view role, std::vector<std::string> command) {
  if (!valid_role(role)) return qv::unexpected(fmt::format("invalid namespace role \"{}\"", role));
  auto name = fmt::format("{}{}-{}", names::kPrefix, id_, role);
  // Without a placeholder the name goes last: "ip netns add" gets it as its final word.
  const auto slot = std::find(command.begin(), command.end(), "{name}");
  if (slot == command.end()) {
    command.push_back(name);
  } else {
    *slot = name;
  }
  if (auto added = check(command); !added) return qv::unexpected(std::move(added.error()));
  // Stored before loopback comes up, so the destructor deletes the namespace even if that step
  // fails. The pointer returned stays valid as the vector grows, because each Namespace has its
  // own allocation.
  namespaces_.push_back(std::unique_ptr<Namespace>(new Namespace(*this, name, std::string(role))));
  auto* ns = namespaces_.back().get();
  if (auto up = ns->bring_up_loopback(); !up) return qv::unexpected(std::move(up.error()));
  return ns;
}

Result<void> World::link(const Namespace& a, std::string_view a_address, const Namespace& b,
                         std::string_view b_address) {
  const auto a_end = veth_name(b);
  const auto b_end = veth_name(a);
  // Both ends are created inside their namespaces, so their names cannot clash with interfaces
  // where this process runs.
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "link", "add", "name", a_end, "netns", a.name(), "type", "veth", "peer", "name", b_end,
       "netns", b.name()},
      {"ip", "-n", a.name(), "address", "add", std::string(a_address), "dev", a_end},
      {"ip", "-n", b.name(), "address", "add", std::string(b_address), "dev", b_end},
      {"ip", "-n", a.name(), "link", "set", a_end, "up"},
      {"ip", "-n", b.name(), "link", "set", b_end, "up"},
  };
  for (const auto& step : steps) {
    if (auto done = check(step); !done) return qv::unexpected(std::move(done.error()));
    // Noted as soon as the pair exists, so it is deleted even when a later step fails.
    if (&step == &steps.front()) links_.emplace_back(a.name(), a_end);
  }
  return {};
}

std::string World::unique_interface_name() {
  return fmt::format("{}{}-{}", names::kInterfacePrefix, ::getpid(), next_interface++);
}

Result<Process*> World::spawn(const std::vector<std::string>& argv) {
  if (argv.empty()) return qv::unexpected(std::string("no command to start"));
  return spawn_logged(argv, argv.front());
}

Result<Process*> World::spawn_logged(const std::vector<std::string>& argv,
                                     std::string_view program) {
  const auto name = std::filesystem::path(program).filename().native();
  // For "/usr/bin/ping" as the first process the log is "0-ping.log".
  const auto log = directory_ / fmt::format("{}-{}.log", next_process++, name);
  auto process = Process::spawn(argv, log);
  if (!process) return qv::unexpected(std::move(process.error()));
  processes_.push_back(std::move(*process));
  return processes_.back().get();
}

}  // namespace qv::world
