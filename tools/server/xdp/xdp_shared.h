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

#define STUNC_XDP_LOCALS 16

struct stunc_xdp_config {
  __u32 address[2];    /* A1, A2, network order */
  __u16 port[2];       /* P1, P2, network order */
  /* What SOURCE-ADDRESS, CHANGED-ADDRESS, RESPONSE-ORIGIN and OTHER-ADDRESS
   * say for each socket (index address * 2 + port), network order. */
  __u32 advertised_address[4];
  __u16 advertised_port[4];
  __u32 answer;     /* STUNC_XDP_* bits */
  __u32 rate_limit; /* requests per second from one source address; 0: none */
  __u8 mac[6];      /* the interface's own */
  __u8 pad[2];
  /* The host's own addresses and broadcast addresses, network order, unused
   * entries 0: a source among them is the routing's to refuse. */
  __u32 local[STUNC_XDP_LOCALS];
};

/* Verdicts, one counter each, for frames to the server's addresses. */
enum stunc_xdp_verdict {
  STUNC_XDP_ANSWERED_DIALECT = 0,
  STUNC_XDP_ANSWERED_RFC3489,
  STUNC_XDP_ANSWERED_RFC5389,
  STUNC_XDP_PASSED,       /* for the server's sockets, not one the hook answers */
  STUNC_XDP_RATE_LIMITED, /* dropped: over --rate-limit */
  /* Dropped, as the kernel's IP receive drops them whatever its settings. */
  STUNC_XDP_IP_HEADER,    /* version not 4, header length below 20 */
  STUNC_XDP_IP_CHECKSUM,  /* the header's checksum does not verify */
  STUNC_XDP_IP_LENGTH,    /* total length past the frame or within the header */
  /* Passed: the kernel decides, after its routing or its settings. */
  STUNC_XDP_OTHER_HOST,   /* destination MAC not the interface's (group, another host) */
  STUNC_XDP_GROUP_SOURCE, /* source MAC a group address */
  STUNC_XDP_IP_OPTIONS,   /* IP options or a fragment */
  STUNC_XDP_MARTIAN,      /* source 0/8, 127/8, multicast, class E, broadcast, the host's own */
  STUNC_XDP_UDP_LENGTH,   /* UDP length other than the IP payload's */
  STUNC_XDP_UDP_CHECKSUM, /* a non-zero UDP checksum that does not verify */
  STUNC_XDP_VERDICTS
};

/* Two cache lines of counters per CPU, written only by that CPU; the array
 * is memory-mapped by the server, which adds them up. */
#define STUNC_XDP_SLOT 16
#define STUNC_XDP_MAX_CPUS 1024

struct stunc_xdp_slot {
  __u64 count[STUNC_XDP_SLOT];
};

#endif
