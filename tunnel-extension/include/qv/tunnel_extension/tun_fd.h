/* Finds the tunnel's TUN descriptor among the process's open descriptors. */
#ifndef QV_TUNNEL_EXTENSION_TUN_FD_H
#define QV_TUNNEL_EXTENSION_TUN_FD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The lowest descriptor from 0 to 1024 that is the TUN clone device attached to an
 * interface, or -1 when there is none. Opens, closes and changes nothing; reentrant; never
 * logs. */
int32_t qv_tun_fd(void);

#ifdef __cplusplus
}
#endif

#endif /* QV_TUNNEL_EXTENSION_TUN_FD_H */
