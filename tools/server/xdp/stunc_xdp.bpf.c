/* stunc-server's fast path in the driver's receive hook. It answers the
 * Binding Requests that need no state (no attributes at all, one datagram
 * of 20 bytes: the dialect in either byte order, RFC 3489's framing and
 * RFC 5389's; and RFC 5389's with FINGERPRINT alone) for the server's own
 * addresses and ports, writing the same
 * answer the socket path writes, in place, and sends it back out of the
 * interface it came in by. Everything else goes on to the sockets
 * untouched; --rate-limit and what the kernel itself would drop are
 * dropped. */
#include <linux/bpf.h>
#include <linux/if_ether.h>
#include <linux/in.h>
#include <linux/ip.h>
#include <linux/udp.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#include "xdp_shared.h"

/* Written by the loader before the program is loaded. */
const volatile struct stunc_xdp_config config = {};

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(map_flags, BPF_F_MMAPABLE);
  __uint(max_entries, STUNC_XDP_MAX_CPUS);
  __type(key, __u32);
  __type(value, struct stunc_xdp_slot);
} counters SEC(".maps");

/* --rate-limit: requests from one source address in the current second. */
struct window {
  __u64 start_ns;
  __u64 seen;
};

struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, 65536);
  __type(key, __u32);
  __type(value, struct window);
} sources SEC(".maps");

#define REQUEST_SIZE 20
#define FINGERPRINTED_REQUEST 28 /* and FINGERPRINT */
#define HEADERS (sizeof(struct ethhdr) + sizeof(struct iphdr) + sizeof(struct udphdr))
#define SHORT_ANSWER 56 /* dialect and RFC 3489: header and three addresses */
#define LONG_ANSWER 84  /* RFC 5389: four addresses and SOFTWARE */
#define FINGERPRINTED_ANSWER 92
#define FINGERPRINT_XOR 0x5354554Eu /* "STUN", RFC 5389 15.5 */
#define ONE_SECOND_NS 1000000000ull

static __always_inline void count(__u32 verdict) {
  __u32 cpu = bpf_get_smp_processor_id();
  struct stunc_xdp_slot *slot = bpf_map_lookup_elem(&counters, &cpu);
  /* The slot is this CPU's alone, and the hook is not re-entered on it. */
  if (slot && verdict < STUNC_XDP_SLOT) slot->count[verdict]++;
}

/* Fixed windows of one second per source: at most rate_limit requests in
 * each. Concurrent CPUs meet only in atomic operations. */
static __always_inline int over_limit(__u32 source) {
  if (config.rate_limit == 0) return 0;
  __u64 now = bpf_ktime_get_ns();
  struct window *w = bpf_map_lookup_elem(&sources, &source);
  if (!w) {
    struct window fresh = {now, 1};
    bpf_map_update_elem(&sources, &source, &fresh, BPF_NOEXIST);
    return 0;
  }
  __u64 start = w->start_ns;
  if (now - start >= ONE_SECOND_NS &&
      __sync_val_compare_and_swap(&w->start_ns, start, now) == start) {
    __sync_lock_test_and_set(&w->seen, 0);
  }
  return __sync_fetch_and_add(&w->seen, 1) >= config.rate_limit;
}

static __always_inline __u16 fold(__u32 sum) {
  sum = (sum & 0xFFFF) + (sum >> 16);
  sum = (sum & 0xFFFF) + (sum >> 16);
  return (__u16)sum;
}

/* The ones'-complement sum of the UDP pseudo-header, the UDP header as it
 * stands and payload (size even, at most FINGERPRINTED_ANSWER). */
static __always_inline __u32 udp_sum(__u32 saddr, __u32 daddr, const struct udphdr *udp,
                                     const __u8 *payload, __u32 size) {
  __u32 sum = (saddr & 0xFFFF) + (saddr >> 16) + (daddr & 0xFFFF) + (daddr >> 16) +
              bpf_htons(IPPROTO_UDP) + udp->len + udp->source + udp->dest + udp->len +
              udp->check;
#pragma unroll
  for (__u32 i = 0; i < FINGERPRINTED_ANSWER; i += 2) {
    if (i < size) sum += *(const __u16 *)(payload + i);
  }
  return sum;
}

