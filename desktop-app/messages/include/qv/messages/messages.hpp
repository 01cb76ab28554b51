#pragma once

// The shared record of the in-app messages: the stored state behind the messages lock, what
// describes this installation to the service, the check-in lock and the message a notification
// click asked the window to open. One per process, made by store::load.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "qv/api/website_client.hpp"
#include "qv/base/clock.hpp"
#include "qv/base/result.hpp"
#include "qv/base/secure_buffer.hpp"
#include "qv/messages/async_lock.hpp"
#include "qv/messages/message.hpp"
#include "qv/messages/state.hpp"

namespace qv::messages {

// The app as the message code needs it. Called from any thread unless stated.
class Host {
 public:
  virtual ~Host() = default;
  // Emits "messages-changed" (no payload) to the window; failures are dropped.
  virtual void emit_changed() = 0;
  // The main window exists, is visible, not minimised and focused; false on any doubt. May
  // block briefly while the main thread answers; never called on a task's own thread when the
  // main thread waits for it.
  virtual bool is_main_window_active() = 0;
  // Queues `work` to the main thread; false when it cannot be handed over.
  virtual bool run_on_main(std::function<void()> work) = 0;
  // Shows and focuses the main window, creating it when absent. Main thread.
  virtual void open_main_window() = 0;
  // Opens `url` in the user's browser; the opener's failure text otherwise.
  virtual Result<void, std::string> open_link(const std::string& url) = 0;
  // The signed-in account's token; none when signed out.
  virtual std::optional<base::SecureString> token() = 0;
};

// Where the record's tasks run and what they read the time from.
struct Services {
  Host& host;
  asio::any_io_executor executor;
  // Runs the blocking HTTP exchanges and the window question.
  asio::thread_pool& blocking;
  // Starts a task of its own (the app's failure policy around it).
  std::function<void(asio::awaitable<void>)> spawn;
  base::Clock& clock;
  base::WallClock& wall_clock;
};

// This installation as the check-in describes it.
struct Installation {
  std::string version_name = "2.0.4";
  std::optional<std::string> os_version;
  std::string channel = "direct";
  std::string form_factor = "desktop";
  std::int64_t version_code = 0;
};

// `text` (a bundle version) as a signed decimal number after trimming white space; 0 for none,
// an empty text, any other character or a value out of range.
std::int64_t version_code_of(const std::optional<std::string>& text);

class Messages {
 public:
  Messages(Services services, std::filesystem::path path, api::WebsiteClient api,
           Installation installation, State state,
           std::optional<std::filesystem::path> unread = std::nullopt);

  Host& host() const { return services_.host; }
  const Services& services() const { return services_; }
  const std::filesystem::path& path() const { return path_; }
  const api::WebsiteClient& api() const { return api_; }
  const Installation& installation() const { return installation_; }
  std::int64_t version_code() const { return installation_.version_code; }
  std::int64_t now() const { return now_ms(services_.wall_clock); }
  AsyncLock& check_in_lock() { return check_in_lock_; }

  // ---- "messages lock" ----
  // Runs `f(state)` under the lock; a change is saved by `f` calling save(state) before the
  // lock is released.
  // A caller that may change the state drops what the views keep.
  template <class F>
  auto with_state(F&& f) {
    std::lock_guard lock(mutex_);
    if constexpr (std::is_invocable_v<F&, const State&>) {
      return f(std::as_const(state_));
    } else {
      const DerivedReset reset{derived_};
      return f(state_);
    }
  }
  // Writes `state` to the store, unless the store could not be read at start: then the file
  // is kept and a warning names it. Called under the messages lock.
  void save(const State& state) const;

  // The cached messages of the record's own `state` that parse, in order; parsed once per
  // change of the state. Under the messages lock; what it returns and the pointers below stay
  // valid until the lock is released.
  const std::vector<Message>& parsed(const State& state) const;
  // What may be shown now: current, not dismissed, not snoozed past now. Under the lock.
  std::vector<const Message*> showable(const State& state) const;

  // The first cached message with `id`; none.
  std::optional<Message> find(const std::string& id);
  // Puts a message aside: an update is snoozed for `snooze_ms`, any other kind dismissed.
  void dismiss(const Message& message, std::int64_t snooze_ms);
  // The bell's messages: current, seen less than 48 hours ago, newest "updatedAt" first.
  std::vector<Message> inbox();
  // Remembers that the window showed `id` and reports it.
  void mark_shown(const std::string& id);
  // Stamps `ids` seen now (existing stamps stay) and drops the stamps of gone messages.
  void mark_seen(const std::vector<std::string>& ids);

  // ---- "requested lock" ----
  std::optional<std::string> requested() const;
  void set_requested(std::string id);
  // Empties `requested` when it holds `id`.
  void clear_requested(const std::string& id);

  // inbox() at `at` for a caller that holds the lock.
  std::vector<const Message*> inbox_of(const State& state, std::int64_t at) const;
  // The first time after `at` at which inbox_of may answer otherwise for an unchanged state
  // (a message ends or its seen stamp leaves the bell's window); the largest value for never.
  std::int64_t inbox_changes_at(const State& state, std::int64_t at) const;

  // The bell's answer kept for the state as it is, right while the time stays in
  // [from, until). Under the messages lock; emptied by every change of the state.
  struct KeptAnswer {
    std::shared_ptr<const nlohmann::ordered_json> value;
    std::int64_t from = 0;
    std::int64_t until = 0;
  };
  KeptAnswer& kept_bell(const State& state) const;

 private:
  Services services_;
  std::filesystem::path path_;
  api::WebsiteClient api_;
  Installation installation_;
  std::optional<std::filesystem::path> unread_;
  AsyncLock check_in_lock_;

  // What the views derive from the state and keep until it changes.
  struct Derived {
    std::optional<std::vector<Message>> parsed;
    KeptAnswer bell;
  };
  // Empties what was derived on entry and on leaving, so that nothing derived before or during
  // a change outlives it.
  struct DerivedReset {
    explicit DerivedReset(Derived& derived) : derived(derived) { derived = {}; }
    ~DerivedReset() { derived = {}; }
    DerivedReset(const DerivedReset&) = delete;
    DerivedReset& operator=(const DerivedReset&) = delete;
    Derived& derived;
  };

  mutable std::mutex mutex_;
  State state_;
  mutable Derived derived_;

  mutable std::mutex requested_mutex_;
  std::optional<std::string> requested_;
};

// Starts the check-in as a task of its own and returns at once.
void spawn_check_in(const std::shared_ptr<Messages>& messages, bool force, std::string reason);

// Emits "messages-changed".
void emit_changed(Messages& messages);

}  // namespace qv::messages
