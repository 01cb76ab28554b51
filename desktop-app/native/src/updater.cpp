/*
 * Loads the update library from the app's bundle at run time, creates its controller and passes
 * its events to the app's hooks. One UpdaterGlue serves the whole process and holds the
 * controller, the looked-up functions and the versions of the last reported update. start has to
 * succeed before check or describe can reach the library. From then on the library calls back
 * through delegate_, whose context is the glue's own address, so the glue must stay where it is.
 */
#include "qv/desktop_native/updater.hpp"

#include <dlfcn.h>
#include <fmt/format.h>
#include <syslog.h>
#include <time.h>

#include <cstdlib>
#include <cstring>

#include "qv/desktop_native/bundle.hpp"
#include "qv/desktop_native/updater.h"

namespace qv::desktop_native {
namespace {

namespace fs = std::filesystem;

UpdaterGlue& glue_of(void* context) {
  return *static_cast<UpdaterGlue*>(context);
}

// A heap copy for the caller, also of an empty text.
char* copy_text(const std::string& text) {
  // The extra byte holds the terminator, so an empty text still gives a block of one byte; null
  // means that memory ran out.
  auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// The type comes from the variable to fill, so each symbol is cast to the signature declared for
// it.
template <class Function>
bool look_up(void* library, const char* name, Function& out) {
  out = reinterpret_cast<Function>(::dlsym(library, name));
  return out != nullptr;
}

}  // namespace

fs::path framework_path(const fs::path& bundle) {
  return bundle / "Contents/Frameworks/QuorvelUpdate.framework/libQuorvelUpdate.so";
}

UpdaterGlue::~UpdaterGlue() {
  // The controller lives as long as the process; its library is never unloaded.
}

// Returns 0 when the controller runs, also on a repeated call, 1 without a library file, 2 when
// loading fails, and 3 when a function or the controller is missing.
int UpdaterGlue::start(const fs::path& framework) {
  if (controller_ != nullptr) return 0;
  std::error_code error;
  // The error_code form makes an unreadable path count as no file instead of throwing.
  if (!fs::is_regular_file(framework, error)) return 1;
  // RTLD_NOW makes an unresolved function fail here rather than at its first call; RTLD_LOCAL
  // keeps the library's symbols from serving libraries loaded later.
  void* library = ::dlopen(framework.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    // Read once into a variable, because dlerror clears its message when read.
    const char* why = ::dlerror();
    ::syslog(LOG_ERR, "Quorvel VPN: the %s framework did not load: %s",
             std::string(kFrameworkName).c_str(), why != nullptr ? why : "unknown error");
    return 2;
  }
  // A library that loaded stays loaded even when it offers no controller: what it registered
  // with the process (type tables, library set-up) may still be referenced.
  decltype(&qvu_standard_updater_controller_create) create = nullptr;
  // The chain stops at the first missing name and can leave api_ partly filled; check and describe
  // test controller_, which is still null then.
  if (!look_up(library, std::string(kControllerFactory).c_str(), create) ||
      !look_up(library, "qvu_check_for_updates", api_.check) ||
      !look_up(library, "qvu_feed_url", api_.feed_url) ||
      !look_up(library, "qvu_automatically_checks", api_.automatically_checks) ||
      !look_up(library, "qvu_check_interval", api_.check_interval) ||
      !look_up(library, "qvu_last_check_date", api_.last_check_date) ||
      !look_up(library, "qvu_free", api_.free)) {
    return 3;
  }
  // Lambdas without captures convert to C function pointers, so the object has to travel through
  // context.
  delegate_ = {
      .context = this,
      .will_install_update = [](void* self,
                                const qvu_item* item) { glue_of(self).will_install(*item); },
      .will_install_update_on_quit =
          [](void* self, const qvu_item* item, qvu_immediate_install, void*) {
            return glue_of(self).will_install_on_quit(*item);
          },
      .did_extract_update = [](void* self, const qvu_item* item) { glue_of(self).record(*item); },
      .request_quit = [](void* self) { glue_of(self).request_quit(); },
  };
  controller_ = create(true, &delegate_, nullptr);
  if (controller_ == nullptr) {
    return 3;
  }
  // The controller lives as long as the process: its library stays loaded.
  library_ = library;
  return 0;
}

int UpdaterGlue::check() {
  if (controller_ == nullptr) return 1;
  api_.check(controller_);
  return 0;
}

std::string UpdaterGlue::describe() const {
  if (controller_ == nullptr) return "no updater";
  // Copied first, then released by the library's own function, since the library allocated the
  // text.
  char* feed = api_.feed_url(controller_);
  std::string feed_text = feed != nullptr ? feed : "none";
  api_.free(feed);
  // A negative date stands for no check so far; 0 would print as 1970-01-01 00:00:00 +0000.
  const double last = api_.last_check_date(controller_);
  return fmt::format("feed {}, automatic checks {} every {:.0f} s, last check {}", feed_text,
                     api_.automatically_checks(controller_) ? "on" : "off",
                     api_.check_interval(controller_), last < 0 ? "never" : describe_date(last));
}

// Without a display version the plain version fills both fields: "2004" alone gives "2004" twice.
void UpdaterGlue::record(const qvu_item& item) {
  const std::string version = item.version != nullptr ? item.version : "";
  recorded_ =
      UpdateVersions{item.display_version != nullptr ? item.display_version : version, version};
}

// Records first, because the hook is handed the recorded versions.
void UpdaterGlue::will_install(const qvu_item& item) {
  record(item);
  if (hooks_.splash_begin) hooks_.splash_begin(*recorded_);
}

// Only notes the versions; the offered immediate install is dropped by the delegate and false is
// returned.
bool UpdaterGlue::will_install_on_quit(const qvu_item& item) {
  record(item);
  return false;
}

void UpdaterGlue::request_quit() {
  if (hooks_.quit) hooks_.quit();
}

UpdaterGlue& process_updater() {
  static UpdaterGlue glue;
  return glue;
}

// An existing item is just retitled, so repeated calls add no second one. Returns 2 without a
// menu.
int place_check_item(std::vector<AppMenuItem>* app_menu, std::string_view title) {
  if (app_menu == nullptr) return 2;
  for (auto& item : *app_menu) {
    if (item.id == kCheckItemId) {
      item.title = title;
      return 0;
    }
  }
  // Second place, behind the first item; an empty menu needs begin() itself, as one step further
  // would pass its end.
  const auto at = app_menu->empty() ? app_menu->begin() : app_menu->begin() + 1;
  app_menu->insert(at, AppMenuItem{std::string(kCheckItemId), std::string(title)});
  return 0;
}

std::string app_build_of(const fs::path& executable) {
  auto bundle = bundle_of(executable);
  return bundle && bundle->version ? *bundle->version : std::string();
}

std::string describe_date(double unix_seconds) {
  const auto seconds = static_cast<time_t>(unix_seconds);
  struct tm utc {};
  ::gmtime_r(&seconds, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &utc);
  return text;
}

}  // namespace qv::desktop_native

using qv::desktop_native::process_updater;

extern "C" {

int qv_updater_start(void) {
  const auto& bundle = qv::desktop_native::main_bundle();
  if (!bundle) return 1;
  // Three steps up: X.app/Contents/MacOS/program leads to X.app.
  const auto root = bundle->executable.parent_path().parent_path().parent_path();
  return process_updater().start(qv::desktop_native::framework_path(root));
}

int qv_updater_check(void) {
  return process_updater().check();
}

char* qv_updater_describe(void) {
  return qv::desktop_native::copy_text(process_updater().describe());
}

int qv_updater_app_menu_item(const char* title) {
  if (!process_updater().started()) return 1;
  // Linux desktops show no application menu: the tray's item is the way in.
  return qv::desktop_native::place_check_item(nullptr, title != nullptr ? title : "");
}

// Either output may be null when it is not wanted; with no recorded update both stay untouched.
int qv_updater_pending(char** display_version, char** version) {
  auto pending = process_updater().pending();
  if (!pending) return 1;
  if (display_version != nullptr)
    *display_version = qv::desktop_native::copy_text(pending->display_version);
  if (version != nullptr) *version = qv::desktop_native::copy_text(pending->version);
  return 0;
}

char* qv_app_build(void) {
  auto executable = qv::desktop_native::running_executable();
  return qv::desktop_native::copy_text(executable ? qv::desktop_native::app_build_of(*executable)
                                                  : std::string());
}

}  // extern "C"
