/* The benchmark's client, in the XDP hook of the client's veth: each answer
 * that comes back is checked (type, length, transaction ID, the mapped
 * address naming the client) and turned, in place, into the next request
 * of its slot, sent back with XDP_TX. It costs a few hundred instructions
 * a request, far less than any server it drives. */
#include <linux/bpf.h>
#include <linux/if_ether.h>
#include <linux/in.h>
#include <linux/ip.h>
#include <linux/udp.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#include "xdp_shared_client.h"

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct client_config);
} config_map SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, CLIENT_MAX_SLOTS);
  __type(key, __u32);
  __type(value, struct client_slot);
} slots SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, CLIENT_COUNTS);
  __type(key, __u32);
  __type(value, __u64);
} counts SEC(".maps");

#define REQUEST 20

static __always_inline int bump(__u32 which, int verdict) {
  __u64 *n = bpf_map_lookup_elem(&counts, &which);
  if (n) (*n)++;
  return verdict;
}

static __always_inline __u32 be32(const __u8 *p) {
  return (__u32)p[0] << 24 | (__u32)p[1] << 16 | (__u32)p[2] << 8 | p[3];
}

static __always_inline __u16 fold(__u32 sum) {
  sum = (sum & 0xFFFF) + (sum >> 16);
  sum = (sum & 0xFFFF) + (sum >> 16);
  return (__u16)sum;
}

