#include "xdp_path.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifdef STUNC_HAVE_XDP
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <linux/if_link.h>
#include <sys/mman.h>

#include "xdp_shared.h"  // before the skeleton, which names its types
#include "stunc_xdp.skel.h"
#else
#include "xdp_shared.h"
#endif

namespace stunc_server {

const std::array<const char*, kXdpVerdicts> kXdpVerdictNames = {
    "answered_dialect", "answered_rfc3489", "answered_rfc5389", "passed", "rate_limited",
    "dropped_ip_header", "dropped_ip_checksum", "dropped_ip_length", "passed_other_host",
    "passed_group_source", "passed_ip_options", "passed_martian_source", "passed_udp_length",
    "passed_udp_checksum"};
static_assert(kXdpVerdicts == STUNC_XDP_VERDICTS, "one name per verdict of the program");
static_assert(kXdpRefusedSources == STUNC_XDP_LOCALS, "as many as the program checks");

unsigned xdp_answerable(const Options& options) {
  if (options.delay_ms != 0 || options.delay_first_ms != 0 || !options.events_file.empty() ||
      options.verbose) {
    return 0;
  }
  unsigned answer = 0;
  // The dialect's fault options and credentials; the standard framings have none.
  if ((options.protocols & kProtocolDialect) != 0 && !options.require_credentials &&
      !options.error && options.drop_first == 0) {
    answer |= STUNC_XDP_DIALECT;
  }
  if ((options.protocols & kProtocolRfc3489) != 0) answer |= STUNC_XDP_RFC3489;
  if ((options.protocols & kProtocolRfc5389) != 0) answer |= STUNC_XDP_RFC5389;
  return answer;
}

bool xdp_host_of(const std::string& name, XdpHost* host, std::string* error) {
  ifreq request{};
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const bool known = fd >= 0 && ioctl(fd, SIOCGIFHWADDR, &request) == 0;
  if (fd >= 0) close(fd);
  if (!known) {
    *error = "cannot read the MAC of " + name + ": " + std::strerror(errno);
    return false;
  }
  std::memcpy(host->mac.data(), request.ifr_hwaddr.sa_data, host->mac.size());
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    *error = std::string("cannot list the host's addresses: ") + std::strerror(errno);
    return false;
  }
  std::vector<std::uint32_t>& refused = host->refused;
  const auto add = [&refused](std::uint32_t ip) {
    // 127/8 and 0/8 the program refuses whatever the table holds.
    if ((ip >> 24) == 127 || (ip >> 24) == 0) return;
    if (std::find(refused.begin(), refused.end(), ip) == refused.end()) refused.push_back(ip);
  };
  const auto ip_of = [](const sockaddr* address) {
    return ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
  };
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    const std::uint32_t ip = ip_of(entry->ifa_addr);
    add(ip);
    // The subnet's broadcast and network addresses, which the kernel's
    // table holds as broadcast whether or not the address named one.
    const std::uint32_t mask = entry->ifa_netmask == nullptr ? 0xFFFFFFFFu : ip_of(entry->ifa_netmask);
    if (mask < 0xFFFFFFFEu) {
      add(ip | ~mask);
      add(ip & mask);
    }
    if ((entry->ifa_flags & IFF_BROADCAST) != 0 && entry->ifa_broadaddr != nullptr &&
        entry->ifa_broadaddr->sa_family == AF_INET) {
      add(ip_of(entry->ifa_broadaddr));
    }
  }
  freeifaddrs(list);
  if (refused.size() > kXdpRefusedSources) {
    // A source the program cannot tell from the host's own would be answered.
    *error = "the host has more than " + std::to_string(kXdpRefusedSources) +
             " addresses and broadcast addresses";
    return false;
  }
  return true;
}

#ifdef STUNC_HAVE_XDP

// Each member stays null until its step of attach() succeeds, so the destructor can release a
// half-finished attach.
struct XdpPath::Loaded {
  stunc_xdp* skeleton = nullptr;
  bpf_link* link = nullptr;
  const stunc_xdp_slot* slots = nullptr;
  std::size_t mapped = 0;
  int cpus = 0;
  unsigned ifindex = 0;

  // The link goes before the skeleton that owns the program it refers to.
  ~Loaded() {
    if (slots != nullptr) munmap(const_cast<stunc_xdp_slot*>(slots), mapped);
    if (link != nullptr) bpf_link__destroy(link);
    if (skeleton != nullptr) stunc_xdp__destroy(skeleton);
  }
};

namespace {

// libbpf's own lines would break the one-line report of a failed attach.
int quiet(enum libbpf_print_level, const char*, va_list) { return 0; }

}  // namespace

XdpPath::XdpPath() = default;
XdpPath::~XdpPath() = default;

bool XdpPath::attach(const Options& options, std::string* error) {
  const std::string& name = options.xdp_interface;
  const unsigned ifindex = if_nametoindex(name.c_str());
  if (ifindex == 0) {
    *error = "no interface " + name;
    return false;
  }
  XdpHost host;
  if (!xdp_host_of(name, &host, error) || !load(options, host, error)) return false;
  // A link, not a netlink attach: the program goes when the server does,
  // however it ends.
  loaded_->ifindex = ifindex;
  loaded_->link = bpf_program__attach_xdp(loaded_->skeleton->progs.stunc_xdp,
                                          static_cast<int>(ifindex));
  if (loaded_->link == nullptr) {
    *error = "cannot attach to " + name + ": " + std::strerror(errno);
    loaded_.reset();
    return false;
  }
  return true;
}

