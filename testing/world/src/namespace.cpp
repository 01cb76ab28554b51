/*
 * Works inside a named network namespace in two ways: by running commands through "ip netns exec",
 * and by moving the calling thread there for direct system calls. enter gives back an Entered that
 * holds the thread's earlier namespace and returns to it on destruction, so it must be destroyed
 * on the thread that called enter. open_tun uses it to create an interface inside and hand out a
 * descriptor that outlives the visit.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qv/world/world.hpp"

namespace qv::world {
namespace {

std::vector<std::string> inside(const std::string& name, const std::vector<std::string>& argv) {
  std::vector<std::string> full = {"ip", "netns", "exec", name};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

// Reads errno, so it belongs directly after the call that failed.
std::string system_error(std::string_view what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

}  // namespace

Entered::~Entered() {
  // Nothing to undo when the descriptor is empty.
  if (!original_) return;
  if (::setns(original_.get(), CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "cannot return to the original network namespace: %s\n",
                 std::strerror(errno));
    // A thread stuck in the wrong namespace would silently do all its later network work there, so
    // the process ends instead.
    std::abort();
  }
}

Result<Output> Namespace::run(const std::vector<std::string>& argv, std::string_view input) const {
  return world::run(inside(name_, argv), input);
}

Result<std::string> Namespace::check(const std::vector<std::string>& argv,
                                     std::string_view input) const {
  return world::check(inside(name_, argv), input);
}

Result<nlohmann::json> Namespace::ip_json(std::vector<std::string> args) const {
  args.insert(args.begin(), {"ip", "-j"});
  auto text = check(args);
  if (!text) return qv::unexpected(std::move(text.error()));
  // ip can print nothing at all for an empty result, which is no valid JSON; callers get an empty
  // array.
  if (text->find_first_not_of(" \n") == std::string::npos) return nlohmann::json::array();
  auto parsed = nlohmann::json::parse(*text, nullptr, false);
  if (parsed.is_discarded()) {
    return qv::unexpected(fmt::format("{}: not JSON: {}", command_line(args), *text));
  }
  return parsed;
}

Result<Process*> Namespace::spawn(const std::vector<std::string>& argv) const {
  // Checked first because front on an empty vector is undefined.
  if (argv.empty()) return qv::unexpected(std::string("no command to start"));
  return world_->spawn_logged(inside(name_, argv), argv.front());
}

Result<void> Namespace::bring_up_loopback() const {
  if (auto up = world::check({"ip", "-n", name_, "link", "set", "lo", "up"}); !up) {
    return qv::unexpected(std::move(up.error()));
  }
  return {};
}

Result<Entered> Namespace::enter() const {
  // setns moves one thread only, so the way back is this thread's namespace; /proc/self would name
  // the main thread's. It is opened before the move, since afterwards it would name the target.
  UniqueFd original(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
  if (!original) return qv::unexpected(system_error("opening this thread's network namespace"));
  const UniqueFd target(::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC));
  if (!target) return qv::unexpected(system_error("opening namespace " + name_));
  if (::setns(target.get(), CLONE_NEWNET) != 0) {
    return qv::unexpected(system_error("entering namespace " + name_));
  }
  return Entered(std::move(original));
}

Result<UniqueFd> Namespace::open_tun(std::string_view interface) const {
  // IFNAMSIZ counts the closing zero byte, so 15 characters fit and 16 do not. The zeroed request
  // supplies that byte.
  if (interface.empty() || interface.size() >= IFNAMSIZ) {
    return qv::unexpected(fmt::format("invalid interface name \"{}\"", interface));
  }
  // The guard lives to the end of the method, so both the open and the ioctl happen inside the
  // namespace.
  auto entered = enter();
  if (!entered) return qv::unexpected(std::move(entered.error()));
  UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  if (!fd) return qv::unexpected(system_error("opening /dev/net/tun"));
  ifreq request{};
  std::memcpy(request.ifr_name, interface.data(), interface.size());
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(fd.get(), TUNSETIFF, &request) != 0) {
    return qv::unexpected(system_error(fmt::format("creating TUN interface {}", interface)));
  }
  return fd;
}

}  // namespace qv::world