SEC("xdp")
int xdp_client(struct xdp_md *ctx) {
  __u32 zero = 0;
  const struct client_config *config = bpf_map_lookup_elem(&config_map, &zero);
  if (!config) return XDP_PASS;
  void *data = (void *)(long)ctx->data;
  void *end = (void *)(long)ctx->data_end;
  struct ethhdr *eth = data;
  struct iphdr *ip = (void *)(eth + 1);
  struct udphdr *udp = (void *)(ip + 1);
  __u8 *p = (__u8 *)(udp + 1);
  if ((void *)(p + REQUEST) > end || eth->h_proto != bpf_htons(ETH_P_IP) || ip->ihl != 5 ||
      ip->protocol != IPPROTO_UDP || ip->daddr != config->client_ip ||
      udp->dest != config->client_port || udp->source != config->server_port) {
    return XDP_PASS;
  }
  const __u32 size = bpf_ntohs(udp->len) - sizeof(struct udphdr);
  if ((void *)p + size > end || size < REQUEST) return bump(CLIENT_INVALID, XDP_DROP);
  const __u32 mode = config->mode;
  /* The transaction ID's slot and generation: bytes 8-15 in both framings. */
  const __u32 slot = be32(p + 8), generation = be32(p + 12);
  if (be32(p + 16) != CLIENT_MAGIC || slot >= config->slots) return bump(CLIENT_INVALID, XDP_DROP);
  if (mode == CLIENT_REFLECTED) {
    if (p[0] != 0 || p[1] != 1 || size != REQUEST) return bump(CLIENT_INVALID, XDP_DROP);
  } else {
    /* A Binding Response of the size its header says, whose first
     * attribute names the client's address and port. */
    if ((void *)(p + REQUEST + 12) > end || p[0] != 1 || p[1] != 1) {
      return bump(CLIENT_INVALID, XDP_DROP);
    }
    const __u32 length = (__u32)p[2] << 8 | p[3];
    const __u8 *a = p + 20;
    if (mode == CLIENT_RFC5389) {
      if (length + 20 != size || be32(p + 4) != 0x2112A442u || a[0] != 0 || a[1] != 0x20 ||
          (a[6] << 8 | a[7]) != (bpf_ntohs(config->client_port) ^ 0x2112) ||
          be32(a + 8) != (bpf_ntohl(config->client_ip) ^ 0x2112A442u)) {
        return bump(CLIENT_INVALID, XDP_DROP);
      }
    } else if (length != size || a[0] != 0 || a[1] != 1 ||
               (a[6] << 8 | a[7]) != bpf_ntohs(config->client_port) ||
               be32(a + 8) != bpf_ntohl(config->client_ip)) {
      return bump(CLIENT_INVALID, XDP_DROP);
    }
  }
  struct client_slot *state = bpf_map_lookup_elem(&slots, &slot);
  if (!state) return bump(CLIENT_INVALID, XDP_DROP);
  /* A late answer to a request the loader gave up on. */
  if (state->expected != generation) return bump(CLIENT_STALE, XDP_DROP);
  const __u32 next = generation + 1;
  state->expected = next;
  state->answered_ns = bpf_ktime_get_ns();
  bump(CLIENT_ANSWERS, 0);

  /* The next request of the slot, written anew at the frame's end: the
   * front goes, so the server's hook finds the headroom it grows the
   * answer into at every round, as with a fresh receive buffer. */
  __u8 client_mac[ETH_ALEN], server_mac[ETH_ALEN];
  __builtin_memcpy(client_mac, eth->h_dest, ETH_ALEN);
  __builtin_memcpy(server_mac, eth->h_source, ETH_ALEN);
  const __u32 client_ip = ip->daddr, server_ip = ip->saddr;
  const int extra = (int)((long)end - (long)(p + REQUEST));
  if (extra > 0 && bpf_xdp_adjust_head(ctx, extra) != 0) return bump(CLIENT_INVALID, XDP_DROP);
  data = (void *)(long)ctx->data;
  end = (void *)(long)ctx->data_end;
  eth = data;
  ip = (void *)(eth + 1);
  udp = (void *)(ip + 1);
  p = (__u8 *)(udp + 1);
  if ((void *)(p + REQUEST) > end) return bump(CLIENT_INVALID, XDP_DROP);
  __builtin_memcpy(eth->h_dest, server_mac, ETH_ALEN);
  __builtin_memcpy(eth->h_source, client_mac, ETH_ALEN);
  eth->h_proto = bpf_htons(ETH_P_IP);
  if (mode == CLIENT_DIALECT) {
    p[0] = 0, p[1] = 1, p[2] = 0, p[3] = REQUEST;
    p[4] = p[5] = p[6] = p[7] = 0;
  } else {
    p[0] = 0, p[1] = 1, p[2] = 0, p[3] = 0;
    p[4] = 0x21, p[5] = 0x12, p[6] = 0xA4, p[7] = 0x42;
  }
  p[8] = slot >> 24, p[9] = (slot >> 16) & 0xFF, p[10] = (slot >> 8) & 0xFF, p[11] = slot & 0xFF;
  p[12] = next >> 24, p[13] = (next >> 16) & 0xFF, p[14] = (next >> 8) & 0xFF, p[15] = next & 0xFF;
  p[16] = CLIENT_MAGIC >> 24, p[17] = (CLIENT_MAGIC >> 16) & 0xFF;
  p[18] = (CLIENT_MAGIC >> 8) & 0xFF, p[19] = CLIENT_MAGIC & 0xFF;
  ip->version = 4;
  ip->ihl = 5;
  ip->tos = 0;
  ip->tot_len = bpf_htons(sizeof(struct iphdr) + sizeof(struct udphdr) + REQUEST);
  ip->id = 0;
  ip->frag_off = 0;
  ip->ttl = 64;
  ip->protocol = IPPROTO_UDP;
  ip->saddr = client_ip;
  ip->daddr = server_ip;
  ip->check = 0;
  __u32 sum = 0;
  const __u16 *words = (const __u16 *)ip;
#pragma unroll
  for (int i = 0; i < 10; i++) sum += words[i];
  ip->check = ~fold(sum);
  udp->source = config->client_port;
  udp->dest = config->server_port;
  udp->len = bpf_htons(sizeof(struct udphdr) + REQUEST);
  udp->check = 0;
  /* A whole checksum: the server's hook leaves a partial one to the sockets. */
  sum = (client_ip & 0xFFFF) + (client_ip >> 16) + (server_ip & 0xFFFF) + (server_ip >> 16) +
        bpf_htons(IPPROTO_UDP) + udp->len + udp->source + udp->dest + udp->len;
  const __u16 *payload = (const __u16 *)p;
#pragma unroll
  for (int i = 0; i < REQUEST / 2; i++) sum += payload[i];
  __u16 check = ~fold(sum);
  udp->check = check ? check : 0xFFFF;
  return XDP_TX;
}

char LICENSE[] SEC("license") = "Dual MIT/GPL";
