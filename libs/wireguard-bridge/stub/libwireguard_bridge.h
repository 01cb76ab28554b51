// The WireGuard bridge's C interface as the stub provides it (the Go build generates the real
// header with the same nine declarations).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*wg_logger_fn)(void* context, int32_t level, const char* message);

void wgSetLogger(void* context, wg_logger_fn fn);
int32_t wgTurnOn(int32_t tunFd, char* settings, int32_t logLevel, char** errOut);
void wgTurnOff(int32_t handle);
int32_t wgSetConfig(int32_t handle, char* settings, char** errOut);
char* wgGetConfig(int32_t handle);
void wgBumpSockets(int32_t handle);
void wgDisableSomeRoamingForBrokenMobileSemantics(int32_t handle);
void wgFreeString(char* text);
char* wgVersion(void);

#ifdef __cplusplus
}
#endif
