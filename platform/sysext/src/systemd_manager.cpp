/*
 * Carries out extension requests as systemd calls over D-Bus, one at a time on a worker thread. A
 * submitted request is queued, taken up by the worker, mapped to a unit name and served over a bus
 * connection opened for it alone; the outcome is posted to the main strand, where the delegate
 * hears it. Calls refused for lack of rights are repeated with interactive authorization. The
 * queue and the stopping flag are shared under one mutex, and an eventfd lets the destructor break
 * into a bus call that is still waiting.
 */
#include "qv/sysext/systemd_manager.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "qv/base/unique_fd.hpp"
#include "qv/netext/client.hpp"

namespace qv::sysext {
namespace {

constexpr std::string_view kPrefix = "com.bransk.quorvel.direct.";
constexpr const char* kDestination = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnit = "org.freedesktop.systemd1.Unit";
// In microseconds: 300 seconds, so that a person has five minutes to answer the polkit prompt.
constexpr std::uint64_t kInteractiveTimeoutUsec = 300ull * 1000 * 1000;

using Request = std::shared_ptr<const ExtensionRequest>;

struct BusError {
  std::string name;
  std::string message;
};

// One bus connection with the calls the manager makes.
class Bus {
 public:
  ~Bus() { sd_bus_flush_close_unref(bus_); }

  // Returns null and fills `why` when any step fails. A given address needs the bus-client flag
  // set before the start, since the connection then has to register itself with a message bus;
  // sd_bus_open_system does this by itself.
  static std::unique_ptr<Bus> open(const std::string& address, int stop_fd, std::string& why) {
    sd_bus* bus = nullptr;
    int r = 0;
    if (address.empty()) {
      r = sd_bus_open_system(&bus);
    } else if ((r = sd_bus_new(&bus)) >= 0) {
      if ((r = sd_bus_set_address(bus, address.c_str())) >= 0 &&
          (r = sd_bus_set_bus_client(bus, 1)) >= 0) {
        r = sd_bus_start(bus);
      }
    }
    if (r < 0) {
      sd_bus_unref(bus);
      why = fmt::format("the system's service manager cannot be reached: {}", std::strerror(-r));
      return nullptr;
    }
    return std::unique_ptr<Bus>(new Bus(bus, stop_fd));
  }

  // The longer time-out is set only when a prompt may appear. Neither setting is undone by the
  // manager, which is why they must not outlive the request: the next one gets a new connection.
  void allow_interactive(bool allow) {
    sd_bus_set_allow_interactive_authorization(bus_, allow ? 1 : 0);
    if (allow) sd_bus_set_method_call_timeout(bus_, kInteractiveTimeoutUsec);
  }

  std::optional<BusError> load_unit(const std::string& unit, std::string& path) {
    return call(
        "LoadUnit", [&](sd_bus_message* m) { return sd_bus_message_append(m, "s", unit.c_str()); },
        [&](sd_bus_message* reply) {
          // The string belongs to the reply, which call() releases, so it is copied into `path`
          // here.
          const char* p = nullptr;
          int r = sd_bus_message_read(reply, "o", &p);
          if (r >= 0 && p) path = p;
          return r;
        });
  }

  // Success means that systemd has queued the job, not that the unit has changed state; activation
  // therefore polls ActiveState afterwards. "replace" is the job mode: a conflicting queued job
  // gives way to this one.
  std::optional<BusError> unit_call(const char* method, const std::string& unit) {
    return call(
        method,
        [&](sd_bus_message* m) { return sd_bus_message_append(m, "ss", unit.c_str(), "replace"); },
        nullptr);
  }

  std::optional<BusError> enable(const std::string& unit) {
    // In "asbb" the 1 is the number of strings in the array. The zeros say that the change is not
    // for this boot only and that existing links are not overwritten.
    return call(
        "EnableUnitFiles",
        [&](sd_bus_message* m) { return sd_bus_message_append(m, "asbb", 1, unit.c_str(), 0, 0); },
        nullptr);
  }

  std::optional<BusError> disable(const std::string& unit) {
    return call(
        "DisableUnitFiles",
        [&](sd_bus_message* m) { return sd_bus_message_append(m, "asb", 1, unit.c_str(), 0); },
        nullptr);
  }

