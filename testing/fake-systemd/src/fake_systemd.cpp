/*
 * Answers a small part of systemd's D-Bus interface from an in-memory map of units, and runs the
 * dbus-daemon that such a bus needs. One thread processes the bus, so handlers run one after
 * another, while a test changes units, policy and callbacks from its own threads; one mutex guards
 * what they share. A call that changes a unit passes the policy check first, then updates the map,
 * and property reads derive their answer from that map. The bus must be listening before the fake
 * connects to it and should outlive it.
 */
#include "qv/fake_systemd/fake_systemd.hpp"

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace qv::fake_systemd {

// The mutex guards units, policy, start and ask. After construction only the serving thread
// touches the bus, until the destructor has joined that thread.
struct FakeSystemd::Impl {
  mutable std::mutex mutex;
  std::map<std::string, Unit> units;
  Policy policy = Policy::Allow;
  std::function<bool(const std::string&)> start = [](const std::string&) { return true; };
  std::function<void(const std::string&)> ask;
  std::condition_variable approved;
  sd_bus* bus = nullptr;
  // Atomic because serve() reads it without the mutex.
  std::atomic<bool> stopping{false};
  std::thread thread;

  static constexpr const char* kUnitPrefix = "/org/freedesktop/systemd1/unit/";

  // Object paths allow only letters, digits and underscores between slashes, so the name is
  // escaped: "a.service" ends as "a_2eservice". The encoded string is allocated for the caller,
  // hence the free.
  static std::string unit_path(const std::string& name) {
    char* path = nullptr;
    sd_bus_path_encode("/org/freedesktop/systemd1/unit", name.c_str(), &path);
    std::string text = path;
    std::free(path);
    return text;
  }

  // Whether `m` may act; otherwise answers the refusal polkit would cause.
  bool authorized(sd_bus_message* m, sd_bus_error* error) {
    // Takes the mutex itself, so a handler must call this before locking.
    Policy now;
    {
      std::lock_guard lock(mutex);
      now = policy;
    }
    if (now == Policy::Allow) return true;
    if (!sd_bus_message_get_allow_interactive_authorization(m)) {
      sd_bus_error_set(error, SD_BUS_ERROR_INTERACTIVE_AUTHORIZATION_REQUIRED,
                       "Interactive authentication required.");
      return false;
    }
    // The three asking policies part here: one blocks, one passes at once, and AskThenRefuse falls
    // through to the denial.
    if (now == Policy::AskThenWait) return wait_for_approval(m, error);
    if (now == Policy::AskThenApprove) return true;
    sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "Access denied");
    return false;
  }

  // Blocks the serving thread, so no other bus call or property read is answered until approval or
  // shutdown. Methods called from other threads still work, as the wait releases the mutex.
  bool wait_for_approval(sd_bus_message* m, sd_bus_error* error) {
    std::function<void(const std::string&)> told;
    {
      std::lock_guard lock(mutex);
      // Copied out so that the callback runs unlocked and may itself call approve(). In that case
      // the policy has already changed and the wait below returns at once.
      told = ask;
    }
    if (told) told(sd_bus_message_get_member(m));
    std::unique_lock lock(mutex);
    // Testing the condition under the mutex covers an approval that came before the wait as well
    // as spurious wakeups. Shutdown also ends the wait, and the call is then denied.
    approved.wait(lock, [&] { return policy != Policy::AskThenWait || stopping; });
    if (policy != Policy::AskThenRefuse && !stopping) return true;
    sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "Access denied");
    return false;
  }

  static Impl& of(void* userdata) { return *static_cast<Impl*>(userdata); }

  static int load_unit(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    const char* name = nullptr;
    int r = sd_bus_message_read(m, "s", &name);
    if (r < 0) return r;
    auto& self = of(userdata);
    {
      std::lock_guard lock(self.mutex);
      // The name points into the message and is not freed here. With a negative return, sd-bus
      // sends the caller the error filled in below.
      if (!self.units.contains(name)) {
        sd_bus_error_setf(error, "org.freedesktop.systemd1.NoSuchUnit", "Unit %s not found.", name);
        return -ENOENT;
      }
    }
    return sd_bus_reply_method_return(m, "o", unit_path(name).c_str());
  }

  static int unit_job(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    const char* name = nullptr;
    const char* mode = nullptr;
    int r = sd_bus_message_read(m, "ss", &name, &mode);
    if (r < 0) return r;
    auto& self = of(userdata);
    // Authorization comes before the lookup, so even a call for an unknown unit can be refused or
    // made to wait.
    if (!self.authorized(m, error)) return -EACCES;
    const std::string member = sd_bus_message_get_member(m);
    std::function<bool(const std::string&)> start;
    {
      std::lock_guard lock(self.mutex);
      auto it = self.units.find(name);
      if (it == self.units.end()) {
        sd_bus_error_setf(error, "org.freedesktop.systemd1.NoSuchUnit", "Unit %s not found.", name);
        return -ENOENT;
      }
      if (member == "StopUnit") {
        ++it->second.stops;
        it->second.active = false;
      } else {
        ++(member == "RestartUnit" ? it->second.restarts : it->second.starts);
        // Copied for use after the lock is released: the callback may call back into this object,
        // and the mutex is not recursive. StopUnit leaves the local copy empty and so skips the
        // block below.
        start = self.start;
      }
    }
    if (start) {
      const bool active = start(name);
      std::lock_guard lock(self.mutex);
      // A start that answers false leaves active false and failed true, yet the caller still gets
      // a job path; the outcome shows only in ActiveState.
      self.units[name].active = active;
      self.units[name].failed = !active;
    }
    return sd_bus_reply_method_return(m, "o", "/org/freedesktop/systemd1/job/1");
  }

  static int unit_files(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto& self = of(userdata);
    const bool enable = std::string(sd_bus_message_get_member(m)) == "EnableUnitFiles";
    char** names = nullptr;
    int r = sd_bus_message_read_strv(m, &names);
    if (r < 0) return r;
    std::vector<std::string> list;
    // sd-bus hands over both the array and its strings, so each string is freed once copied and
    // the array after the loop. An empty list may arrive as null.
    for (char** n = names; n && *n; ++n) list.emplace_back(*n), std::free(*n);
    std::free(names);
    if (!self.authorized(m, error)) return -EACCES;
    {
      std::lock_guard lock(self.mutex);
      for (const auto& name : list) {
        // Unknown names are skipped and the call still succeeds.
        if (auto it = self.units.find(name); it != self.units.end()) it->second.enabled = enable;
      }
    }
    // The two replies differ in signature: enabling returns true plus an empty list of changes,
    // disabling just the empty list.
    if (enable) return sd_bus_reply_method_return(m, "ba(sss)", 1, 0);
    return sd_bus_reply_method_return(m, "a(sss)", 0);
  }

  static int unit_property(sd_bus* bus, const char* path, const char*, const char* property,
                           sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto& self = of(userdata);
    char* name = nullptr;
    sd_bus_path_decode(path, "/org/freedesktop/systemd1/unit", &name);
    (void)bus;
    std::string value;
    {
      std::lock_guard lock(self.mutex);
      // Name stays null when the path does not decode, and is then treated as an unknown unit.
      auto it = name ? self.units.find(name) : self.units.end();
      const bool known = it != self.units.end();
      if (std::string(property) == "LoadState") {
        value = known ? "loaded" : "not-found";
      } else {
        // Active wins over failed. A unit that came up and is later set inactive reads "inactive",
        // since the successful start cleared its failed flag.
        value = !known              ? "inactive"
                : it->second.active ? "active"
                : it->second.failed ? "failed"
                                    : "inactive";
      }
    }
    std::free(name);
    return sd_bus_message_append(reply, "s", value.c_str());
  }

  void serve() {
    while (!stopping) {
      int r = sd_bus_process(bus, nullptr);
      if (r > 0) continue;
      if (r < 0) return;
      // Waits at most 100,000 microseconds, so a stop request is noticed within about 0.1 s even
      // on a silent bus.
      sd_bus_wait(bus, 100'000);
    }
  }
};

