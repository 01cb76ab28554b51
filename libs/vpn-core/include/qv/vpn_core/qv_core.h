/* The VPN core's C interface: seven exported functions that the packet-tunnel host calls and the
 * seven callbacks through which the core reaches the host.
 *
 * Every text that crosses this interface is NUL-terminated UTF-8. Texts the host passes in are
 * owned by the host and read only during the call. Texts the core passes to a callback are
 * owned by the core and valid only during that callback; the host copies what it keeps. */
#ifndef QV_VPN_CORE_QV_CORE_H
#define QV_VPN_CORE_QV_CORE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The one negative result of `apply_settings` with a meaning of its own: another VPN app holds
 * the system's tunnel, so the core gives up instead of retrying. Every other negative result
 * (the host uses -1) means the settings were not applied. */
#define QV_APPLY_ANOTHER_VPN (-2)

/* The host's services. `context` is the pointer given to qv_core_start, passed back unchanged.
 * The first four are required; `log`, `tun_name` and `bind_to_device` may be NULL. */
typedef struct qv_callbacks {
  /* Applies the tunnel-settings JSON and blocks until the system has applied or refused it (the
   * host waits at most 30 seconds). Returns the tunnel's file descriptor, which stays owned by
   * the host, QV_APPLY_ANOTHER_VPN, or another negative number when the settings were not
   * applied. Called on a thread that may block. */
  int32_t (*apply_settings)(void* context, const char* settings_json);

  /* The core ends the VPN. `reason` is NULL when the user or the core ended it, otherwise a JSON
   * object {"message":…,"problem":…} to show as the tunnel's error. Returns at once. */
  void (*stopped)(void* context, const char* reason);

  /* Reads the sign-in token: 0 when there is none, otherwise its length in bytes. Copies the
   * bytes (no terminating NUL) only when `buffer` is not NULL and `capacity` is at least that
   * length. May block while the keychain answers. */
  intptr_t (*read_token)(void* context, uint8_t* buffer, intptr_t capacity);

  /* A named event with a JSON payload; the only name sent is "state". Returns at once. */
  void (*event)(void* context, const char* name, const char* payload_json);

  /* One formatted log line, ending in a line feed; `level` is 1 error, 2 warning, 3 info,
   * 4 debug. Returns at once. */
  void (*log)(void* context, int32_t level, const char* line);

  /* Writes the name of the TUN interface behind `descriptor` (which stays the core's) into
   * `text` and returns 0; otherwise returns -1 with the error's text there. `text` holds
   * `capacity` bytes, the NUL included, and the text is cut to fit. Returns at once. */
  int32_t (*tun_name)(void* context, int32_t descriptor, char* text, size_t capacity);

  /* Binds `socket` (which stays the core's) to the interface `name`, so what it sends leaves
   * through that interface whatever the routes say, and returns 0; otherwise returns -1 with the
   * error's text in `text`, as for `tun_name`. Returns at once. */
  int32_t (*bind_to_device)(void* context, int32_t socket, const char* name, char* text,
                            size_t capacity);
} qv_callbacks;

/* Starts the core once per process; true when a core runs afterwards. The record is copied. */
bool qv_core_start(const char* app_group_path, const qv_callbacks* callbacks, void* context);

/* The system starts the tunnel with the start options (a JSON object). */
void qv_core_start_tunnel(const char* options_json);

/* The system stops the tunnel (0: by the user). Returns when the core has stopped, at most after
 * 5 seconds. */
void qv_core_stop_tunnel(int32_t reason);

/* One message of the app. `reply` is called once, from any thread, with `reply_context` and the
 * answer text (NULL: no answer). */
void qv_core_app_message(const uint8_t* message, size_t length, void* reply_context,
                         void (*reply)(void* reply_context, const char* answer));

/* The network path changed: {"satisfied":…,"interface":…,"secure":null}. */
void qv_core_network_changed(const char* path_json);

/* The device is going to sleep. */
void qv_core_sleep(void);

/* The device woke up. */
void qv_core_wake(void);

#ifdef __cplusplus
}
#endif

#endif /* QV_VPN_CORE_QV_CORE_H */