/* CRC-32 (ISO 3309) of the first size bytes of p, bit by bit: a table would
 * be a map lookup per byte. */
static __always_inline __u32 crc32(const __u8 *p, __u32 size) {
  __u32 c = 0xFFFFFFFFu;
  for (__u32 i = 0; i < FINGERPRINTED_ANSWER && i < size; i++) {
    c ^= p[i];
#pragma unroll
    for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xEDB88320u & -(c & 1));
  }
  return ~c;
}

static __always_inline __u32 get_be32(const __u8 *p) {
  return (__u32)p[0] << 24 | (__u32)p[1] << 16 | (__u32)p[2] << 8 | p[3];
}

static __always_inline void put_be16(__u8 *p, __u16 v) {
  p[0] = v >> 8;
  p[1] = v & 0xFF;
}

static __always_inline void put16(__u8 *p, __u16 v, int lsb) {
  if (lsb) {
    p[0] = v & 0xFF;
    p[1] = v >> 8;
  } else {
    put_be16(p, v);
  }
}

/* An address attribute: type, length 8, family 1, port in the order given,
 * the address always in network order. port and address are host values. */
static __always_inline void put_address(__u8 *p, __u16 type, __u16 port, __u32 address, int lsb) {
  put16(p, type, lsb);
  put16(p + 2, 8, lsb);
  p[4] = 0;
  p[5] = 1;
  put16(p + 6, port, lsb);
  p[8] = address >> 24;
  p[9] = (address >> 16) & 0xFF;
  p[10] = (address >> 8) & 0xFF;
  p[11] = address & 0xFF;
}

enum framing { NONE, DIALECT_NETWORK, DIALECT_LSB, RFC3489, RFC5389, RFC5389_FINGERPRINT };

static __always_inline enum framing framing_of(const __u8 *p) {
  if (p[0] == 0 && p[1] == 1 && p[2] == 0) {
    if (p[3] == 0) {
      if (p[4] == 0x21 && p[5] == 0x12 && p[6] == 0xA4 && p[7] == 0x42) return RFC5389;
      return RFC3489;
    }
    if (p[3] == REQUEST_SIZE) return DIALECT_NETWORK;
  }
  if (p[0] == 1 && p[1] == 0 && p[2] == REQUEST_SIZE && p[3] == 0) return DIALECT_LSB;
  return NONE;
}

/* RFC 5389 with FINGERPRINT and nothing else, whose CRC holds (one that
 * fails is the socket path's to drop and count). */
static __always_inline enum framing fingerprinted_of(const __u8 *p) {
  if (p[0] != 0 || p[1] != 1 || p[2] != 0 || p[3] != 8 || p[4] != 0x21 || p[5] != 0x12 ||
      p[6] != 0xA4 || p[7] != 0x42 || p[20] != 0x80 || p[21] != 0x28 || p[22] != 0 || p[23] != 4) {
    return NONE;
  }
  if ((crc32(p, REQUEST_SIZE) ^ FINGERPRINT_XOR) != get_be32(p + 24)) return NONE;
  return RFC5389_FINGERPRINT;
}

/* The answer the socket path writes for request (20 bytes) received on
 * socket from source; its size. */
