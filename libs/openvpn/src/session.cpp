/*
 * Runs one glue session on two threads and turns its C callbacks into typed events. Callbacks on
 * the core thread put events into a message channel; the events thread takes them out, advances
 * the shared connection state and then forwards them to the owner. The glue's handle and the
 * callback context live in a Native that the Session and the core thread share, so a core thread
 * left behind after the stop deadline still has valid data. Stopping asks the glue first and then
 * waits for the thread.
 */
#include "qv/openvpn/session.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <limits>
#include <system_error>

#include "qv/base/log.hpp"
#include "session_events.hpp"

namespace qv::openvpn {
namespace {

constexpr std::string_view kLogTarget = "qv_openvpn::session";
constexpr auto kJoinBudget = std::chrono::seconds(2);
constexpr auto kJoinPoll = std::chrono::milliseconds(5);
constexpr std::string_view kRefused = "invalid OpenVPN profile or key";

// What travels from the glue's thread to the events thread.
struct Finished {};
using Message = std::variant<Event, Finished>;

// Unbounded, many senders, one receiver that blocks; closed when the glue's side goes.
class MessageChannel {
 public:
  void send(Message message) {
    std::lock_guard lock(mutex_);
    // Messages that arrive after close are dropped, while those queued before it are still handed
    // out by receive.
    if (closed_) return;
    items_.push_back(std::move(message));
    ready_.notify_one();
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_all();
  }
  // The next message; nothing once it is closed and empty.
  std::optional<Message> receive() {
    std::unique_lock lock(mutex_);
    // The condition is tested under the lock before sleeping, so a message or a close that came
    // before the wait is not missed.
    ready_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    Message message = std::move(items_.front());
    items_.pop_front();
    return message;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Message> items_;
  bool closed_ = false;
};

// The connect time-out in whole seconds, rounded up; 1 to 2^31-1 or nothing.
std::optional<std::int32_t> timeout_seconds(std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds::zero()) return std::nullopt;
  // Rounding up keeps a short time-out from becoming zero: 1 ns gives 1 and 1500 ms gives 2.
  const auto whole = std::chrono::ceil<std::chrono::seconds>(timeout).count();
  if (whole > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(whole);
}

// Reconnecting, AuthFailed and CertificateRejected all give 3, which ConnectionState treats as
// final. Disconnected gives 3 only when it carries a failure text, else 2.
std::uint8_t target_state(const Event& event) {
  return std::visit(
      [](const auto& e) -> std::uint8_t {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Connecting>) return 0;
        if constexpr (std::is_same_v<T, Connected>) return 1;
        if constexpr (std::is_same_v<T, Disconnected>) return e.text ? 3 : 2;
        return 3;
      },
      event);
}

}  // namespace

namespace detail {

// The glue's session and what its callbacks need. Shared by the Session and the core thread;
// the last to let go frees the glue's session.
struct Native {
  struct Context {
    Context(std::shared_ptr<MessageChannel> messages, std::shared_ptr<Platform> platform)
        : messages(std::move(messages)), platform(std::move(platform)) {}
    // Wakes the events thread when the context goes without a Finished message having been sent.
    ~Context() { messages->close(); }

    std::shared_ptr<MessageChannel> messages;
    std::shared_ptr<Platform> platform;
    std::mutex error_mutex;
    // Kept until a newer failure replaces it; a later DISCONNECTED reports it.
    std::optional<std::string> last_error;

    void set_error(std::string text) {
      std::lock_guard lock(error_mutex);
      last_error = std::move(text);
    }
    std::optional<std::string> error() {
      std::lock_guard lock(error_mutex);
      return last_error;
    }
    void send(Event event) { messages->send(Message(std::move(event))); }
  };

  // The body runs before the members are destroyed, so the context is still there while the glue
  // frees its session. The handle may be null after a refused profile, which qvov_free ignores.
  ~Native() { qvov_free(handle); }

