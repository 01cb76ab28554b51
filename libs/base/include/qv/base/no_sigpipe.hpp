#pragma once

// Blocks SIGPIPE on the calling thread while it lives, so that writing into a closed pipe or a
// socket shut for sending fails with EPIPE instead of ending the process; a SIGPIPE raised on
// the thread meanwhile is consumed. For calls that take no MSG_NOSIGNAL, such as splice(2) and
// write(2).

#include <pthread.h>
#include <signal.h>
#include <time.h>

namespace qv::base {

class NoSigpipe {
 public:
  NoSigpipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  NoSigpipe(const NoSigpipe&) = delete;
  NoSigpipe& operator=(const NoSigpipe&) = delete;
  ~NoSigpipe() {
    sigset_t pending;
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      const timespec no_wait{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &no_wait) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }

 private:
  sigset_t pipe_;
  sigset_t previous_;
};

}  // namespace qv::base
