// A stand-in for the update framework, built as a loadable module for the glue's tests: its
// controller records what it was made with, and the test fires the delegate's calls.

#include <cstdlib>
#include <cstring>

#include "qv/update/framework.h"

// Keeps a small record for a controller it makes and remembers the latest one, so that the plain C
// hooks at the end can read its check count, set its last check date or call the delegate it was
// made with. The set and fire hooks go straight through the remembered controller, so the factory
// must have succeeded before either is used.
struct qvu_controller {
  const qvu_delegate* delegate = nullptr;
  int checks = 0;
  double last_check = -1;
};

namespace {
qvu_controller* made = nullptr;
int made_count = 0;
}  // namespace

extern "C" {

#ifndef QV_FAKE_WITHOUT_FACTORY
qvu_controller* qvu_standard_updater_controller_create(bool start_updater,
                                                       const qvu_delegate* delegate,
                                                       const void* user_driver) {
  // A null result stands for a refused controller: the glue has to ask for a started updater and
  // pass no user driver.
  if (!start_updater || user_driver != nullptr) return nullptr;
  ++made_count;
  made = new qvu_controller{delegate};
  return made;
}
#endif

void qvu_check_for_updates(qvu_controller* controller) {
  ++controller->checks;
}
char* qvu_feed_url(const qvu_controller*) {
  // Allocated with strdup to match qvu_free, which releases it with free.
  return ::strdup("https://updates.quorvel.com/api/latest?product=quorvel");
}
bool qvu_automatically_checks(const qvu_controller*) {
  return true;
}
double qvu_check_interval(const qvu_controller*) {
  return 86400;
}
double qvu_last_check_date(const qvu_controller* controller) {
  return controller->last_check;
}
void qvu_free(void* text) {
  std::free(text);
}

// Test hooks.
int qvu_fake_made_count(void) {
  return made_count;
}
int qvu_fake_checks(void) {
  return made != nullptr ? made->checks : 0;
}
void qvu_fake_set_last_check(double when) {
  made->last_check = when;
}
void qvu_fake_fire(int call, const char* version, const char* display_version) {
  // Lives on this stack frame, so a delegate that keeps the versions has to copy them during the
  // call.
  const qvu_item item{version, display_version};
  const qvu_delegate& d = *made->delegate;
  if (call == 0) d.did_extract_update(d.context, &item);
  if (call == 1) d.will_install_update(d.context, &item);
  if (call == 2) {
    const bool taken = d.will_install_update_on_quit(d.context, &item, nullptr, nullptr);
    // Ends the whole test program if the delegate answers true, so a test that gets past call 2
    // has also shown that it answered false.
    if (taken) std::abort();
  }
  if (call == 3) d.request_quit(d.context);
}
}