  // Any failure gives an empty text, which callers compare with "loaded" or "active" and so treat
  // as not being in that state.
  std::string property(const std::string& path, const char* name) {
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
    char* value = nullptr;
    int r =
        sd_bus_get_property_string(bus_, kDestination, path.c_str(), kUnit, name, &error, &value);
    sd_bus_error_free(&error);
    std::string text = r >= 0 && value ? value : "";
    std::free(value);
    return text;
  }

 private:
  Bus(sd_bus* bus, int stop_fd) : bus_(bus), stop_fd_(stop_fd) {}

  struct Pending {
    bool done = false;
    sd_bus_message* reply = nullptr;
  };

  static int on_reply(sd_bus_message* reply, void* data, sd_bus_error*) {
    auto* pending = static_cast<Pending*>(data);
    pending->done = true;
    // sd-bus drops its own reference after the callback, so one is taken here; call_or_stop
    // releases it or hands it on to its caller.
    pending->reply = sd_bus_message_ref(reply);
    return 1;
  }

  // sd_bus_call, except that a readable `stop_fd_` (the manager going away) ends the wait at
  // once with -ECANCELED; a call may wait up to the interactive time-out for polkit.
  int call_or_stop(sd_bus_message* message, sd_bus_error* error, sd_bus_message** reply) {
    Pending pending;
    sd_bus_slot* slot = nullptr;
    // A time-out of 0 means the connection's default, which allow_interactive raises. When it
    // expires, sd-bus delivers an error reply to on_reply, so the loop ends in that case as well.
    int r = sd_bus_call_async(bus_, &slot, message, &Bus::on_reply, &pending, 0);
    while (r >= 0 && !pending.done) {
      r = sd_bus_process(bus_, nullptr);
      // A positive result means that something was handled and more may be waiting, so polling
      // comes only after a 0. A negative one ends the loop through its condition.
      if (r != 0) continue;
      std::uint64_t timeout = UINT64_MAX;
      sd_bus_get_timeout(bus_, &timeout);
      int wait_ms = -1;
      if (timeout != UINT64_MAX) {
        struct timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const std::uint64_t now_usec = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 +
                                       static_cast<std::uint64_t>(now.tv_nsec) / 1000;
        // sd-bus gives the time-out as an absolute monotonic time. The remainder is rounded up, so
        // 1500 microseconds become 2 ms; rounding down would wake too early and spin until the
        // time is reached. A time already past polls without waiting.
        wait_ms = timeout > now_usec ? static_cast<int>((timeout - now_usec + 999) / 1000) : 0;
      }
      pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0},
                       {stop_fd_, POLLIN, 0}};
      if (::poll(fds, 2, wait_ms) < 0 && errno != EINTR) r = -errno;
      // The eventfd is never read, so it stays readable, and any later call that has to wait ends
      // here too.
      if (fds[1].revents != 0) r = -ECANCELED;
    }
    // Releasing the slot removes the callback, which points at `pending` on this stack frame; it
    // must happen before returning, above all when the reply has not come yet.
    sd_bus_slot_unref(slot);
    if (r < 0) {
      sd_bus_message_unref(pending.reply);
      return r;
    }
    // An error reply is still a delivered message. It is turned into a negative result here, with
    // -EIO when its name maps to no errno, so that call() has a single failure path.
    if (sd_bus_message_is_method_error(pending.reply, nullptr)) {
      sd_bus_error_copy(error, sd_bus_message_get_error(pending.reply));
      r = -sd_bus_error_get_errno(error);
      sd_bus_message_unref(pending.reply);
      return r < 0 ? r : -EIO;
    }
    *reply = pending.reply;
    return 1;
  }

