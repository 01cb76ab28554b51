#ifndef QV_DESK_SAFARI_SYNC_H
#define QV_DESK_SAFARI_SYNC_H

/*
 * The sync of the browser protection's state folder with the browser proxy: sends the folder's
 * "settings.json" to the browser-proxy daemon and writes its answer ("runtime.json",
 * "servers.json", "account.json") back into the folder. Blocks at most 15 s plus the file work.
 * Any thread; calls may overlap.
 */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when the browser proxy answered with a snapshot object and the files were written, else 0
 * (then no file was changed). */
int32_t qv_safari_sync(void);

#ifdef __cplusplus
}
#endif

#endif
