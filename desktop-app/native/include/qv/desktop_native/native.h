#ifndef QV_DESK_NATIVE_H
#define QV_DESK_NATIVE_H

/*
 * The desktop app's native helpers as flat functions of plain types: keychain items of the
 * user, the login item, notifications and a few facts about the system and the app.
 *
 * Texts passed in are NUL-terminated UTF-8. Texts passed out are fresh heap copies owned by
 * the caller and released with qv_desk_free; an empty or missing value is NULL, never "".
 * No function raises or logs; failures are results. Every function may be called from any
 * thread. The keychain functions wait for the user's keychain (each call bounded by its
 * time-out, 10 s), so the app calls them off the GTK main thread.
 */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Keychain statuses: those of the user's keychain (see qv/keychain/user_keychain.hpp), plus: */
#define QV_DESK_KEYCHAIN_OK 0
#define QV_DESK_KEYCHAIN_ABSENT 1 /* read only; a delete of an absent item gives 0 */
#define QV_DESK_KEYCHAIN_ITEM_NOT_FOUND (-25300)
#define QV_DESK_KEYCHAIN_UNAVAILABLE (-25291) /* no keychain: neither HOME nor XDG folders */

/* Keychain: generic-password items of the user's keychain, found by service, account and
 * access group (NULL: no group). */

/* Status 1 when absent; 0 sets *value to the data as UTF-8 (NULL when empty or not UTF-8);
 * any other status leaves *value NULL. */
int qv_desk_keychain_read(const char* service, const char* account, const char* access_group,
                          char** value);
/* Replaces the item's value, or adds the item. */
int qv_desk_keychain_write(const char* service, const char* account, const char* access_group,
                           const char* value);
/* Deletes the item; an absent item counts as deleted (0). */
int qv_desk_keychain_delete(const char* service, const char* account, const char* access_group);

/* Releases a text or bytes returned by any qv_desk_ function; NULL is ignored. */
void qv_desk_free(void* text);

/* Login item: the XDG autostart entry
 * $XDG_CONFIG_HOME/autostart/com.bransk.quorvel.direct.desktop, whose Exec starts the bundle's
 * executable with --launched-at-login. */
#define QV_DESK_LOGIN_ITEM_NOT_REGISTERED 0
#define QV_DESK_LOGIN_ITEM_ENABLED 1
#define QV_DESK_LOGIN_ITEM_REQUIRES_APPROVAL 2 /* never on Linux */
#define QV_DESK_LOGIN_ITEM_NOT_FOUND 3         /* the app does not run from its bundle */

/* 1 when the entry exists and is neither Hidden nor X-GNOME-Autostart-enabled=false; 0 when
 * not; 3 outside a bundle. */
int qv_desk_login_item_status(void);
/* Writes (atomically, making the folder) or removes the entry. On failure gives false and
 * sets *error (when error is not NULL) to a description, to be freed with qv_desk_free. */
bool qv_desk_login_item_set(bool enable, char** error);
/* Nothing to open on Linux: does nothing. */
void qv_desk_open_login_items(void);

/* Notifications, through the session's notification server (libnotify). Both functions do
 * nothing outside the app's bundle. Their work runs on the GLib default main context (the
 * GTK main thread in the app); the callback is called there too, and must not block. */
typedef void (*qv_desk_notify_callback)(const char* identifier, const char* action);

/* Stores the callback (NULL: none); inside the bundle, connects to the notification server. */
void qv_desk_notify_init(qv_desk_notify_callback callback);
/* Shows a notification at once; one with the identifier of a shown one replaces it. Silent
 * (non-zero) adds the hint "suppress-sound". A click (the action "default") calls the
 * callback once with the identifier and "click". Failures show nothing and report nothing. */
void qv_desk_notify(const char* identifier, const char* title, const char* body, int silent);

/* System facts. */

/* True when the process was started with the argument --launched-at-login. */
bool qv_desk_launched_at_login(void);
/* The host name. */
char* qv_desk_host_name(void);
/* The app-specific machine id (32 lower-case hex digits); NULL when unreadable. */
char* qv_desk_serial(void);
/* The system's version from os-release's VERSION_ID and /etc/debian_version ("12.8": 12, 8,
 * 0); all 0 when unreadable. */
void qv_desk_os_version(int64_t* major, int64_t* minor, int64_t* patch);
/* The bundle's CFBundleVersion (Contents/Info.plist) when it is a string. */
char* qv_desk_bundle_version(void);
/* The first of LANGUAGE, LC_ALL, LC_MESSAGES, LANG as a language tag ("de_AT.UTF-8":
 * "de-AT"); NULL for "C", "POSIX" or none. */
char* qv_desk_preferred_language(void);
/* The local hour, 0 to 23. */
int qv_desk_local_hour(void);
/* The defaults domain $XDG_CONFIG_HOME/<domain>.plist, when it holds a dictionary with at
 * least one entry, as binary property-list bytes (*length set; free with qv_desk_free);
 * NULL and 0 otherwise. */
uint8_t* qv_desk_defaults_plist(const char* domain, size_t* length);
/* Removes the key from the domain `suite` (NULL: the app's own, its bundle identifier),
 * rewriting the file atomically. False when the domain cannot be used (an unsafe name, no
 * config folder) or the rewrite failed. */
bool qv_desk_defaults_remove(const char* suite, const char* key);

#ifdef __cplusplus
}
#endif

#endif /* QV_DESK_NATIVE_H */
