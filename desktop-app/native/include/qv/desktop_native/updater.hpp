#pragma once

// The update framework's glue: loading it from the bundle, its one controller, the delegate
// that records the versions of an update about to be installed, and the app menu's item.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/update/framework.h"

namespace qv::desktop_native {

// "QuorvelUpdate.framework/libQuorvelUpdate.so" under the bundle's Contents/Frameworks.
std::filesystem::path framework_path(const std::filesystem::path& bundle);
inline constexpr std::string_view kFrameworkName = "QuorvelUpdate";
inline constexpr std::string_view kControllerFactory = "qvu_standard_updater_controller_create";
inline constexpr std::string_view kCheckItemId = "qv-check-for-updates";

struct UpdateVersions {
  std::string display_version;
  std::string version;
  friend bool operator==(const UpdateVersions&, const UpdateVersions&) = default;
};

// What the app does for the delegate: start the splash (the framework will install now) and
// quit (the installer waits for this process).
struct UpdaterHooks {
  std::function<void(const UpdateVersions&)> splash_begin;
  std::function<void()> quit;
};

// One framework and its controller. The flat functions use the process's instance.
class UpdaterGlue {
 public:
  UpdaterGlue() = default;
  ~UpdaterGlue();
  UpdaterGlue(const UpdaterGlue&) = delete;
  UpdaterGlue& operator=(const UpdaterGlue&) = delete;

  void set_hooks(UpdaterHooks hooks) { hooks_ = std::move(hooks); }
  // The codes of qv_updater_start for the framework at `framework`.
  int start(const std::filesystem::path& framework);
  bool started() const { return controller_ != nullptr; }
  int check();
  std::string describe() const;
  std::optional<UpdateVersions> pending() const { return recorded_; }

  // The delegate's calls (public for the framework's C callbacks).
  void record(const qvu_item& item);
  void will_install(const qvu_item& item);
  bool will_install_on_quit(const qvu_item& item);
  void request_quit();

 private:
  struct Api {
    void (*check)(qvu_controller*) = nullptr;
    char* (*feed_url)(const qvu_controller*) = nullptr;
    bool (*automatically_checks)(const qvu_controller*) = nullptr;
    double (*check_interval)(const qvu_controller*) = nullptr;
    double (*last_check_date)(const qvu_controller*) = nullptr;
    void (*free)(void*) = nullptr;
  };
  void* library_ = nullptr;
  qvu_controller* controller_ = nullptr;
  qvu_delegate delegate_{};
  Api api_;
  UpdaterHooks hooks_;
  std::optional<UpdateVersions> recorded_;
};

UpdaterGlue& process_updater();

// An item of an app menu, for the check-for-updates item's placement.
struct AppMenuItem {
  std::string id;
  std::string title;
  friend bool operator==(const AppMenuItem&, const AppMenuItem&) = default;
};
// qv_updater_app_menu_item's rules on a menu: `app_menu` none gives 2; the first item with
// the id "qv-check-for-updates" is retitled; else a new one goes at index 1 (0 when empty).
int place_check_item(std::vector<AppMenuItem>* app_menu, std::string_view title);

// The CFBundleVersion of the bundle around `executable` when it is a text, else "".
std::string app_build_of(const std::filesystem::path& executable);

// The last-check date as the system describes a date ("2026-12-17 09:10:11 +0000").
std::string describe_date(double unix_seconds);

}  // namespace qv::desktop_native