static __always_inline __u32 build(__u8 *a, const __u8 *request, enum framing framing,
                                   __u32 socket, __u32 source_ip, __u16 source_port) {
  const __u32 other = 3 - socket;
  const __u16 origin_port = bpf_ntohs(config.advertised_port[socket]);
  const __u32 origin_ip = bpf_ntohl(config.advertised_address[socket]);
  if (framing == DIALECT_NETWORK || framing == DIALECT_LSB) {
    const int lsb = framing == DIALECT_LSB;
    put16(a, 0x0101, lsb);
    put16(a + 2, SHORT_ANSWER, lsb);
    __builtin_memcpy(a + 4, request + 4, 16);
    put_address(a + 20, 0x0001, source_port, source_ip, lsb);
    put_address(a + 32, 0x0004, origin_port, origin_ip, lsb);
    /* CHANGED-ADDRESS: A2:P2 whatever socket answered. */
    put_address(a + 44, 0x0005, bpf_ntohs(config.advertised_port[3]),
                bpf_ntohl(config.advertised_address[3]), lsb);
    return SHORT_ANSWER;
  }
  const __u16 other_port = bpf_ntohs(config.advertised_port[other & 3]);
  const __u32 other_ip = bpf_ntohl(config.advertised_address[other & 3]);
  put_be16(a, 0x0101);
  __builtin_memcpy(a + 4, request + 4, 16);
  if (framing == RFC3489) {
    put_be16(a + 2, SHORT_ANSWER - 20);
    put_address(a + 20, 0x0001, source_port, source_ip, 0);
    put_address(a + 32, 0x0004, origin_port, origin_ip, 0);
    put_address(a + 44, 0x0005, other_port, other_ip, 0);
    return SHORT_ANSWER;
  }
  const int fingerprint = framing == RFC5389_FINGERPRINT;
  put_be16(a + 2, (fingerprint ? FINGERPRINTED_ANSWER : LONG_ANSWER) - 20);
  put_address(a + 20, 0x0020, source_port ^ 0x2112, source_ip ^ 0x2112A442, 0);
  put_address(a + 32, 0x0001, source_port, source_ip, 0);
  put_address(a + 44, 0x802B, origin_port, origin_ip, 0);
  put_address(a + 56, 0x802C, other_port, other_ip, 0);
  put_be16(a + 68, 0x8022);
  put_be16(a + 70, 12);
  __builtin_memcpy(a + 72, "stunc-server", 12);
  if (!fingerprint) return LONG_ANSWER;
  /* The length above already counts FINGERPRINT, as the CRC wants. */
  const __u32 crc = crc32(a, LONG_ANSWER) ^ FINGERPRINT_XOR;
  put_be16(a + 84, 0x8028);
  put_be16(a + 86, 4);
  put_be16(a + 88, crc >> 16);
  put_be16(a + 90, crc & 0xFFFF);
  return FINGERPRINTED_ANSWER;
}

/* A source the kernel's routing refuses as martian (RFC 1812 5.3.7), or
 * may refuse by its settings: this network, loopback, multicast, class E,
 * the limited broadcast and the host's own addresses and broadcasts. */
static __always_inline int martian(__u32 saddr) {
  const __u32 host = bpf_ntohl(saddr);
  const __u32 top = host >> 24;
  if (top == 0 || top == 127 || top >= 224) return 1;
#pragma unroll
  for (int i = 0; i < STUNC_XDP_LOCALS; i++) {
    if (config.local[i] != 0 && config.local[i] == saddr) return 1;
  }
  return 0;
}

static __always_inline int own_mac(const __u8 *mac) {
#pragma unroll
  for (int i = 0; i < ETH_ALEN; i++) {
    if (mac[i] != config.mac[i]) return 0;
  }
  return 1;
}

/* The hook answers only frames the kernel's receive path would deliver to
 * the server's sockets: it drops what the IP receive drops whatever its
 * settings, and leaves to the kernel what the kernel decides on (frames
 * for other hosts, which a bridge may forward; martian sources, which
 * sysctls may allow; checksums the device may have offloaded). */