namespace {

// Methods sharing a handler are told apart there by member name. The unprivileged flag keeps
// sd-bus from applying its own privilege check, leaving the decision to authorized().
const sd_bus_vtable kManager[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("LoadUnit", "s", "o", FakeSystemd::Impl::load_unit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StartUnit", "ss", "o", FakeSystemd::Impl::unit_job, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StopUnit", "ss", "o", FakeSystemd::Impl::unit_job, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("RestartUnit", "ss", "o", FakeSystemd::Impl::unit_job,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EnableUnitFiles", "asbb", "ba(sss)", FakeSystemd::Impl::unit_files,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("DisableUnitFiles", "asb", "a(sss)", FakeSystemd::Impl::unit_files,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

// Registered as a fallback for every path below the unit root, so units added later need no
// registration.
const sd_bus_vtable kUnit[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("LoadState", "s", FakeSystemd::Impl::unit_property, 0, 0),
    SD_BUS_PROPERTY("ActiveState", "s", FakeSystemd::Impl::unit_property, 0, 0), SD_BUS_VTABLE_END};

}  // namespace

FakeSystemd::FakeSystemd(const std::string& address) : impl_(std::make_unique<Impl>()) {
  sd_bus* bus = nullptr;
  // The name is requested last, so a client that sees it finds the objects in place. Without
  // queueing or replacement flags, the request fails if another connection owns the name.
  if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, address.c_str()) < 0 ||
      sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0 ||
      sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/systemd1",
                               "org.freedesktop.systemd1.Manager", kManager, impl_.get()) < 0 ||
      sd_bus_add_fallback_vtable(bus, nullptr, "/org/freedesktop/systemd1/unit",
                                 "org.freedesktop.systemd1.Unit", kUnit, nullptr,
                                 impl_.get()) < 0 ||
      sd_bus_request_name(bus, "org.freedesktop.systemd1", 0) < 0) {
    sd_bus_unref(bus);
    throw std::runtime_error("the fake systemd cannot serve on " + address);
  }
  impl_->bus = bus;
  impl_->thread = std::thread([impl = impl_.get()] { impl->serve(); });
}