  // Builds, sends and reads one method call on the manager object. `append` and `read` return
  // sd-bus results, where a negative one is a failure; passing nullptr for `read` ignores the
  // reply's contents. A failure without a D-Bus error, such as -ECANCELED, has an empty name and
  // the errno text, so it never counts as a refusal.
  template <class Append, class Read>
  std::optional<BusError> call(const char* method, Append append, Read read) {
    sd_bus_message* message = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
    std::optional<BusError> failure;
    int r = sd_bus_message_new_method_call(bus_, &message, kDestination, kManagerPath, kManager,
                                           method);
    if (r >= 0) r = append(message);
    if (r >= 0) r = call_or_stop(message, &error, &reply);
    if (r >= 0) {
      if constexpr (!std::is_same_v<Read, std::nullptr_t>) r = read(reply);
    }
    if (r < 0) {
      // The texts are copied before sd_bus_error_free releases them.
      failure =
          BusError{error.name ? error.name : "", error.message ? error.message : std::strerror(-r)};
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(message);
    return failure;
  }

  sd_bus* bus_;
  int stop_fd_;
};

// Tells refusals that a polkit prompt might lift from other failures. It is used twice: to decide
// on a second try, and after that to choose the error code that the delegate gets.
bool needs_administrator(const BusError& error) {
  return error.name == SD_BUS_ERROR_INTERACTIVE_AUTHORIZATION_REQUIRED ||
         error.name == SD_BUS_ERROR_ACCESS_DENIED || error.name == SD_BUS_ERROR_AUTH_FAILED;
}

ExtensionError not_found(const std::string& identifier) {
  return {true, error_code::kExtensionNotFound,
          fmt::format("the system extension {} is not installed", identifier)};
}

ExtensionError refused(const BusError& error) {
  return {true, error_code::kAuthorizationRequired,
          fmt::format("the administrator did not allow it: {}", error.message)};
}

ExtensionError bus_failure(const BusError& error) {
  return {true, error_code::kUnknown, error.message};
}

}  // namespace

// With "vpn" after the prefix the result is "quorvel-vpn.service". Dots, slashes, "@" and capitals
// are turned down, so an identifier cannot name a unit outside this pattern or a path.
std::optional<std::string> unit_for(std::string_view identifier) {
  if (!identifier.starts_with(kPrefix)) return std::nullopt;
  const auto name = identifier.substr(kPrefix.size());
  if (name.empty() ||
      name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") != std::string_view::npos) {
    return std::nullopt;
  }
  return fmt::format("quorvel-{}.service", name);
}

// Owns the thread and everything it works on. The thread calls the bus and the version query
// itself; delegates are reached only through functions posted to `main`.
struct SystemdExtensionManager::Worker {
  Worker(asio::strand<asio::any_io_executor> main, SystemdOptions options)
      : main(std::move(main)), options(std::move(options)), thread([this] { run(); }) {}

