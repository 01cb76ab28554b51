#ifndef QV_OPENVPN_SHIM_H
#define QV_OPENVPN_SHIM_H

/* The flat interface of the OpenVPN glue: one session of the OpenVPN client protocol library,
 * its events, socket protection and tunnel set-up as callbacks, and its statistics. Texts are
 * NUL-terminated UTF-8 owned by the glue and valid only during the call that hands them out. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qvov_network {
  const char* address;
  const char* gateway; /* empty when none; always empty for routes */
  int32_t prefix_length;
  int32_t metric; /* -1 when none */
  int32_t ipv6;
  int32_t exclude; /* 1: the route stays outside the tunnel */
} qvov_network;

typedef struct qvov_settings {
  const qvov_network* addresses;
  size_t address_count;
  const qvov_network* routes; /* included and excluded, in the order received */
  size_t route_count;
  const char* const* dns;
  size_t dns_count;
  const char* remote_address;
  int32_t mtu; /* 1500 until the server sets one */
  int32_t reserved; /* always 1 */
} qvov_settings;

typedef struct qvov_event {
  const char* name;
  const char* vpn_ip4;      /* empty when unknown */
  const char* server_ip;    /* empty when unknown */
  const char* server_proto; /* "UDPv4", "TCPv6", ...; empty when unknown */
  const char* server_port;  /* decimal; empty when unknown */
  const qvov_settings* settings;
  uint64_t reserved64; /* always 0 */
  uint32_t reserved32; /* always 0 */
  uint32_t error;
  uint32_t fatal;
  uint32_t code; /* the error counter's index for error-counter events, else 0 */
} qvov_event;

typedef struct qvov_stats {
  uint64_t bytes_in;
  uint64_t bytes_out;
  int64_t last_packet_ms; /* since the last packet was received; -1 when unknown */
} qvov_stats;

typedef struct qvov_callbacks {
  void* context;
  void (*event)(void* context, const qvov_event* event);
  /* Non-zero when the socket was kept out of the tunnel. */
  int32_t (*protect)(void* context, int64_t socket);
  /* The tunnel's descriptor, or a negative value when it could not be set up. */
  int32_t (*establish)(void* context, const qvov_settings* settings);
} qvov_callbacks;

typedef struct qvov_session qvov_session;

/* A session for the profile, or null when the profile is rejected (after one
 * "PROFILE_REJECTED" event on this thread) or anything fails. */
qvov_session* qvov_create(const char* profile, int32_t connect_timeout, qvov_callbacks callbacks);
/* Runs the session on the calling thread until it ends; its last event is "DISCONNECTED". */
void qvov_run(qvov_session* session);
/* Asks the session to end (within one 100 ms clock tick); any thread, any time. */
void qvov_stop(qvov_session* session);
/* Any thread, any time. */
void qvov_get_stats(qvov_session* session, qvov_stats* out);
/* Destroys the session once no qvov_run runs on it; null is ignored. */
void qvov_free(qvov_session* session);

#ifdef __cplusplus
}
#endif

#endif
