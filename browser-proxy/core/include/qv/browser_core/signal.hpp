#pragma once

// The two notifications that tell the processes sharing the state files that one of them
// changed. A notification carries no data: the receiver reads the file itself. They travel as
// named notifications in the group folder's "notify" folder (qv_notify).

#include <asio/any_io_executor.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace qv::notify {
class Observer;
}

namespace qv::browser_core {

enum class Signal { settings, runtime };

// The notification name: "com.hollin.quorvel.safari.settings" or "...runtime".
std::string_view name(Signal signal);
// Exactly one of the two names, else nothing.
std::optional<Signal> signal_from_name(std::string_view name);

// Posts `signal` in the notify folder `folder`. Never fails towards the caller (a failed post
// is logged); any thread.
void post(Signal signal, const std::filesystem::path& folder);

// Runs `handler` on `executor` each time `signal` is posted in `folder`, from construction until
// `cancel()` or destruction. A registration that fails is logged, not reported: the observer
// then never runs its handler. Not thread-safe: its owner never constructs, cancels and
// destroys it at the same time from two threads.
class SignalObserver {
 public:
  SignalObserver(Signal signal, const std::filesystem::path& folder, asio::any_io_executor executor,
                 std::function<void()> handler);
  ~SignalObserver();
  SignalObserver(const SignalObserver&) = delete;
  SignalObserver& operator=(const SignalObserver&) = delete;

  // Ends the registration; afterwards the observer is inert and a second call does nothing.
  void cancel();
  bool registered() const { return observer_ != nullptr; }

 private:
  std::unique_ptr<notify::Observer> observer_;
};

}  // namespace qv::browser_core