  // A bus call under way (even one waiting for polkit) ends at once; its request gets no answer.
  ~Worker() {
    {
      std::lock_guard lock(mutex);
      // The flag is set before the eventfd is written: a bus call that ends with -ECANCELED then
      // finds stopped() true, and its failure is not posted to the delegate. The notification
      // below is for a worker that is idle.
      stopping = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(stop_fd.get(), &one, sizeof one);
    wake.notify_all();
    thread.join();
  }

  void push(Request request) {
    {
      std::lock_guard lock(mutex);
      queue.push_back(std::move(request));
    }
    wake.notify_all();
  }

  void run() {
    for (;;) {
      Request request;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [this] { return stopping || !queue.empty(); });
        // Stopping is checked ahead of the queue, so requests still waiting are dropped.
        if (stopping) return;
        request = std::move(queue.front());
        queue.pop_front();
      }
      serve(request);
    }
  }

  bool stopped() {
    std::lock_guard lock(mutex);
    return stopping;
  }

  // Answers on the main strand, unless the manager is going away.
  template <class F>
  void answer(const Request& request, F f) {
    if (stopped()) return;
    // The posted function holds the request, and through it the delegate, but no pointer to the
    // Worker, so it can still run after the manager is gone.
    asio::post(main, [request, f = std::move(f)] { f(*request->delegate, *request); });
  }
  void fail(const Request& request, ExtensionError error) {
    answer(request, [error = std::move(error)](ExtensionRequestDelegate& d,
                                               const ExtensionRequest& r) { d.failed(r, error); });
  }
  void finish(const Request& request) {
    answer(request, [](ExtensionRequestDelegate& d, const ExtensionRequest& r) {
      d.finished(r, RequestResult::Completed);
    });
  }

  // Runs on the worker thread, the caller's function included. That function takes precedence over
  // the socket; no answer and no way to ask both give none.
  std::optional<std::string> running_version() {
    if (options.running_version) return options.running_version();
    if (options.service_socket.empty()) return std::nullopt;
    auto version = netext::VpnServiceClient(options.service_socket).hello();
    if (!version) return std::nullopt;
    return *version;
  }

  void serve(const Request& request) {
    auto unit = unit_for(request->identifier);
    if (!unit) return fail(request, not_found(request->identifier));
    std::string why;
    auto bus = Bus::open(options.bus_address, stop_fd.get(), why);
    if (!bus) return without_manager(request, why);
    std::string path;
    if (auto error = bus->load_unit(*unit, path)) {
      // For a properties request a missing unit is an answer, an empty list, while the other kinds
      // fail.
      if (error->name == "org.freedesktop.systemd1.NoSuchUnit") {
        return request->kind == ExtensionRequest::Kind::Properties
                   ? found(request, {})
                   : fail(request, not_found(request->identifier));
      }
      return fail(request, bus_failure(*error));
    }
    // LoadUnit can succeed for a unit that has no file; only LoadState tells whether there is one.
    const bool loaded = bus->property(path, "LoadState") == "loaded";
    switch (request->kind) {
      case ExtensionRequest::Kind::Properties:
        return properties(request, *bus, path, loaded);
      case ExtensionRequest::Kind::Activation:
        if (!loaded) return fail(request, not_found(request->identifier));
        return activate(request, *bus, *unit, path);
      case ExtensionRequest::Kind::Deactivation:
        if (!loaded) return fail(request, not_found(request->identifier));
        return deactivate(request, *bus, *unit);
    }
  }

  // No service manager to ask: an extension that runs and answers counts as activated and
  // enabled, whatever its version (nothing here could replace it); any other is a failure.
  // Nothing is installed as a unit here, so there is none to deactivate.
  void without_manager(const Request& request, const std::string& why) {
    if (request->kind == ExtensionRequest::Kind::Deactivation) {
      return fail(request, not_found(request->identifier));
    }
    // The version serves as proof of life here; without it, the reason why the bus could not be
    // opened becomes the error text.
    auto version = running_version();
    if (!version) return fail(request, ExtensionError{true, error_code::kUnknown, why});
    if (request->kind == ExtensionRequest::Kind::Activation) return finish(request);
    found(request, {ExtensionProperties{*version, *version, true, false, false}});
  }

  void found(const Request& request, std::vector<ExtensionProperties> copies) {
    answer(request,
           [copies = std::move(copies)](ExtensionRequestDelegate& d, const ExtensionRequest& r) {
             d.found_properties(r, copies);
           });
  }

  void properties(const Request& request, Bus& bus, const std::string& path, bool loaded) {
    if (!loaded) return found(request, {});
    ExtensionProperties copy;
    std::optional<std::string> version;
    // Only an active unit is asked. If it is active but silent and the app's own version is 2.0,
    // the copy is reported as 2.0, not enabled and awaiting approval.
    if (bus.property(path, "ActiveState") == "active") version = running_version();
    copy.bundle_version = version.value_or(options.own_version);
    copy.bundle_short_version = copy.bundle_version;
    copy.enabled = version.has_value();
    copy.awaiting_user_approval = !copy.enabled;
    found(request, {std::move(copy)});
  }

  // Runs `step`; a refusal that an administrator could lift asks for approval (once per
  // request) and runs it again with interactive authorization.
  template <class Step>
  std::optional<BusError> with_approval(const Request& request, Bus& bus, bool& asked, Step step) {
    auto error = step();
    if (!error || !needs_administrator(*error)) return error;
    if (!asked) {
      asked = true;
      answer(request, [](ExtensionRequestDelegate& d, const ExtensionRequest& r) {
        d.needs_user_approval(r);
      });
    }
    bus.allow_interactive(true);
    return step();
  }

  void fail_step(const Request& request, const BusError& error) {
    fail(request, needs_administrator(error) ? refused(error) : bus_failure(error));
  }

  // An active unit with another version leads to the replacement question. One with the app's own
  // version, or one that does not answer, is only enabled and given time to answer. A unit that is
  // not active is enabled and then started, so a refusal to enable leaves it not started.
  void activate(const Request& request, Bus& bus, const std::string& unit,
                const std::string& path) {
    bool asked = false;
    if (bus.property(path, "ActiveState") == "active") {
      if (auto version = running_version(); version && *version != options.own_version) {
        if (!replace(request, *version)) {
          return fail(request, ExtensionError{true, error_code::kRequestCanceled,
                                              "the request was cancelled"});
        }
        if (auto error = with_approval(request, bus, asked,
                                       [&] { return bus.unit_call("RestartUnit", unit); })) {
          return fail_step(request, *error);
        }
        return await_active(request, bus, path);
      }
      if (auto error = with_approval(request, bus, asked, [&] { return bus.enable(unit); })) {
        return fail_step(request, *error);
      }
      // The result is the same whether or not an answer came: the unit is active, and the wait
      // only gives it time to begin serving.
      await_answer(std::chrono::steady_clock::now() + options.start_wait);
      return finish(request);
    }
    if (auto error = with_approval(request, bus, asked, [&] { return bus.enable(unit); })) {
      return fail_step(request, *error);
    }
    if (auto error =
            with_approval(request, bus, asked, [&] { return bus.unit_call("StartUnit", unit); })) {
      return fail_step(request, *error);
    }
    await_active(request, bus, path);
  }

  // Polls every 50 ms until the unit is active, has failed or the time is up. The deadline is
  // shared with the wait for an answer: with 10 seconds in all and a unit active after 4, 6
  // remain. When the manager is stopping, the loop breaks and the failure below is not posted.
  void await_active(const Request& request, Bus& bus, const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + options.start_wait;
    std::string state;
    for (;;) {
      state = bus.property(path, "ActiveState");
      if (state == "active") {
        await_answer(deadline);
        return finish(request);
      }
      if (state == "failed" || std::chrono::steady_clock::now() >= deadline || stopped()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    fail(request, ExtensionError{true, error_code::kUnknown,
                                 fmt::format("the system extension did not start ({})", state)});
  }

  // A simple unit is active once its program runs, before it serves: waits, at most until
  // `deadline`, for the extension to answer when there is a way to ask it (it may have been
  // started a moment ago, by this activation or another).
  void await_answer(std::chrono::steady_clock::time_point deadline) {
    // With no way to ask, the loop below would use up the whole wait for nothing.
    if (!options.running_version && options.service_socket.empty()) return;
    while (!running_version() && std::chrono::steady_clock::now() < deadline && !stopped()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Asks the delegate, on the main strand, whether the running copy is to be replaced.
  bool replace(const Request& request, const std::string& running) {
    // Shared with the posted function, which may run after this one has given up and must still
    // find a promise to set.
    auto decided = std::make_shared<std::promise<ReplacementAction>>();
    auto action = decided->get_future();
    const ExtensionProperties installed{running, running, true, false, false};
    const ExtensionProperties replacement{options.own_version, options.own_version, false, false,
                                          false};
    asio::post(main, [request, decided, installed, replacement] {
      decided->set_value(request->delegate->replacing(*request, installed, replacement));
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits in slices of 100 ms to notice a stopping manager: if it is destroyed on the main
    // strand, that strand is blocked in the join and cannot run the question. No decision within
    // 30 seconds counts as declining.
    while (action.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      if (stopped() || std::chrono::steady_clock::now() >= deadline) return false;
    }
    return action.get() == ReplacementAction::Replace;
  }

  // Disabling comes first, so a refusal there leaves the unit running as it was.
  void deactivate(const Request& request, Bus& bus, const std::string& unit) {
    bool asked = false;
    if (auto error = with_approval(request, bus, asked, [&] { return bus.disable(unit); })) {
      return fail_step(request, *error);
    }
    if (auto error =
            with_approval(request, bus, asked, [&] { return bus.unit_call("StopUnit", unit); })) {
      return fail_step(request, *error);
    }
    finish(request);
  }

  asio::strand<asio::any_io_executor> main;
  SystemdOptions options;
  // Readable once the manager goes away.
  base::UniqueFd stop_fd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  // Guards `queue` and `stopping`; it is not held while a request is served, so submitting does
  // not wait for the bus.
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Request> queue;
  bool stopping = false;
  // Must stay the last member: the thread starts in the constructor's initializer list and uses
  // the members above at once, and they are initialized in the order of declaration.
  std::thread thread;
};

SystemdExtensionManager::SystemdExtensionManager(asio::strand<asio::any_io_executor> main,
                                                 SystemdOptions options)
    : worker_(std::make_unique<Worker>(std::move(main), std::move(options))) {}

// Defined here because destroying the unique_ptr needs the complete Worker, which the header only
// declares.
SystemdExtensionManager::~SystemdExtensionManager() = default;

void SystemdExtensionManager::submit(std::shared_ptr<const ExtensionRequest> request) {
  worker_->push(std::move(request));
}

}  // namespace qv::sysext
