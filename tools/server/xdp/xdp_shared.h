/* What the XDP program and its loader share: the configuration the loader
 * writes before the program is loaded, and the layout of the counters.
 * Plain C, read by clang for the BPF target and by the server's C++. */
#ifndef STUNC_XDP_SHARED_H
#define STUNC_XDP_SHARED_H

#include <linux/types.h>

/* Framings the program may answer: one bit each. */
#define STUNC_XDP_DIALECT 1u
#define STUNC_XDP_RFC3489 2u
#define STUNC_XDP_RFC5389 4u

struct stunc_xdp_config {
  __u32 address[2];    /* A1, A2, network order */
  __u16 port[2];       /* P1, P2, network order */
  /* What SOURCE-ADDRESS, CHANGED-ADDRESS, RESPONSE-ORIGIN and OTHER-ADDRESS
   * say for each socket (index address * 2 + port), network order. */
  __u32 advertised_address[4];
  __u16 advertised_port[4];
  __u32 answer;     /* STUNC_XDP_* bits */
  __u32 rate_limit; /* requests per second from one source address; 0: none */
};

/* Verdicts, one counter each. */
enum stunc_xdp_verdict {
  STUNC_XDP_ANSWERED_DIALECT = 0,
  STUNC_XDP_ANSWERED_RFC3489,
  STUNC_XDP_ANSWERED_RFC5389,
  STUNC_XDP_PASSED,       /* for the server's sockets, left to them */
  STUNC_XDP_RATE_LIMITED, /* dropped: over --rate-limit */
  STUNC_XDP_VERDICTS
};

/* One cache line of counters per CPU, written only by that CPU; the array
 * is memory-mapped by the server, which adds them up. */
#define STUNC_XDP_SLOT 8
#define STUNC_XDP_MAX_CPUS 1024

struct stunc_xdp_slot {
  __u64 count[STUNC_XDP_SLOT];
};

#endif
