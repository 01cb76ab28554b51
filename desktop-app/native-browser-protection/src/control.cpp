/*
 * Turns the asynchronous answers of the extension manager and the configuration store into
 * blocking calls with time limits. Enabling activates the browser proxy, saves its configuration,
 * starts an idle connection, registers the runtime observer and syncs the state folder; disabling
 * first records the wish in the settings and syncs it, then stops and removes the configuration.
 * Activation answers gather in a delegate that stays reachable after the wait ends, so a late
 * approval can still be noticed. A mutex guards that delegate and the observer registration, while
 * the approval flag and failure code are atomics.
 */
#include "qv/native_browser_protection/control.hpp"

#include <fmt/format.h>

#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "qv/base/log.hpp"
#include "qv/browser_core/detail/state_files.hpp"
#include "qv/native_browser_protection/sync.hpp"
#include "wait.hpp"

namespace qv::native_browser_protection {
namespace {

constexpr std::string_view kLog = "qv_desk::safari";
constexpr double kSeenFor = 600'000;  // milliseconds

using netext::VpnStatus;

// A request whose only answer that matters is its end.
class Ended final : public sysext::ExtensionRequestDelegate {
 public:
  // Used for property queries, which must not replace an installed copy.
  sysext::ReplacementAction replacing(const sysext::ExtensionRequest&,
                                      const sysext::ExtensionProperties&,
                                      const sysext::ExtensionProperties&) override {
    return sysext::ReplacementAction::Cancel;
  }
  void needs_user_approval(const sysext::ExtensionRequest&) override {}
  void finished(const sysext::ExtensionRequest&, sysext::RequestResult) override { done->signal(); }
  // A failure only ends the wait. The list stays empty, so extension_state reports the extension
  // as not installed.
  void failed(const sysext::ExtensionRequest&, const sysext::ExtensionError&) override {
    done->signal();
  }
  void found_properties(const sysext::ExtensionRequest&,
                        const std::vector<sysext::ExtensionProperties>& copies) override {
    {
      std::lock_guard lock(mutex);
      found = copies;
    }
    done->signal();
  }

  std::shared_ptr<Semaphore> done = std::make_shared<Semaphore>();
  std::mutex mutex;
  std::vector<sysext::ExtensionProperties> found;
};

}  // namespace

// The delegate of one activation request: what the manager said about it.
class SafariControl::Activation final : public sysext::ExtensionRequestDelegate {
 public:
  // Lets the app's copy take the place of one already installed, whatever the two versions are.
  sysext::ReplacementAction replacing(const sysext::ExtensionRequest&,
                                      const sysext::ExtensionProperties&,
                                      const sysext::ExtensionProperties&) override {
    return sysext::ReplacementAction::Replace;
  }
  void needs_user_approval(const sysext::ExtensionRequest&) override {
    set([](Activation& a) { a.needs_approval_ = true; });
  }
  void finished(const sysext::ExtensionRequest&, sysext::RequestResult) override {
    set([](Activation& a) { a.completed_ = true; });
  }
  void failed(const sysext::ExtensionRequest&, const sysext::ExtensionError& error) override {
    set([&error](Activation& a) { a.problem_ = error; });
  }

  // What is known when the wait ends.
  struct Seen {
    bool needs_approval = false;
    bool completed = false;
    std::optional<sysext::ExtensionError> problem;
  };
  // Copies all three fields under one lock, so a caller judges a consistent moment even while the
  // manager is still answering.
  Seen seen() {
    std::lock_guard lock(mutex_);
    return {needs_approval_, completed_, problem_};
  }
  bool completed() { return seen().completed; }
  // Records a failure found before anything was submitted.
  void fail_at_once(sysext::ExtensionError error) { failed(sysext::ExtensionRequest{}, error); }

  const std::shared_ptr<Semaphore> done = std::make_shared<Semaphore>();

 private:
  template <class F>
  void set(F change) {
    {
      std::lock_guard lock(mutex_);
      change(*this);
    }
    done->signal();
  }

