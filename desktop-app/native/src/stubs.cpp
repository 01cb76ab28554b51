/*
 * Implements the flat desktop interface with fixed answers that report each feature as absent or
 * failed. No state is kept and nothing is allocated, so callers can use the results in any order.
 */
#include <cstdlib>

#include "qv/desk/native.h"

extern "C" {

// value is cleared despite the failure, so a caller can pass it on without reading an unset
// pointer.
int qv_desk_keychain_read(const char*, const char*, const char*, char** value) {
  if (value) *value = nullptr;
  return QV_DESK_KEYCHAIN_UNAVAILABLE;
}
int qv_desk_keychain_write(const char*, const char*, const char*, const char*) {
  return QV_DESK_KEYCHAIN_UNAVAILABLE;
}
int qv_desk_keychain_delete(const char*, const char*, const char*) {
  return QV_DESK_KEYCHAIN_UNAVAILABLE;
}
void qv_desk_free(void* text) {
  std::free(text);
}
int qv_desk_login_item_status(void) {
  return QV_DESK_LOGIN_ITEM_NOT_FOUND;
}
bool qv_desk_login_item_set(bool, char** error) {
  if (error) *error = nullptr;
  return false;
}
void qv_desk_open_login_items(void) {}
void qv_desk_notify_init(qv_desk_notify_callback) {}
void qv_desk_notify(const char*, const char*, const char*, int) {}
bool qv_desk_launched_at_login(void) {
  return false;
}
char* qv_desk_host_name(void) {
  return nullptr;
}
char* qv_desk_serial(void) {
  return nullptr;
}
// The three pointers are written unchecked and must not be null, unlike the optional outputs
// above.
void qv_desk_os_version(int64_t* major, int64_t* minor, int64_t* patch) {
  *major = *minor = *patch = 0;
}
char* qv_desk_bundle_version(void) {
  return nullptr;
}
char* qv_desk_preferred_language(void) {
  return nullptr;
}
int qv_desk_local_hour(void) {
  return 0;
}
uint8_t* qv_desk_defaults_plist(const char*, size_t* length) {
  if (length) *length = 0;
  return nullptr;
}
bool qv_desk_defaults_remove(const char*, const char*) {
  return false;
}
}