bool XdpPath::load(const Options& options, const XdpHost& host, std::string* error) {
  auto loaded = std::make_unique<Loaded>();
  libbpf_set_print(quiet);
  loaded->skeleton = stunc_xdp__open();
  if (loaded->skeleton == nullptr) {
    *error = std::string("cannot open the XDP program: ") + std::strerror(errno);
    return false;
  }
  stunc_xdp_config& config = loaded->skeleton->rodata->config;
  const std::uint32_t addresses[2] = {options.primary, options.alternate};
  const std::uint16_t ports[2] = {options.port, options.alt_port};
  for (int i = 0; i < 2; ++i) {
    config.address[i] = htonl(addresses[i]);
    config.port[i] = htons(ports[i]);
  }
  for (int socket = 0; socket < 4; ++socket) {
    const std::uint32_t ip =
        options.advertise ? (*options.advertise)[socket / 2] : addresses[socket / 2];
    config.advertised_address[socket] = htonl(ip);
    config.advertised_port[socket] = htons(ports[socket % 2]);
  }
  config.answer = xdp_answerable(options);
  config.rate_limit = options.rate_limit;
  std::memcpy(config.mac, host.mac.data(), sizeof config.mac);
  if (host.refused.size() > STUNC_XDP_LOCALS) {
    *error = "more than " + std::to_string(STUNC_XDP_LOCALS) + " refused sources";
    return false;
  }
  for (std::size_t i = 0; i < host.refused.size(); ++i) config.local[i] = htonl(host.refused[i]);
  if (stunc_xdp__load(loaded->skeleton) != 0) {
    *error = std::string("cannot load the XDP program: ") + std::strerror(errno);
    return false;
  }
  loaded->cpus = libbpf_num_possible_cpus();
  if (loaded->cpus <= 0) loaded->cpus = 1;
  if (loaded->cpus > STUNC_XDP_MAX_CPUS) loaded->cpus = STUNC_XDP_MAX_CPUS;
  const long page = sysconf(_SC_PAGESIZE);
  const std::size_t bytes = sizeof(stunc_xdp_slot) * STUNC_XDP_MAX_CPUS;
  loaded->mapped = (bytes + static_cast<std::size_t>(page) - 1) / static_cast<std::size_t>(page) *
                   static_cast<std::size_t>(page);
  void* counters = mmap(nullptr, loaded->mapped, PROT_READ, MAP_SHARED,
                        bpf_map__fd(loaded->skeleton->maps.counters), 0);
  if (counters == MAP_FAILED) {
    *error = std::string("cannot map the XDP counters: ") + std::strerror(errno);
    return false;
  }
  loaded->slots = static_cast<const stunc_xdp_slot*>(counters);
  loaded_ = std::move(loaded);
  return true;
}

bool XdpPath::run(std::vector<std::uint8_t>& frame, XdpVerdict* verdict) const {
  if (!loaded_) return false;
  // Room for the answer, which is longer than the request.
  std::vector<std::uint8_t> out(frame.size() + 256);
  LIBBPF_OPTS(bpf_test_run_opts, test);
  test.data_in = frame.data();
  test.data_size_in = static_cast<std::uint32_t>(frame.size());
  test.data_out = out.data();
  test.data_size_out = static_cast<std::uint32_t>(out.size());
  test.repeat = 1;
  if (bpf_prog_test_run_opts(bpf_program__fd(loaded_->skeleton->progs.stunc_xdp), &test) != 0) {
    return false;
  }
  out.resize(test.data_size_out);
  frame = std::move(out);
  *verdict = static_cast<XdpVerdict>(test.retval);
  return true;
}

bool XdpPath::attached() const { return loaded_ != nullptr && loaded_->link != nullptr; }

// Asks the kernel on each call, so the answer reflects the interface's present state.
std::string XdpPath::mode() const {
  if (!loaded_) return "none";
  LIBBPF_OPTS(bpf_xdp_query_opts, query);
  if (bpf_xdp_query(static_cast<int>(loaded_->ifindex), 0, &query) != 0) return "unknown";
  if (query.attach_mode == XDP_ATTACHED_DRV) return "native";
  if (query.attach_mode == XDP_ATTACHED_SKB) return "generic";
  return "unknown";
}

std::array<std::uint64_t, kXdpVerdicts> XdpPath::counts() const {
  std::array<std::uint64_t, kXdpVerdicts> total{};
  if (!loaded_) return total;
  for (int cpu = 0; cpu < loaded_->cpus; ++cpu) {
    for (std::size_t v = 0; v < kXdpVerdicts; ++v) {
      // The program may be counting meanwhile. Relaxed loads keep each value whole, but the totals
      // are not a snapshot of one instant.
      total[v] += __atomic_load_n(&loaded_->slots[cpu].count[v], __ATOMIC_RELAXED);
    }
  }
  return total;
}

#else  // built without libbpf or clang's BPF target

// Empty, but it must be defined for unique_ptr's destructor to compile.
struct XdpPath::Loaded {};

XdpPath::XdpPath() = default;
XdpPath::~XdpPath() = default;

bool XdpPath::attach(const Options&, std::string* error) {
  *error = "this stunc-server was built without XDP (libbpf or clang's BPF target missing)";
  return false;
}

bool XdpPath::load(const Options&, const XdpHost&, std::string* error) {
  *error = "this stunc-server was built without XDP (libbpf or clang's BPF target missing)";
  return false;
}

bool XdpPath::run(std::vector<std::uint8_t>&, XdpVerdict*) const { return false; }

bool XdpPath::attached() const { return false; }
std::string XdpPath::mode() const { return "none"; }
std::array<std::uint64_t, kXdpVerdicts> XdpPath::counts() const { return {}; }

#endif

}  // namespace stunc_server