SEC("xdp")
int stunc_xdp(struct xdp_md *ctx) {
  void *data = (void *)(long)ctx->data;
  void *end = (void *)(long)ctx->data_end;
  struct ethhdr *eth = data;
  if ((void *)(eth + 1) > end || eth->h_proto != bpf_htons(ETH_P_IP)) return XDP_PASS;
  struct iphdr *ip = (void *)(eth + 1);
  if ((void *)(ip + 1) > end || ip->protocol != IPPROTO_UDP) return XDP_PASS;
  __u32 address;
  if (ip->daddr == config.address[0]) {
    address = 0;
  } else if (ip->daddr == config.address[1]) {
    address = 1;
  } else {
    return XDP_PASS;
  }
  const __u32 header = (ip->ihl & 0xF) * 4;
  const __u32 frame_ip = (__u32)((long)end - (long)ip);
  /* The limit comes first, for every frame to the server's ports: one
   * with IP options or a first fragment is limited like any other. */
  struct udphdr *udp = (void *)ip + header;
  const int first_fragment = (ip->frag_off & bpf_htons(0x1FFF)) == 0;
  __u32 port = 2;
  if (header >= sizeof(struct iphdr) && first_fragment && (void *)(udp + 1) <= end) {
    if (udp->dest == config.port[0]) {
      port = 0;
    } else if (udp->dest == config.port[1]) {
      port = 1;
    } else {
      return XDP_PASS;
    }
    if (over_limit(ip->saddr)) {
      count(STUNC_XDP_RATE_LIMITED);
      return XDP_DROP;
    }
  }
  /* Frames for another host or a group are the kernel's: a bridge or
   * macvlan above the interface may want them. */
  if (!own_mac(eth->h_dest)) {
    count(STUNC_XDP_OTHER_HOST);
    return XDP_PASS;
  }
  /* ip_rcv_core's checks. */
  if (ip->version != 4 || header < sizeof(struct iphdr)) {
    count(STUNC_XDP_IP_HEADER);
    return XDP_DROP;
  }
  const __u32 total = bpf_ntohs(ip->tot_len);
  if (total > frame_ip || total < header) {
    count(STUNC_XDP_IP_LENGTH);
    return XDP_DROP;
  }
  if (header != sizeof(struct iphdr) || !first_fragment || (ip->frag_off & bpf_htons(0x2000))) {
    count(STUNC_XDP_IP_OPTIONS);
    return XDP_PASS;
  }
  __u32 sum = 0;
  const __u16 *words = (const __u16 *)ip;
#pragma unroll
  for (int i = 0; i < 10; i++) sum += words[i];
  if (fold(sum) != 0xFFFF) {
    count(STUNC_XDP_IP_CHECKSUM);
    return XDP_DROP;
  }
  if (port == 2) return XDP_PASS; /* no room for the UDP header: the kernel drops it */
  if (eth->h_source[0] & 1) {
    count(STUNC_XDP_GROUP_SOURCE);
    return XDP_PASS;
  }
  if (martian(ip->saddr)) {
    count(STUNC_XDP_MARTIAN);
    return XDP_PASS;
  }
  if (bpf_ntohs(udp->len) != total - sizeof(struct iphdr)) {
    count(STUNC_XDP_UDP_LENGTH);
    return XDP_PASS;
  }

  const __u8 *payload = (const __u8 *)(udp + 1);
  __u8 request[FINGERPRINTED_REQUEST] = {};
  enum framing framing = NONE;
  __u32 request_size = 0;
  if ((void *)(payload + REQUEST_SIZE) <= end &&
      total == sizeof(struct iphdr) + sizeof(struct udphdr) + REQUEST_SIZE) {
    __builtin_memcpy(request, payload, REQUEST_SIZE);
    framing = framing_of(request);
    request_size = REQUEST_SIZE;
  } else if ((void *)(payload + FINGERPRINTED_REQUEST) <= end &&
             total == sizeof(struct iphdr) + sizeof(struct udphdr) + FINGERPRINTED_REQUEST) {
    __builtin_memcpy(request, payload, FINGERPRINTED_REQUEST);
    framing = fingerprinted_of(request);
    request_size = FINGERPRINTED_REQUEST;
  }
  const __u32 wanted = framing == RFC5389 || framing == RFC5389_FINGERPRINT ? STUNC_XDP_RFC5389
                       : framing == RFC3489                                 ? STUNC_XDP_RFC3489
                                                                            : STUNC_XDP_DIALECT;
  /* An answer to port 0 is the socket path's to fail and count. */
  if (framing == NONE || (config.answer & wanted) == 0 || udp->source == 0) {
    count(STUNC_XDP_PASSED);
    return XDP_PASS;
  }
  /* A checksum that does not verify may be one the sender's device was to
   * fill in (a local veth peer): the kernel knows, the sockets decide. */
  if (udp->check != 0 &&
      fold(udp_sum(ip->saddr, ip->daddr, udp, request, request_size)) != 0xFFFF) {
    count(STUNC_XDP_UDP_CHECKSUM);
    return XDP_PASS;
  }

  __u8 answer[FINGERPRINTED_ANSWER] = {};
  const __u32 socket = address * 2 + port;
  const __u32 size = build(answer, request, framing, socket, bpf_ntohl(ip->saddr),
                           bpf_ntohs(udp->source));
  __u8 client_mac[ETH_ALEN];
  __builtin_memcpy(client_mac, eth->h_source, ETH_ALEN);
  const __u32 client_ip = ip->saddr;
  const __u32 server_ip = ip->daddr;
  const __u16 client_port = udp->source;
  const __u16 server_port = udp->dest;

  /* The answer is longer than the request: the frame grows at its head,
   * where a driver keeps room for XDP (a veth frame often has no room at
   * its tail), and every header is written anew. */
  const int delta = (int)(HEADERS + size) - (int)((long)end - (long)data);
  if ((delta > 0 && bpf_xdp_adjust_head(ctx, -delta) != 0) ||
      (delta < 0 && bpf_xdp_adjust_tail(ctx, delta) != 0)) {
    count(STUNC_XDP_PASSED);
    return XDP_PASS;
  }
  data = (void *)(long)ctx->data;
  end = (void *)(long)ctx->data_end;
  eth = data;
  ip = (void *)(eth + 1);
  udp = (void *)(ip + 1);
  if ((void *)(udp + 1) > end) return XDP_DROP;

  __builtin_memcpy(eth->h_dest, client_mac, ETH_ALEN);
  /* The interface's own, whatever the request was sent to; read byte by
   * byte, as the loader wrote it after the compile. */
#pragma unroll
  for (int i = 0; i < ETH_ALEN; i++) eth->h_source[i] = config.mac[i];
  eth->h_proto = bpf_htons(ETH_P_IP);

  ip->version = 4;
  ip->ihl = 5;
  ip->protocol = IPPROTO_UDP;
  ip->saddr = server_ip;
  ip->daddr = client_ip;
  ip->tos = 0;
  ip->tot_len = bpf_htons(sizeof(struct iphdr) + sizeof(struct udphdr) + size);
  ip->id = 0;
  ip->frag_off = bpf_htons(0x4000); /* DF, as the kernel sends a small datagram */
  ip->ttl = 64;
  ip->check = 0;
  sum = 0;
  words = (const __u16 *)ip;
#pragma unroll
  for (int i = 0; i < 10; i++) sum += words[i];
  ip->check = ~fold(sum);

  udp->source = server_port;
  udp->dest = client_port;
  udp->len = bpf_htons(sizeof(struct udphdr) + size);
  udp->check = 0;
  __u16 check = ~fold(udp_sum(server_ip, client_ip, udp, answer, size));
  udp->check = check == 0 ? 0xFFFF : check;

  /* Copied in with plain stores: a helper call costs more than the copy. */
  __u8 *out = (__u8 *)(udp + 1);
  if (size == FINGERPRINTED_ANSWER) {
    if ((void *)(out + FINGERPRINTED_ANSWER) > end) return XDP_DROP;
    __builtin_memcpy(out, answer, FINGERPRINTED_ANSWER);
    count(STUNC_XDP_ANSWERED_RFC5389);
  } else if (size == LONG_ANSWER) {
    if ((void *)(out + LONG_ANSWER) > end) return XDP_DROP;
    __builtin_memcpy(out, answer, LONG_ANSWER);
    count(STUNC_XDP_ANSWERED_RFC5389);
  } else {
    if ((void *)(out + SHORT_ANSWER) > end) return XDP_DROP;
    __builtin_memcpy(out, answer, SHORT_ANSWER);
    count(framing == RFC3489 ? STUNC_XDP_ANSWERED_RFC3489 : STUNC_XDP_ANSWERED_DIALECT);
  }
  return XDP_TX;
}

char LICENSE[] SEC("license") = "Dual MIT/GPL";
