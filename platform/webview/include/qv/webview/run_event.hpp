#pragma once

#include <optional>
#include <string>
#include <variant>

// What the app's event loop tells the run-event hooks, on the main thread, in the order it
// happens.

namespace qv::webview {

// The loop is running and the app's set-up hook has run.
struct ReadyEvent {};

// Something asked the app to end: a programmatic exit carries its code; the last window closing
// carries none. A hook may keep the app running.
struct ExitRequestedEvent {
  std::optional<int> code;

  void prevent_exit() { prevented = true; }
  bool prevented = false;
};

// The app ends: the loop stops after the hooks return.
struct ExitEvent {
  int code = 0;
};

struct WindowFocusEvent {
  std::string label;
  bool focused = false;
};

// The window is gone; its label may be built again.
struct WindowDestroyedEvent {
  std::string label;
};

// The user started the app again while it runs (a later start without links).
struct ReopenEvent {
  bool has_visible_windows = false;
};

using RunEvent = std::variant<ReadyEvent, ExitRequestedEvent, ExitEvent, WindowFocusEvent,
                              WindowDestroyedEvent, ReopenEvent>;

}  // namespace qv::webview
