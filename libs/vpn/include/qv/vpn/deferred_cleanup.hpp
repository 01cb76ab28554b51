#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace qv::vpn {

// The name of the threads that run deferred cleanups. Linux keeps the first 15 characters of a
// thread's name, so the system shows "protocol-cleanu".
inline constexpr std::string_view kCleanupThreadName = "protocol-cleanup";

namespace detail {

// Runs `work` on a new detached thread named after kCleanupThreadName. False when the thread
// cannot be started (logged at error level); `work` is then destroyed without running.
bool start_cleanup_thread(std::move_only_function<void()> work);

// Ends the process: a guard without its value was reached into.
[[noreturn]] void cleanup_value_missing();

}  // namespace detail

// Holds a value whose teardown may be slow (a protocol tunnel, an OpenVPN session) and takes
// that teardown off the caller: dropping the guard hands the value and the cleanup function to
// a new short-lived thread named "protocol-cleanup", which runs the cleanup and ends. Nobody
// waits for or joins that thread; the value is owned by it alone from then on. When the thread
// cannot be started, the value is kept alive, uncleaned, for the rest of the process.
//
// The value is present from construction until the guard is dropped or moved from. A
// default-made or moved-from guard is empty: dropping it does nothing, and reaching into it is
// a programming error that ends the process. Not thread-safe, like the value it guards.
template <class T>
class DeferredCleanup {
 public:
  using Cleanup = std::move_only_function<void(T)>;

  DeferredCleanup() = default;
  DeferredCleanup(T value, Cleanup cleanup)
      : value_(std::move(value)), cleanup_(std::move(cleanup)) {}

  DeferredCleanup(DeferredCleanup&& other) noexcept
      : value_(std::exchange(other.value_, std::nullopt)), cleanup_(std::move(other.cleanup_)) {}
  // Hands the value held so far to its cleanup thread first.
  DeferredCleanup& operator=(DeferredCleanup&& other) noexcept {
    if (this != &other) {
      release();
      value_ = std::exchange(other.value_, std::nullopt);
      cleanup_ = std::move(other.cleanup_);
    }
    return *this;
  }
  DeferredCleanup(const DeferredCleanup&) = delete;
  DeferredCleanup& operator=(const DeferredCleanup&) = delete;
  ~DeferredCleanup() { release(); }

  bool has_value() const { return value_.has_value(); }

  T& operator*() {
    if (!value_) detail::cleanup_value_missing();
    return *value_;
  }
  const T& operator*() const {
    if (!value_) detail::cleanup_value_missing();
    return *value_;
  }
  T* operator->() { return &**this; }
  const T* operator->() const { return &**this; }

 private:
  struct Cell {
    T value;
    Cleanup cleanup;
  };

  void release() {
    if (!value_) return;
    // The cell belongs to the thread. When no thread starts it is deliberately never freed:
    // destroying the value here would run its slow teardown on the caller after all.
    Cell* cell = new Cell{std::move(*value_), std::move(cleanup_)};
    value_.reset();
    detail::start_cleanup_thread([cell] {
      std::unique_ptr<Cell> owned(cell);
      owned->cleanup(std::move(owned->value));
    });
  }

  std::optional<T> value_;
  Cleanup cleanup_;
};

}  // namespace qv::vpn
