#ifndef QV_UPDATE_FRAMEWORK_H
#define QV_UPDATE_FRAMEWORK_H

/* The app-update framework's C interface (libQuorvelUpdate.so in the bundle's
 * Contents/Frameworks/QuorvelUpdate.framework). Every function and every delegate call runs on
 * the app's main thread (the GLib main context). Texts are NUL-terminated UTF-8; a returned
 * text is freed with qvu_free. */

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An update the framework found: the new bundle's CFBundleVersion, and its
 * CFBundleShortVersionString or NULL. Valid for the duration of the call only. */
typedef struct qvu_item {
  const char* version;
  const char* display_version;
} qvu_item;

/* Installs the extracted update now; `handle` is the one handed to the delegate. */
typedef void (*qvu_immediate_install)(void* handle);

/* The updater delegate; any call may be NULL. */
typedef struct qvu_delegate {
  void* context;
  /* The update is about to be installed while the app runs; the app is asked to quit next. */
  void (*will_install_update)(void* context, const qvu_item* item);
  /* The update will be installed when the app quits. Returning true takes over the immediate
   * installation (the delegate calls `install` with `handle` later); false leaves the
   * installation to the app's exit. */
  bool (*will_install_update_on_quit)(void* context, const qvu_item* item,
                                      qvu_immediate_install install, void* handle);
  /* The update was downloaded, checked and unpacked. */
  void (*did_extract_update)(void* context, const qvu_item* item);
  /* Asks the app to quit so that the installer can replace it. */
  void (*request_quit)(void* context);
} qvu_delegate;

typedef struct qvu_controller qvu_controller;

/* The standard updater controller. `user_driver` must be NULL (the framework's own windows).
 * With `start_updater` the automatic checks are scheduled at once. NULL when the controller
 * cannot be made (the framework's log line says why). The delegate must outlive it. */
qvu_controller* qvu_standard_updater_controller_create(bool start_updater,
                                                       const qvu_delegate* delegate,
                                                       const void* user_driver);
/* A user-initiated check: the framework's window shows its outcome. */
void qvu_check_for_updates(qvu_controller* controller);
/* The feed's address, or NULL. */
char* qvu_feed_url(const qvu_controller* controller);
bool qvu_automatically_checks(const qvu_controller* controller);
/* Seconds between automatic checks. */
double qvu_check_interval(const qvu_controller* controller);
/* The last check as seconds since 1970, or a negative number when none was made. */
double qvu_last_check_date(const qvu_controller* controller);
void qvu_free(void* text);

#ifdef __cplusplus
}
#endif

#endif