  qvov_session* handle = nullptr;
  std::unique_ptr<Context> context;
};

}  // namespace detail

namespace ffi {
namespace {

using Context = detail::Native::Context;

void event(void* raw, const qvov_event* record) {
  auto& context = *static_cast<Context*>(raw);
  const auto name = text_of(record->name);
  const auto shown = shown_name(name);
  base::log::info(kLogTarget, "OpenVPN core event core_event={} error={} fatal={} native_code={}",
                  shown, record->error != 0, record->fatal != 0, record->code);
  const auto failure = error_name(name);
  // Recorded before the dispatch below, so a DISCONNECTED that is itself marked as an error
  // carries its own name. For example, a fatal event followed by a plain DISCONNECTED ends in
  // state 3, not 2.
  if (record->error != 0 || record->fatal != 0 || failure) {
    context.set_error(failure ? std::string(*failure) : shown);
  }
  if (name == "CONNECTING") {
    context.send(Connecting{});
  } else if (name == "RECONNECTING") {
    context.send(Reconnecting{"core requested reconnect"});
  } else if (name == "DISCONNECTED") {
    context.send(Disconnected{context.error()});
  } else if (name == "AUTH_FAILED") {
    context.send(AuthFailed{});
  } else if (name == "CERT_VERIFY_FAIL") {
    context.send(CertificateRejected{});
  } else if (name == "CONNECTED") {
    if (auto connected_event = connected(*record)) {
      context.send(std::move(*connected_event));
    } else {
      // Nothing is sent for an unusable CONNECTED, so the state does not move to connected; the
      // text reaches the owner with the next DISCONNECTED.
      context.set_error("invalid connected event");
    }
  }
}

int32_t protect(void* raw, int64_t socket) {
  auto& context = *static_cast<Context*>(raw);
  // The glue passes 64 bits; a value beyond int would be changed by the cast and name another
  // socket.
  if (socket < 0 || socket > std::numeric_limits<int>::max()) return 0;
  return context.platform->protect(static_cast<int>(socket)) ? 1 : 0;
}

// Settings that cannot be converted and a failure of the platform both become -1, the glue's sign
// that the tunnel could not be set up.
int32_t establish(void* raw, const qvov_settings* settings) {
  auto& context = *static_cast<Context*>(raw);
  const auto converted = tun_settings(settings);
  if (!converted) return -1;
  const auto descriptor = context.platform->establish(*converted);
  return descriptor ? *descriptor : -1;
}

}  // namespace
}  // namespace ffi

Result<Worker, Error> start_worker(std::string name, std::function<void()> work) {
  // Shared with the thread, because a detached thread sets the flag after the Worker record is
  // gone.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread thread([name, finished, work = std::move(work)] {
      // Linux allows 15 characters plus the NUL and rejects longer names outright.
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      work();
      *finished = true;
    });
    return Worker{std::move(thread), std::move(finished), std::move(name)};
  } catch (const std::system_error& error) {
    return unexpected(Error{std::string("could not start OpenVPN worker: ") + error.what()});
  }
}

// std::thread has no timed join, so the flag is polled and join is called only once the work is
// done. Each path leaves the thread joined or detached, since destroying a joinable one terminates
// the process.
void join_until(Worker worker, std::chrono::steady_clock::time_point deadline) {
  if (!worker.thread.joinable()) return;
  while (!*worker.finished) {
    if (std::chrono::steady_clock::now() >= deadline) {
      base::log::error(kLogTarget, "OpenVPN stop deadline exceeded; detaching worker worker={}",
                       worker.name);
      worker.thread.detach();
      return;
    }
    std::this_thread::sleep_for(kJoinPoll);
  }
  worker.thread.join();
}

