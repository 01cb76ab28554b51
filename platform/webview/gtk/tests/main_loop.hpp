#pragma once

#include <glib.h>

#include <chrono>
#include <thread>

namespace qv::webview::gtk::test {

// Spins the default main context until `done` or `limit` has passed; false on the latter.
template <class Done>
bool spin_until(Done done, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace qv::webview::gtk::test
