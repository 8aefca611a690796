/* Passes every frame. Attached to the client's end of a veth pair in the
 * lab, so that the frames stunc_xdp sends back with XDP_TX are taken in. */
#include <linux/bpf.h>
#include <bpf/bpf_helpers.h>

SEC("xdp")
int xdp_pass(struct xdp_md *ctx) {
  (void)ctx;
  return XDP_PASS;
}

char LICENSE[] SEC("license") = "Dual MIT/GPL";
