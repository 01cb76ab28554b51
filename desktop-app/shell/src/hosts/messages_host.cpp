/*
 * Connects the messages code to the app: it emits change events, tells whether the main window is
 * active, opens links and supplies the account's token. setup_messages builds the message record
 * from the shell's services and hands it to the shell. chosen_language reads the locale back from
 * that record and gives nullopt while there is none.
 */
#include "qv/desktop_shell/messages_host.hpp"

#include <glib.h>

#include <chrono>
#include <future>

#include "qv/account/account.hpp"
#include "qv/brand/brand.hpp"
#include "qv/desktop_native/native.hpp"
#include "qv/desktop_shell/failure_policy.hpp"
#include "qv/desktop_shell/main_window.hpp"
#include "qv/messages/store.hpp"
#include "qv/messages/toast.hpp"

namespace qv::desktop_shell {

void ShellMessagesHost::emit_changed() {
  if (auto* app = shell_.app()) app->events().emit("messages-changed", json::Json());
}

bool ShellMessagesHost::is_main_window_active() {
  if (shell_.app() == nullptr) return false;
  // On the main thread the answer must be found directly. Posting and waiting would block the very
  // loop that has to run the posted task, and the wait would end in false after five seconds.
  if (g_main_context_is_owner(g_main_context_default()) != FALSE) {
    auto* app = shell_.app();
    return app != nullptr && desktop_shell::is_main_window_active(*app);
  }
  // Shared with the posted task, which may run after the wait below has timed out and still needs
  // a live promise to set.
  auto answer = std::make_shared<std::promise<bool>>();
  auto asked = answer->get_future();
  webview::gtk::App::post_to_main([&shell = shell_, answer] {
    auto* app = shell.app();
    answer->set_value(app != nullptr && desktop_shell::is_main_window_active(*app));
  });
  if (asked.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return false;
  return asked.get();
}

// The true result means that the work was queued, not that it has run.
bool ShellMessagesHost::run_on_main(std::function<void()> work) {
  webview::gtk::App::post_to_main(std::move(work));
  return true;
}

void ShellMessagesHost::open_main_window() {
  desktop_shell::open_main_window(shell_);
}

Result<void, std::string> ShellMessagesHost::open_link(const std::string& url) {
  if (!shell_.options().open_url) return unexpected(std::string("no link opener"));
  return shell_.options().open_url(url);
}

std::optional<base::SecureString> ShellMessagesHost::token() {
  auto account = shell_.account();
  if (!account) return std::nullopt;
  return account->token();
}

Result<void, std::string> setup_messages(Shell& shell) {
  // Comes before the steps that can fail, so the action callback is registered even when the
  // messages can't be set up.
  desktop_native::notify_init(&messages::toast::on_action);
  if (!shell.data_folder()) return unexpected(std::string("the app's data folder is unknown"));
  const auto& brand = brand::kBrand;
  auto website = api::WebsiteClient::build(std::string(brand.website_url), brand.user_agent());
  if (!website) return unexpected(website.error().text());
  auto& host = shell.messages_host();
  auto executor = shell.runtime().executor();
  // The spawn callback holds its own copy of the executor, so it doesn't depend on this function's
  // locals.
  messages::Services services{
      .host = host,
      .executor = executor,
      .blocking = shell.runtime().blocking(),
      .spawn = [executor](asio::awaitable<void> task) { spawn_task(executor, std::move(task)); },
      .clock = shell.clock(),
      .wall_clock = shell.wall_clock(),
  };
  shell.manage_messages(messages::store::load(std::move(services), *shell.data_folder(),
                                              std::move(*website),
                                              messages::store::describe_installation()));
  return {};
}

std::optional<std::string> chosen_language(const Shell& shell) {
  auto record = shell.messages();
  if (!record) return std::nullopt;
  return record->with_state([](const messages::State& state) { return state.locale; });
}

}  // namespace qv::desktop_shell
