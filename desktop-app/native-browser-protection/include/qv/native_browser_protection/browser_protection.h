#ifndef QV_DESK_SAFARI_H
#define QV_DESK_SAFARI_H

/*
 * The browser protection's native control: the browser proxy (its unit, activated through the
 * system-extension layer), its configuration in the browser-proxy daemon's own store, and the
 * state folder it shares with the app. The names keep the window's command names.
 *
 * Every function blocks its caller (bounded waits) except qv_safari_open_safari and
 * qv_safari_open_approval, which only queue their work. Any thread. No function raises.
 */

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* True on every Linux system the product runs on. */
bool qv_safari_supported(void);
/* 0 not installed, 1 installed but disabled or awaiting approval, 2 enabled and approved. */
int32_t qv_safari_extension_state(void);
/* The browser's web extension stamped "extension.json" less than 10 minutes ago. */
bool qv_safari_extension_seen(void);
/* The last activation of this process still waits for the user's approval. */
bool qv_safari_awaiting_approval(void);
/* The error code of the last failed activation; -1 after a successful or pending one. */
int32_t qv_safari_last_failure_code(void);
/* 0 off (no configuration, or disabled), 1 stopped, 2 starting, 3 running. */
int32_t qv_safari_status(void);
/* 0 on, 1 on but awaiting approval, -1 failed: then *error (when error is not NULL) is a
 * message to free with qv_desk_free, or NULL. */
int32_t qv_safari_enable(char** error);
void qv_safari_start_if_ready(void);
void qv_safari_resume(void);
void qv_safari_disable(void);
/* Starts the user's default web browser. */
void qv_safari_open_safari(void);
/* Submits the browser proxy's activation again without waiting (polkit asks the user). */
void qv_safari_open_approval(void);

#ifdef __cplusplus
}
#endif

#endif
