/*
 * Gives the VPN code what it needs from the desktop: the language, the window's state, the local
 * hour, notifications, a thread pool and a file picker. Work that touches GTK is posted to the
 * main loop, and results come back through a promise or a callback. The host keeps references to
 * the shell and the app, so both must outlive it and its posted tasks.
 */
#include "qv/desktop_shell/vpn_app_host.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <future>

#include "qv/desktop_native/native.hpp"
#include "qv/desktop_shell/language.hpp"
#include "qv/desktop_shell/main_window.hpp"
#include "qv/messages/toast.hpp"

namespace qv::desktop_shell {
namespace {

namespace gtk = webview::gtk;

constexpr const char* kApplicationsFolder = "/usr/share/applications";
// How long a question to the main thread may wait; a main thread that is gone or stuck
// answers the default.
constexpr auto kMainThreadWait = std::chrono::seconds(5);

// Must run on the main thread. gtk_dialog_run runs a nested main loop and returns once the user
// has answered; cancelling or closing the dialog gives nullopt.
std::optional<std::string> choose_file(const std::string& title) {
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
                                  GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  gtk_file_chooser_set_current_folder(chooser, kApplicationsFolder);
  std::optional<std::string> picked;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    // The path is null when the choice has no local file name; otherwise it belongs to the caller
    // and is freed after the copy.
    if (char* path = gtk_file_chooser_get_filename(chooser)) {
      picked = path;
      g_free(path);
    }
  }
  gtk_widget_destroy(dialog);
  return picked;
}

class VpnAppHost final : public desktop_vpn::AppHost {
 public:
  VpnAppHost(Shell& shell, gtk::App& app) : shell_(shell), app_(app) {
    // One callback serves every notification of the app: each click runs its own action.
    desktop_native::notify_init(&messages::toast::on_action);
  }

  std::string language() override {
    const auto current = current_language();
    // An empty current language means none has been set, so app_language receives nullopt.
    return app_language(current.empty() ? std::nullopt : std::optional<std::string>(current));
  }

  bool main_window_active() override {
    // Call this off the main thread, since the wait would hold up the loop that runs the answer.
    // The promise is shared so that a task running after the timeout still has one to set.
    auto answer = std::make_shared<std::promise<bool>>();
    auto future = answer->get_future();
    gtk::App::post_to_main(
        [answer, &app = app_] { answer->set_value(is_main_window_active(app)); });
    if (future.wait_for(kMainThreadWait) != std::future_status::ready) return false;
    return future.get();
  }

  int local_hour() override { return desktop_native::local_hour(); }

  void notify(std::string title, std::string body) override {
    // Captures the shell and not this, because a click may come after the host has been released.
    gtk::App::post_to_main([title = std::move(title), body = std::move(body), &shell = shell_] {
      messages::toast::notify(title, body, /*silent=*/true, [&shell] {
        // Posted again, so the window opens on the main thread whichever thread reports the click.
        gtk::App::post_to_main([&shell] { open_main_window(shell); });
      });
    });
  }

  asio::thread_pool& blocking() override { return shell_.runtime().blocking(); }

  // Returns at once; answer is called later on the main thread, after the dialog has closed, so it
  // should not block.
  void pick_file(std::string title,
                 std::function<void(std::optional<std::string>)> answer) override {
    gtk::App::post_to_main(
        [title = std::move(title), answer = std::move(answer)] { answer(choose_file(title)); });
  }

 private:
  Shell& shell_;
  gtk::App& app_;
};

}  // namespace

std::shared_ptr<desktop_vpn::AppHost> make_vpn_app_host(Shell& shell, gtk::App& app) {
  return std::make_shared<VpnAppHost>(shell, app);
}

}  // namespace qv::desktop_shell
