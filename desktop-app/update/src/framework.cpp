// The framework's controller behind the C interface: the settings, the scheduled and the
// user's checks (on a thread of their own), its window and the installer's start.

#include "qv/update/framework.h"

#include <dlfcn.h>
#include <glib.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include "http_fetcher.hpp"
#include "qv/api/updates_client.hpp"
#include "qv/base/private_folder.hpp"
#include "qv/brand/brand.hpp"
#include "qv/update/check.hpp"
#include "qv/update/install.hpp"
#include "qv/update/settings.hpp"
#include "qv/update/spawn.hpp"
#include "window.hpp"

#ifndef QV_UPDATE_PUBLIC_KEY
#define QV_UPDATE_PUBLIC_KEY ""
#endif

namespace fs = std::filesystem;
using namespace qv;
using namespace qv::update;

namespace {

void log_line(const std::string& text) {
  // The text is an argument of "%s", so a percent sign in it is printed and not read as a format.
  std::fprintf(stderr, "QuorvelUpdate: %s\n", text.c_str());
  ::syslog(LOG_WARNING, "QuorvelUpdate: %s", text.c_str());
}

double unix_now() {
  // GLib gives microseconds; the settings keep seconds.
  return static_cast<double>(g_get_real_time()) / 1e6;
}

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  // A variable set to nothing counts as unset, so an empty XDG_CACHE_HOME falls back to HOME.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Where the running bundle and this framework are, and what they are.
struct Surroundings {
  fs::path bundle;
  BundleInfo info;
  std::string display_version;
  fs::path framework_folder;
  fs::path update_folder;
  fs::path settings_file;
  std::vector<std::uint8_t> public_key;
};

// Collects what a controller needs before one is made. The first piece that is missing fails the
// whole, and the caller then gets no controller.
Result<Surroundings, std::string> look_around() {
  Surroundings found;
  auto key = read_public_key(QV_UPDATE_PUBLIC_KEY);
  if (!key) return unexpected(key.error());
  found.public_key = std::move(*key);
  std::error_code error;
  const auto executable = fs::read_symlink("/proc/self/exe", error);
  if (error) return unexpected("the app's executable: " + error.message());
  // Three steps up: "X.app/Contents/MacOS/desktop-app" to "MacOS", to "Contents", to "X.app".
  found.bundle = executable.parent_path().parent_path().parent_path();
  if (found.bundle.extension() != ".app") return unexpected(std::string("the app is in no bundle"));
  auto info = read_bundle_info(found.bundle);
  if (!info) return unexpected(info.error());
  found.info = std::move(*info);
  found.display_version =
      found.info.short_version.empty() ? found.info.build : found.info.short_version;
  // Looks up one of the library's own functions to learn which file it was loaded from; the
  // installer is later copied from that file's folder.
  Dl_info self{};
  if (::dladdr(reinterpret_cast<void*>(&qvu_standard_updater_controller_create), &self) == 0 ||
      self.dli_fname == nullptr)
    return unexpected(std::string("the framework's own path"));
  found.framework_folder = fs::path(self.dli_fname).parent_path();
  fs::path cache;
  if (auto xdg = environment("XDG_CACHE_HOME")) {
    cache = *xdg;
  } else if (auto home = environment("HOME")) {
    cache = fs::path(*home) / ".cache";
  } else {
    return unexpected(std::string("no HOME for the update folder"));
  }
  // With HOME at "/home/u" and no XDG_CACHE_HOME this is "/home/u/.cache/<identifier>/update". The
  // identifier is in both paths, so bundles with different identifiers share neither downloads nor
  // settings.
  found.update_folder = cache / found.info.identifier / "update";
  found.settings_file =
      fs::path(g_get_user_data_dir()) / found.info.identifier / "update-settings.json";
  return found;
}

// Runs `work` on the main context soon.
void on_main(std::function<void()> work) {
  // The C callback carries just a pointer, so the function lives on the heap until GLib drops the
  // source and calls the deleter.
  auto* held = new std::function<void()>(std::move(work));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace

struct qvu_controller {
  // A copy of the caller's table. Without a delegate it stays all null, so each call is tested
  // first.
  qvu_delegate delegate{};
  Surroundings where;
  UpdateSettings settings;
  std::unique_ptr<UpdateWindow> window;
  // True while a worker thread runs; set and cleared on the main thread only.
  bool checking = false;
  // Never cleared, so at most one installer is started in this process.
  bool installer_started = false;
  guint timer = 0;
  // Set by the first check that finds something and kept from then on; later checks offer it again
  // without asking the feed.
  std::optional<FoundUpdate> found;

  // Replaces the pending timer, if there is one. The timer fires once, and `finish` sets the next.
  void schedule() {
    if (timer != 0) g_source_remove(timer);
    timer = 0;
    if (!settings.automatic_checks) return;
    const double wait = seconds_until_due(settings, unix_now());
    timer = g_timeout_add_seconds(
        static_cast<guint>(std::min(wait, 4.0e9)) + 1,
        [](gpointer self) -> gboolean {
          auto* me = static_cast<qvu_controller*>(self);
          // GLib removes this source on return, so its id is forgotten first; otherwise `schedule`
          // would later remove an id that no longer exists.
          me->timer = 0;
          me->check(false);
          return G_SOURCE_REMOVE;
        },
        this);
  }

  void check(bool by_user) {
    if (checking) return;
    // A found update is offered again; its installer may already wait for the app's exit.
    if (found) {
      offer(by_user);
      return;
    }
    checking = true;
    CheckSetup setup{std::string(brand::kBrand.updates_url), where.info,
                     where.bundle.filename().string(), where.update_folder, where.public_key};
    // The worker uses its own copy of the setup, and the outcome returns through `on_main`, so the
    // controller's fields need no lock. The thread and the callback hold a bare `this` and rely on
    // the controller living on; no function here deletes it.
    std::thread([this, setup = std::move(setup), by_user] {
      auto outcome = run(setup);
      on_main([this, outcome = std::move(outcome), by_user]() mutable {
        finish(std::move(outcome), by_user);
      });
    }).detach();
  }

  // Runs on the worker thread. Being static, it cannot reach the controller's fields. The folder
  // must be prepared before the check downloads into it.
  static Result<CheckOutcome, std::string> run(const CheckSetup& setup) {
    auto prepared = base::prepare_private_folder(setup.update_folder, 0700);
    if (!prepared) return unexpected(prepared.error());
    const api::UpdatesClient updates{setup.updates_url, std::string(brand::kBrand.user_agent())};
    auto client = updates.http();
    if (!client) return unexpected(client.error().text());
    HttpFetcher fetcher(std::move(*client));
    return check_for_update(setup, fetcher);
  }

  void finish(Result<CheckOutcome, std::string> outcome, bool by_user) {
    checking = false;
    // Stamped for failed checks too, and before `schedule` reads it. A failed automatic check
    // therefore waits for the next interval instead of coming due again at once.
    settings.last_check = unix_now();
    save_settings(where.settings_file, settings);
    schedule();
    if (!outcome) {
      log_line("the update check failed: " + outcome.error());
      // Failures and "up to date" get a window only when the user asked; an automatic check leaves
      // just the log line.
      if (by_user) ensure_window().show_failure(outcome.error());
      return;
    }
    if (std::holds_alternative<UpToDate>(*outcome)) {
      if (by_user) ensure_window().show_up_to_date(where.display_version);
      return;
    }
    found = std::get<FoundUpdate>(std::move(*outcome));
    const qvu_item item = current_item();
    if (delegate.did_extract_update) delegate.did_extract_update(delegate.context, &item);
    offer(by_user);
  }

  // Needs `found`, and points into its strings. The names shift here: the C item's `version` is
  // the build, and its `display_version` is the feed's version.
  qvu_item current_item() const { return {found->item.build.c_str(), found->item.version.c_str()}; }

  // Made on first use, so automatic checks that find nothing create no window.
  UpdateWindow& ensure_window() {
    if (!window) window = std::make_unique<UpdateWindow>(std::string(brand::kBrand.name));
    return *window;
  }

  // The flag makes no difference: an update found by an automatic check is shown as well.
  void offer(bool) {
    ensure_window().show_available(
        found->item.version, [this] { install_now(); }, [this] { install_at_quit(); });
  }

  void install_now() {
    const qvu_item item = current_item();
    if (delegate.will_install_update) delegate.will_install_update(delegate.context, &item);
    // An installer started for the app's exit installs as soon as the app has quit.
    const bool waiting = installer_started || start_installer(true);
    // Quitting is asked for only when an installer is waiting; otherwise the app would close with
    // nothing to replace it.
    if (waiting && delegate.request_quit) delegate.request_quit(delegate.context);
  }

  void install_at_quit() {
    if (installer_started) return;
    const qvu_item item = current_item();
    bool taken = false;
    if (delegate.will_install_update_on_quit) {
      // A C function pointer cannot carry state, so the controller travels as the handle. A
      // delegate that returns true calls this later and ends up in `install_now`; until then no
      // installer runs.
      taken = delegate.will_install_update_on_quit(
          delegate.context, &item,
          [](void* self) { static_cast<qvu_controller*>(self)->install_now(); }, this);
    }
    if (!taken) start_installer(false);
  }

  // Starts the installer from its copy in the update folder; it waits for this process.
  bool start_installer(bool relaunch) {
    const auto copy = where.update_folder / std::string(kInstallerName);
    std::error_code error;
    // The installer removes the old bundle, so it must not run from inside it. Overwriting
    // replaces a copy left by an earlier run.
    fs::copy_file(where.framework_folder / std::string(kInstallerName), copy,
                  fs::copy_options::overwrite_existing, error);
    if (error) {
      log_line("copying the installer: " + error.message());
      return false;
    }
    // Leaves mode 0700: the owner may run the copy, others have no access.
    fs::permissions(copy, fs::perms::owner_all, error);
    InstallRequest request{
        found->archive,
        {found->item.length, found->item.sha256, found->item.signature},
        where.bundle,
        {.identifier = where.info.identifier, .build = found->item.build, .short_version = {}},
        ::getpid(),
        relaunch};
    auto arguments = installer_arguments(request);
    // `installer_arguments` leaves the program out, while `spawn_detached` expects it as argv[0].
    arguments.insert(arguments.begin(), copy.string());
    auto started = spawn_detached(copy, arguments);
    if (!started) {
      log_line(started.error());
      return false;
    }
    // Set only after a successful start, so a failed one can be tried again from the window.
    installer_started = true;
    return true;
  }
};

extern "C" {

__attribute__((visibility("default"))) qvu_controller* qvu_standard_updater_controller_create(
    bool start_updater, const qvu_delegate* delegate, const void* user_driver) {
  if (user_driver != nullptr) return nullptr;
  auto where = look_around();
  if (!where) {
    log_line("no updater: " + where.error());
    return nullptr;
  }
  auto* controller = new qvu_controller();
  if (delegate != nullptr) controller->delegate = *delegate;
  controller->where = std::move(*where);
  controller->settings = load_settings(controller->where.settings_file);
  // Without `start_updater` no timer runs until a user's check ends, because `finish` schedules
  // the next one if automatic checks are on.
  if (start_updater) controller->schedule();
  return controller;
}

__attribute__((visibility("default"))) void qvu_check_for_updates(qvu_controller* controller) {
  if (controller != nullptr) controller->check(true);
}

__attribute__((visibility("default"))) char* qvu_feed_url(const qvu_controller* controller) {
  if (controller == nullptr) return nullptr;
  // `strdup` allocates with malloc, which matches the `std::free` in `qvu_free`.
  return ::strdup(std::string(brand::kBrand.updates_url).c_str());
}

__attribute__((visibility("default"))) bool qvu_automatically_checks(
    const qvu_controller* controller) {
  return controller != nullptr && controller->settings.automatic_checks;
}

__attribute__((visibility("default"))) double qvu_check_interval(const qvu_controller* controller) {
  return controller != nullptr ? controller->settings.interval : kDefaultInterval;
}

__attribute__((visibility("default"))) double qvu_last_check_date(
    const qvu_controller* controller) {
  // A null controller and a check that was never made both give -1.
  if (controller == nullptr || !controller->settings.last_check) return -1;
  return *controller->settings.last_check;
}

__attribute__((visibility("default"))) void qvu_free(void* text) {
  std::free(text);
}

}  // extern "C"
