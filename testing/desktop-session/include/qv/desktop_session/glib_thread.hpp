#pragma once

#include <glib.h>

#include <functional>
#include <thread>

// A thread that runs a GLib main context of its own, for bus peers that a test keeps beside
// the programs it drives (a StatusNotifierWatcher, a notification server) while the test's
// own thread waits on something else.
namespace qv::desktop_session {

class GlibThread {
 public:
  GlibThread();
  GlibThread(const GlibThread&) = delete;
  GlibThread& operator=(const GlibThread&) = delete;
  // Stops the loop and joins the thread; what `run` made there must be gone by then.
  ~GlibThread();

  // The thread's context: objects made in `run` (with it as the thread-default context)
  // dispatch their callbacks here.
  GMainContext* context() const { return context_; }

  // Runs `work` on the thread and waits for it.
  void run(const std::function<void()>& work);

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

}  // namespace qv::desktop_session
