/* What the benchmark's XDP client and its loader share. */
#ifndef STUNC_BENCH_XDP_CLIENT_H
#define STUNC_BENCH_XDP_CLIENT_H

#include <linux/types.h>

#define CLIENT_MAX_SLOTS 1024
#define CLIENT_MAGIC 0x53544E43u /* in every request's transaction ID */

/* How the client checks what comes back, and what it sends on. */
enum client_mode {
  CLIENT_RFC5389 = 0, /* Binding Responses of RFC 5389, XOR-MAPPED-ADDRESS first */
  CLIENT_DIALECT = 1, /* the dialect's (network order), MAPPED-ADDRESS first */
  CLIENT_REFLECTED = 2, /* its own RFC 5389 requests, sent back by the reflector */
};

struct client_config {
  __u32 mode;
  __u32 client_ip;  /* network order */
  __u16 client_port; /* network order */
  __u16 server_port; /* network order */
  __u32 slots;
};

/* One request in flight: the generation its answer must carry, and when
 * the last answer came (for the loader's deadline). */
struct client_slot {
  __u32 expected;
  __u32 pad;
  __u64 answered_ns;
};

enum client_count { CLIENT_ANSWERS = 0, CLIENT_INVALID, CLIENT_STALE, CLIENT_COUNTS };

#endif