  std::mutex mutex_;
  bool needs_approval_ = false;
  bool completed_ = false;
  std::optional<sysext::ExtensionError> problem_;
};

SafariControl::SafariControl(SafariSystem system) : system_(std::move(system)) {}

SafariControl::~SafariControl() = default;

std::int32_t SafariControl::extension_state() {
  auto request = std::make_shared<Ended>();
  system_.extensions->submit(std::make_shared<sysext::ExtensionRequest>(sysext::ExtensionRequest{
      sysext::ExtensionRequest::Kind::Properties, kProxyIdentifier, request}));
  const WaitClock on{system_.clock, system_.executor};
  std::vector<sysext::ExtensionProperties> found;
  // On a time-out the list stays empty and the state becomes 0, the same as not installed.
  if (request->done->wait(on, system_.waits.properties)) {
    std::lock_guard lock(request->mutex);
    found = request->found;
  }
  const auto in_app = system_.in_app_version();
  std::optional<sysext::ExtensionProperties> chosen;
  for (const auto& copy : found) {
    // Copies being uninstalled are skipped, and so are versions other than the app's own. If the
    // app's version is unknown, any version may match.
    if (copy.uninstalling || (in_app && copy.bundle_version != *in_app)) continue;
    // The first usable copy is a fallback that an enabled and approved one displaces. With a
    // disabled copy followed by an enabled one of the same version, the second is chosen and the
    // state is 2.
    if (!chosen || (copy.enabled && !copy.awaiting_user_approval)) chosen = copy;
  }
  if (!chosen) return 0;
  return chosen->enabled && !chosen->awaiting_user_approval ? 2 : 1;
}

bool SafariControl::extension_seen() {
  const auto folder = system_.state_folder();
  if (!folder) return false;
  const auto stamp = read_json_file(*folder, "extension.json");
  if (!stamp || !stamp->is_object()) return false;
  double at = 0;
  if (const auto found = stamp->find("at"); found != stamp->end()) {
    if (!found->is_number()) return false;
    at = found->get<double>();
  }
  // A missing "at" stays 0 and fails the first test. For a stamp of 1,000,000 the answer is true
  // at 1,599,999 and false from 1,600,000 on.
  return at > 0 && system_.wall->unix_millis() - at < kSeenFor;
}

bool SafariControl::awaiting_approval() {
  std::shared_ptr<Activation> current;
  {
    // Only the pointer is copied under this lock; the activation is then asked under its own
    // mutex.
    std::lock_guard lock(mutex_);
    current = current_;
  }
  // The user may approve long after activate stopped waiting. The finished activation clears the
  // flag here, on the next query.
  if (current && current->completed()) {
    awaiting_approval_ = false;
    return false;
  }
  return awaiting_approval_;
}

std::shared_ptr<SafariControl::Activation> SafariControl::submit_activation() {
  auto activation = std::make_shared<Activation>();
  {
    // Published before submitting, so that an answer arriving at once already belongs to the
    // current activation. A newer submission replaces the older one here.
    std::lock_guard lock(mutex_);
    current_ = activation;
  }
  if (!system_.in_app_version()) {
    // Goes through the same failure path as a manager's answer, so activate needs no special case
    // and its wait finds the signal already given.
    activation->fail_at_once(
        {true, sysext::error_code::kExtensionNotFound,
         fmt::format("the system extension {} is not in the app's bundle", kProxyIdentifier)});
  } else {
    system_.extensions->submit(std::make_shared<sysext::ExtensionRequest>(sysext::ExtensionRequest{
        sysext::ExtensionRequest::Kind::Activation, kProxyIdentifier, activation}));
  }
  return activation;
}

SafariControl::Activated SafariControl::activate() {
  const auto activation = submit_activation();
  activation->done->wait({system_.clock, system_.executor}, system_.waits.activation);
  // Read whether or not the wait succeeded. Completion is tested first because approval may have
  // been requested and granted before this point, leaving both flags set.
  const auto seen = activation->seen();
  if (seen.completed) {
    awaiting_approval_ = false;
    last_failure_code_ = -1;
    return {0, std::nullopt};
  }
  if (seen.needs_approval) {
    awaiting_approval_ = true;
    last_failure_code_ = -1;
    return {1, std::nullopt};
  }
  // Nothing was reported within the limit. The code becomes 0, which differs from the -1 of a
  // successful or pending activation.
  if (!seen.problem) {
    last_failure_code_ = 0;
    return {-1, kNoAnswer};
  }
  // Codes from other error domains are recorded as 0, since the number is only meaningful within
  // the system's own domain.
  last_failure_code_ = seen.problem->system_domain ? seen.problem->code : 0;
  return {-1, seen.problem->description.empty()
                  ? std::nullopt
                  : std::optional<std::string>(seen.problem->description)};
}

std::optional<netext::TunnelConfiguration> SafariControl::load(std::chrono::seconds limit) {
  using Loaded = Result<std::optional<netext::TunnelConfiguration>, std::string>;
  auto loaded = ask<Loaded>(
      {system_.clock, system_.executor}, limit,
      [this](std::function<void(Loaded)> done) { system_.configurations->load(std::move(done)); });
  // The outer optional is empty when no answer came in time and the inner result holds the store's
  // error. Both end as none, just like an absent configuration, so callers cannot tell the three
  // apart.
  if (!loaded) return std::nullopt;
  if (!*loaded) {
    base::log::warn(kLog, "the browser proxy's configuration: {}", loaded->error());
    return std::nullopt;
  }
  return std::move(**loaded);
}

std::optional<VpnStatus> SafariControl::connection_status() {
  using Status = Result<VpnStatus, std::string>;
  auto status = ask<Status>({system_.clock, system_.executor}, system_.waits.load,
                            [this](std::function<void(Status)> done) {
                              system_.configurations->status(std::move(done));
                            });
  if (!status || !*status) return std::nullopt;
  return **status;
}

bool SafariControl::idle() {
  const auto status = connection_status().value_or(VpnStatus::Invalid);
  // Relies on the order of the enumerators: the states that count as idle must stay below
  // Connecting.
  return static_cast<int>(status) < static_cast<int>(VpnStatus::Connecting);
}

void SafariControl::start_if_idle() {
  // The start is not awaited and its outcome is dropped; progress shows through status.
  if (idle()) system_.configurations->start([](Result<void, std::string>) {});
}

void SafariControl::observe_once() {
  std::lock_guard lock(mutex_);
  if (runtime_observer_) return;
  // The strand keeps syncs set off by notifications from overlapping each other. The handler
  // copies the sync function instead of capturing this control. A kept registration makes later
  // calls do nothing.
  runtime_observer_ = system_.observe_runtime(asio::make_strand(system_.executor),
                                              [sync = system_.sync] { sync(); });
}

std::int32_t SafariControl::status() {
  // Two waits follow one another, so with the default limits a silent daemon can hold the caller
  // for 20 s, and one that answers only the load for up to another 20 s.
  const auto configuration = load(system_.waits.load);
  if (!configuration || !configuration->enabled) return 0;
  switch (connection_status().value_or(VpnStatus::Invalid)) {
    case VpnStatus::Connecting:
    case VpnStatus::Reasserting:
      return 2;
    case VpnStatus::Connected:
      return 3;
    default:
      return 1;
  }
}

SafariControl::Enabled SafariControl::enable() {
  const auto activated = activate();
  // Only failure stops here. A pending approval (1) goes on, so the configuration is saved and the
  // final result still tells the caller that approval is missing.
  if (activated.result == -1) return {-1, activated.message};

  auto configuration =
      protection_configuration(load(system_.waits.load).value_or(netext::TunnelConfiguration{}));
  using Saved = Result<void, std::string>;
  const auto saved = ask<Saved>({system_.clock, system_.executor}, system_.waits.save,
                                [&](std::function<void(Saved)> done) {
                                  system_.configurations->save(configuration, std::move(done));
                                });
  if (!saved) return {-1, kNoAnswer};
  if (!*saved) {
    return {-1, saved->error().empty() ? std::nullopt : std::optional<std::string>(saved->error())};
  }
  // Starts only if the saved configuration can be read back. If not, enabling still succeeds and
  // the sync still runs.
  if (load(system_.waits.reload)) start_if_idle();
  observe_once();
  system_.sync();
  return {activated.result, std::nullopt};
}

void SafariControl::start_if_ready() {
  const auto configuration = load(system_.waits.load);
  if (!configuration || !configuration->enabled) return;
  // A connection already under way needs nothing more, so the observer and the sync are skipped as
  // well, unlike in resume.
  if (!idle()) return;
  system_.configurations->start([](Result<void, std::string>) {});
  observe_once();
  system_.sync();
}

void SafariControl::resume() {
  const auto configuration = load(system_.waits.load);
  if (!configuration || !configuration->enabled) return;
  // The result is ignored: a failed or pending activation does not keep the existing configuration
  // from being started.
  activate();
  start_if_idle();
  observe_once();
  system_.sync();
}

void SafariControl::mark_not_desired() {
  namespace files = browser_core::detail;
  const auto folder = system_.state_folder();
  if (!folder) return;
  // The lock spans reading and writing, so that another holder of the same lock cannot slip a
  // change in between and have it overwritten.
  auto lock = files::lock_state_file(*folder, ".settings.lock");
  if (!lock) {
    base::log::warn(kLog, "{}", lock.error().message());
    return;
  }
  auto read = read_json_file(*folder, "settings.json");
  // Missing or unusable settings start as an empty object; otherwise the keys other than "desired"
  // and "rev" are carried over.
  auto settings = read && read->is_object() ? std::move(*read) : nlohmann::json::object();
  std::int64_t rev = 0;
  if (const auto found = settings.find("rev"); found != settings.end()) {
    if (found->is_number_integer()) {
      rev = found->get<std::int64_t>();
    } else if (found->is_number_float()) {
      // A fractional revision is truncated before counting up: 4.7 becomes 4 and is stored as 5. A
      // missing or non-numeric one counts as 0 and is stored as 1.
      rev = static_cast<std::int64_t>(found->get<double>());
    }
  }
  settings["desired"] = false;
  settings["rev"] = rev + 1;
  if (auto written = write_json_file(*folder, "settings.json", settings); !written) {
    base::log::warn(kLog, "{}", written.error());
  }
}

void SafariControl::disable() {
  // The settings are written before the sync so that the proxy receives the new "desired" value
  // while its configuration still exists.
  mark_not_desired();
  if (const auto folder = system_.state_folder()) {
    (void)write_json_file(*folder, "extension.json", std::nullopt);
  }
  system_.sync();
  // With no configuration loaded there is nothing to stop or remove.
  if (!load(system_.waits.load)) return;
  using Done = Result<void, std::string>;
  const WaitClock on{system_.clock, system_.executor};
  // Stopping comes before removing, and its outcome is ignored so that a failed or unanswered stop
  // does not prevent the removal.
  ask<Done>(on, system_.waits.remove, [this](std::function<void(Done)> done) {
    system_.configurations->stop(std::move(done));
  });
  const auto removed = ask<Done>(on, system_.waits.remove, [this](std::function<void(Done)> done) {
    system_.configurations->remove(std::move(done));
  });
  if (removed && !*removed) {
    base::log::warn(kLog, "removing the browser proxy's configuration: {}", removed->error());
  }
}

bool SafariControl::sync() {
  return system_.sync();
}

void SafariControl::open_browser() {
  asio::post(system_.executor, system_.open_browser);
}

// Submitting returns at once; the manager answers later (polkit asks the user meanwhile).
void SafariControl::open_approval() {
  // The returned activation is not awaited, but it stays in current_, where awaiting_approval can
  // see it complete.
  submit_activation();
}

}  // namespace qv::native_browser_protection
