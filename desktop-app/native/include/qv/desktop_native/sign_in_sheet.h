#ifndef QV_DESK_APPLE_SIGNIN_H
#define QV_DESK_APPLE_SIGNIN_H

/*
 * The Sign in with Apple sheet: one request at a time, its outcome reported exactly once to a
 * callback as a status and a compact JSON text.
 *
 *   0  signed in: {"identityToken", "fullName" and "email" when non-empty}
 *   1  cancelled (the user, or a newer request: {"code": 1001, "message": "replaced"})
 *   2  no sheet here ({"code", "message"}); on Linux always
 *      {"code": -4, "message": "no Sign in with Apple sheet on this system"}
 *   3  failed ({"code", "message"})
 *
 * The call copies the nonce (NULL counts as "") and returns at once; the request and the
 * callback run on the GLib default main context (the GTK main thread in the app). The JSON text
 * is valid only during the callback.
 */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*qv_apple_signin_done)(void* ctx, int32_t status, const char* json);

void qv_apple_signin(const char* nonce, void* ctx, qv_apple_signin_done done);

#ifdef __cplusplus
}
#endif

#endif /* QV_DESK_APPLE_SIGNIN_H */
