/* Preloaded into Debian's openvpn by a test: passes every TLS exporter call through and writes
 * the data channel key block (the exporter output for OpenVPN's data key label) as hex to the
 * file named by QV_EKM_FILE, so the test can check our data channel against the peer's keys. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef struct ssl_st SSL;
typedef int (*export_fn)(SSL*, unsigned char*, size_t, const char*, size_t, const unsigned char*,
                         size_t, int);

int SSL_export_keying_material(SSL* ssl, unsigned char* out, size_t olen, const char* label,
                               size_t llen, const unsigned char* context, size_t contextlen,
                               int use_context) {
  export_fn next = (export_fn)dlsym(RTLD_NEXT, "SSL_export_keying_material");
  if (next == NULL) return 0;
  const int result = next(ssl, out, olen, label, llen, context, contextlen, use_context);
  static const char data_keys[] = "EXPORTER-OpenVPN-datakeys";
  const char* path = getenv("QV_EKM_FILE");
  if (result == 1 && path != NULL && llen == strlen(data_keys) &&
      memcmp(label, data_keys, llen) == 0) {
    FILE* file = fopen(path, "a");
    if (file != NULL) {
      for (size_t i = 0; i < olen; ++i) fprintf(file, "%02x", out[i]);
      fputc('\n', file);
      fclose(file);
    }
  }
  return result;
}
