// The WireGuard bridge without the Go run time, for the ThreadSanitizer build: no tunnel ever
// turns on, every handle is unknown, and strings keep the bridge's malloc/free contract.
#include <stdlib.h>
#include <string.h>

#include "libwireguard_bridge.h"

static char* copy_text(const char* text) {
  const size_t size = strlen(text) + 1;
  char* copy = malloc(size);
  if (copy != NULL) memcpy(copy, text, size);
  return copy;
}

void wgSetLogger(void* context, wg_logger_fn fn) {
  (void)context;
  (void)fn;
}

int32_t wgTurnOn(int32_t tunFd, char* settings, int32_t logLevel, char** errOut) {
  (void)tunFd;
  (void)settings;
  (void)logLevel;
  if (errOut != NULL) *errOut = copy_text("WireGuard is not built into this test build");
  return -1;
}

void wgTurnOff(int32_t handle) {
  (void)handle;
}

int32_t wgSetConfig(int32_t handle, char* settings, char** errOut) {
  (void)handle;
  (void)settings;
  if (errOut != NULL) *errOut = copy_text("unknown handle");
  return -1;
}

char* wgGetConfig(int32_t handle) {
  (void)handle;
  return NULL;
}

void wgBumpSockets(int32_t handle) {
  (void)handle;
}

void wgDisableSomeRoamingForBrokenMobileSemantics(int32_t handle) {
  (void)handle;
}

void wgFreeString(char* text) {
  free(text);
}

char* wgVersion(void) {
  return copy_text("unknown");
}
