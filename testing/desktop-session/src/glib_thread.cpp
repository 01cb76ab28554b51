/*
 * Runs a GLib main loop on its own thread and hands it work from other threads. run() queues the
 * work as an idle source and blocks until it is done, so the work may refer to the caller's
 * locals; called from the loop's own thread, it would wait for itself.
 */
#include "qv/desktop_session/glib_thread.hpp"

#include <condition_variable>
#include <mutex>

namespace qv::desktop_session {

GlibThread::GlibThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
}

GlibThread::~GlibThread() {
  // Quits from inside the loop, since a quit made before g_main_loop_run() had begun would be
  // lost.
  run([this] { g_main_loop_quit(loop_); });
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void GlibThread::run(const std::function<void()>& work) {
  struct Call {
    const std::function<void()>* work;
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
  } call{&work, {}, {}, false};
  // Always through a source of the context, so the work runs on the thread even before its
  // loop has taken the context.
  GSource* source = g_idle_source_new();
  g_source_set_callback(
      source,
      +[](gpointer data) -> gboolean {
        auto& call = *static_cast<Call*>(data);
        (*call.work)();
        std::lock_guard lock(call.mutex);
        call.done = true;
        // Notified under the lock: once that is released, the caller may return and end `call`.
        call.done_changed.notify_one();
        return G_SOURCE_REMOVE;
      },
      &call, nullptr);
  g_source_attach(source, context_);
  g_source_unref(source);
  std::unique_lock lock(call.mutex);
  call.done_changed.wait(lock, [&] { return call.done; });
}

}  // namespace qv::desktop_session