Result<std::unique_ptr<Session>, Error> Session::start(Config config,
                                                       std::shared_ptr<Platform> platform,
                                                       std::shared_ptr<ConnectionState> state,
                                                       EventSender events) {
  auto text = config.content();
  if (!text) return unexpected(Error{std::string(kRefused)});
  const auto seconds = timeout_seconds(config.timeout);
  if (!seconds) return unexpected(Error{std::string(kRefused)});

  auto messages = std::make_shared<MessageChannel>();
  auto native = std::make_shared<detail::Native>();
  // Must exist before qvov_create, which can already report an event on this thread. The heap
  // object keeps the address the glue holds stable.
  native->context = std::make_unique<detail::Native::Context>(messages, std::move(platform));
  // The secure buffer keeps a NUL after its text; it is wiped when it goes.
  native->handle = qvov_create(text->c_str(), *seconds,
                               {native->context.get(), ffi::event, ffi::protect, ffi::establish});
  text.reset();
  if (native->handle == nullptr) return unexpected(Error{std::string(kRefused)});

  std::unique_ptr<Session> session(new Session());
  session->native_ = native;
  // Captures the channel but not native, so a waiting events thread does not keep the glue's
  // session alive.
  auto events_worker =
      start_worker("openvpn-events", [messages, state, events = std::move(events)]() mutable {
        for (;;) {
          auto message = messages->receive();
          if (!message || std::holds_alternative<Finished>(*message)) return;
          auto& event = std::get<Event>(*message);
          // Comes before the send because the event is moved from there, and so that an owner
          // receiving the event finds the state already advanced.
          state->advance(target_state(event));
          (void)events.try_send(std::make_unique<Event>(std::move(event)));
        }
      });
  if (!events_worker) return unexpected(std::move(events_worker.error()));
  session->events_ = std::move(*events_worker);

  // The captured native keeps handle and context alive for as long as qvov_run runs, even when the
  // Session is gone.
  auto core_worker = start_worker("openvpn-core", [native] {
    qvov_run(native->handle);
    // Queued behind every event of the run, so the events thread delivers those before it ends.
    native->context->messages->send(Message(Finished{}));
  });
  if (!core_worker) {
    const auto deadline = std::chrono::steady_clock::now() + kJoinBudget;
    // No core thread will send Finished, so only closing the channel lets the events thread
    // return; otherwise the join would use up its whole budget.
    messages->close();
    join_until(std::move(*session->events_), deadline);
    session->events_.reset();
    return unexpected(std::move(core_worker.error()));
  }
  session->core_ = std::move(*core_worker);
  return session;
}

void Session::stop() {
  std::optional<Worker> core;
  {
    // Taking the worker out under the lock makes one caller responsible for the stop. The lock is
    // released before the wait, so a second caller returns at once, possibly while the first still
    // waits.
    std::lock_guard lock(core_mutex_);
    core.swap(core_);
  }
  if (!core) return;
  qvov_stop(native_->handle);
  join_until(std::move(*core), std::chrono::steady_clock::now() + kJoinBudget);
}

Session::~Session() {
  // Taken before stop() so that both waits share one budget: if the core thread needs 1.5 s, about
  // 0.5 s is left for the events thread.
  const auto deadline = std::chrono::steady_clock::now() + kJoinBudget;
  stop();
  if (!events_) return;
  // The events thread can drop the Session itself; waiting here would then be waiting for its own
  // end.
  if (events_->thread.get_id() == std::this_thread::get_id()) {
    events_->thread.detach();
    return;
  }
  join_until(std::move(*events_), deadline);
}

SessionStats Session::stats() const {
  qvov_stats raw{};
  qvov_get_stats(native_->handle, &raw);
  SessionStats result{raw.bytes_in, raw.bytes_out, std::nullopt};
  // Zero is a real age and is kept; only a negative value means unknown.
  if (raw.last_packet_ms >= 0) result.last_packet = std::chrono::milliseconds(raw.last_packet_ms);
  return result;
}

std::pair<EventSender, EventReceiver> make_event_channel() {
  // The largest possible capacity serves as unbounded, so try_send in the events thread does not
  // meet a full queue.
  return base::make_queue<EventBox>(std::numeric_limits<std::size_t>::max());
}

}  // namespace qv::openvpn