FakeSystemd::~FakeSystemd() {
  {
    std::lock_guard lock(impl_->mutex);
    // Set under the mutex so that a handler cannot test its condition, miss this change and then
    // sleep through the notification.
    impl_->stopping = true;
  }
  impl_->approved.notify_all();
  // The thread must be gone before the connection is closed, because it uses the same bus object.
  impl_->thread.join();
  sd_bus_flush_close_unref(impl_->bus);
}

void FakeSystemd::add_unit(const std::string& name) {
  std::lock_guard lock(impl_->mutex);
  // Indexing inserts a default unit, or leaves an existing one as it is.
  impl_->units[name];
}

FakeSystemd::Unit FakeSystemd::unit(const std::string& name) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->units.find(name);
  // Returns a snapshot; an unknown name looks the same as a unit that was never touched.
  return it == impl_->units.end() ? Unit{} : it->second;
}

void FakeSystemd::set_policy(Policy policy) {
  std::lock_guard lock(impl_->mutex);
  impl_->policy = policy;
}

void FakeSystemd::on_start(std::function<bool(const std::string&)> start) {
  std::lock_guard lock(impl_->mutex);
  impl_->start = std::move(start);
}

void FakeSystemd::set_active(const std::string& name, bool active) {
  std::lock_guard lock(impl_->mutex);
  // Creates the unit if it is unknown, and changes neither the failed flag nor the counters.
  impl_->units[name].active = active;
}

void FakeSystemd::on_ask(std::function<void(const std::string&)> ask) {
  std::lock_guard lock(impl_->mutex);
  impl_->ask = std::move(ask);
}

void FakeSystemd::approve() {
  {
    std::lock_guard lock(impl_->mutex);
    // Changing the policy, not just waking the waiter, is what lets later calls pass too.
    impl_->policy = Policy::AskThenApprove;
  }
  impl_->approved.notify_all();
}

PrivateBus::PrivateBus() {
  char name[] = "/tmp/qv-bus-XXXXXX";
  folder_ = ::mkdtemp(name);
  address_ = "unix:path=" + folder_ + "/bus";
  start({"--session", "--address=" + address_});
}

PrivateBus::PrivateBus(const std::string& folder) : folder_(folder), owns_folder_(false) {
  const std::string socket = folder_ + "/system_bus_socket";
  address_ = "unix:path=" + socket;
  const std::string configuration = folder_ + "/bus.conf";
  // The temporary stream closes at the end of this statement, so the configuration is on disk
  // before the daemon reads it.
  std::ofstream(configuration)
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n  <type>system</type>\n  <listen>"
      << address_
      << "</listen>\n  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n"
         "    <allow send_destination=\"*\"/>\n    <allow receive_sender=\"*\"/>\n"
         "  </policy>\n</busconfig>\n";
  start({"--config-file=" + configuration});
  // Possible only after start(), when the socket exists. Connecting to a Unix socket needs write
  // permission on it.
  std::filesystem::permissions(socket, std::filesystem::perms::all);
}

void PrivateBus::start(const std::vector<std::string>& configuration) {
  // dbus-daemon prints its address once it listens.
  int ready[2];
  if (::pipe(ready) != 0) throw std::runtime_error("no pipe");
  // Without forking, the spawned pid is the daemon itself, which the destructor can signal and
  // reap.
  std::vector<std::string> argv = {"dbus-daemon", "--nofork", "--nopidfile", "--print-address=3"};
  argv.insert(argv.end(), configuration.begin(), configuration.end());
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
  // The daemon hears signals this process may block.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  // A blocked SIGTERM would be inherited across the exec, and the destructor's wait might then
  // never end.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  const int spawned =
      posix_spawnp(&pid_, "dbus-daemon", &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ready[1]);
  char first = 0;
  // One byte is proof enough of listening. With the parent's write end closed, a daemon that exits
  // early gives end of file here instead of a hang.
  const bool listening = spawned == 0 && ::read(ready[0], &first, 1) == 1;
  ::close(ready[0]);
  if (!listening) throw std::runtime_error("dbus-daemon does not start");
}

PrivateBus::~PrivateBus() {
  // The guard matters: kill with pid -1 would signal every process this user may reach.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  if (owns_folder_) std::filesystem::remove_all(folder_, ignored);
}

}  // namespace qv::fake_systemd
