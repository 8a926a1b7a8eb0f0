#include "tests/support/tun_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

#include "base/clock.h"

namespace tarlume::test {
namespace {

// Room for one packet of the device's MTU.
constexpr size_t kSlotBytes = 1536;
// Packets read per turn before the due ones go out, so that a busy sender cannot hold
// back what is due.
constexpr int kReadsPerTurn = 64;
// Deep enough that the sending stack never finds the device's own queue full while a
// direction's thread waits for the CPU on a shared machine.
constexpr int kTxQueueLen = 20000;
constexpr size_t kMinSlots = 2048;
// Low among real-time priorities: above every ordinary thread, below the kernel's own.
constexpr int kLinkPriority = 10;
constexpr size_t kMaxSlots = 131072;

// Slots for what can be inside one direction at once: a full queue and the delay's
// worth of packets at the rate, counted at half the MTU so that small packets fit too.
size_t slots_for(const LinkWay& w) {
  if (w.rate_bps <= 0) return kMinSlots * 2;
  const double in_flight = static_cast<double>(w.queue_bytes) + w.rate_bps / 8 * static_cast<double>(w.delay_ns) / 1e9;
  return std::clamp(static_cast<size_t>(in_flight / 750) + kMinSlots, kMinSlots, kMaxSlots);
}

Error config_error(const char* step) {
  return Error::last_os().context(std::string("cannot configure ") + TunLink::kDevice + " (" + step + ")");
}

Status ifreq_call(int s, unsigned long request, struct ifreq& ifr, const char* step) {
  if (::ioctl(s, request, &ifr) != 0) return config_error(step);
  return {};
}

struct ifreq named_ifreq() {
  struct ifreq ifr {};
  std::strncpy(ifr.ifr_name, TunLink::kDevice, IFNAMSIZ - 1);
  return ifr;
}

void set_v4(struct sockaddr& sa, const char* text) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  ::inet_pton(AF_INET, text, &in.sin_addr);
  std::memcpy(&sa, &in, sizeof in);
}

// The device in the calling thread's namespace, addressed on a /30 and up. IPv6 is off
// on it, so that nothing but what the test sends crosses the link.
Result<UniqueFd> make_tun(const char* address) {
  UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return Error::last_os().context("cannot open /dev/net/tun");
  struct ifreq ifr = named_ifreq();
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(fd.get(), TUNSETIFF, &ifr) != 0) return Error::last_os().context("cannot make the TUN device");

  const UniqueFd v6(::open((std::string("/proc/sys/net/ipv6/conf/") + TunLink::kDevice + "/disable_ipv6").c_str(),
                           O_WRONLY | O_CLOEXEC));
  if (v6) (void)!::write(v6.get(), "1", 1);

  const UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s) return config_error("socket");
  ifr = named_ifreq();
  set_v4(ifr.ifr_addr, address);
  TL_TRY(ifreq_call(s.get(), SIOCSIFADDR, ifr, "address"));
  ifr = named_ifreq();
  set_v4(ifr.ifr_netmask, "255.255.255.252");
  TL_TRY(ifreq_call(s.get(), SIOCSIFNETMASK, ifr, "netmask"));
  ifr = named_ifreq();
  ifr.ifr_mtu = TunLink::kMtu;
  TL_TRY(ifreq_call(s.get(), SIOCSIFMTU, ifr, "mtu"));
  ifr = named_ifreq();
  ifr.ifr_qlen = kTxQueueLen;
  TL_TRY(ifreq_call(s.get(), SIOCSIFTXQLEN, ifr, "txqueuelen"));
  ifr = named_ifreq();
  TL_TRY(ifreq_call(s.get(), SIOCGIFFLAGS, ifr, "flags"));
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
  TL_TRY(ifreq_call(s.get(), SIOCSIFFLAGS, ifr, "up"));
  return fd;
}

Result<UniqueFd> tun_in(const NetNamespace& ns, const char* address) {
  return run_in_namespace(ns, [address] { return make_tun(address); }).context("in " + ns.name());
}

}  // namespace

LinkCounts TunLink::AtomicCounts::load() const {
  LinkCounts c;
  c.forwarded = forwarded.load(std::memory_order_relaxed);
  c.bytes = bytes.load(std::memory_order_relaxed);
  c.lost = lost.load(std::memory_order_relaxed);
  c.dropped = dropped.load(std::memory_order_relaxed);
  c.overflow = overflow.load(std::memory_order_relaxed);
  c.write_failed = write_failed.load(std::memory_order_relaxed);
  c.late_max_ns = late_max_ns.load(std::memory_order_relaxed);
  return c;
}

Result<std::unique_ptr<TunLink>> TunLink::start(const TunLinkOptions& options) {
  if (::geteuid() != 0) return Error::msg("needs root to make network namespaces and TUN devices");
  TL_ASSIGN(NetNamespace a, NetNamespace::create());
  TL_ASSIGN(NetNamespace b, NetNamespace::create());
  auto link = std::make_unique<TunLink>(Key{}, std::move(a), std::move(b));
  TL_ASSIGN(link->tun_a_, tun_in(link->a_, kAddressA));
  TL_ASSIGN(link->tun_b_, tun_in(link->b_, kAddressB));
  link->stop_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!link->stop_) return Error::last_os().context("cannot make the link's stop event");

  const LinkWay* way_options[2] = {&options.a_to_b, &options.b_to_a};
  const int in_fds[2] = {link->tun_a_.get(), link->tun_b_.get()};
  const int out_fds[2] = {link->tun_b_.get(), link->tun_a_.get()};
  for (int i = 0; i < 2; ++i) {
    Way& w = link->ways_[i];
    w.options = *way_options[i];
    w.seed = options.seed * 2 + static_cast<uint64_t>(i);
    w.in_fd = in_fds[i];
    w.out_fd = out_fds[i];
    w.slots.resize(slots_for(w.options));
    w.bytes.resize(w.slots.size() * kSlotBytes);
  }
  for (int i = 0; i < 2; ++i) {
    TunLink* self = link.get();
    Result<Thread<void>> t = spawn_thread(i == 0 ? "tl-link-ab" : "tl-link-ba", [self, i] { self->run(self->ways_[i]); });
    if (!t.ok()) return std::move(t).error().context("starting the link");
    link->threads_[i].emplace(std::move(t).value());
  }
  return link;
}

TunLink::TunLink(Key, NetNamespace a, NetNamespace b) : a_(std::move(a)), b_(std::move(b)) {}

TunLink::~TunLink() {
  if (stop_) {
    const uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
  }
  for (std::optional<Thread<void>>& t : threads_) t.reset();
}

void TunLink::run(Way& way) {
  // A link is hardware to the stacks on either side: a thread that waits its turn for a
  // CPU on a busy machine would look to them like a queue building. Without the right
  // to run first, it runs as it can.
  const sched_param first{kLinkPriority};
  (void)::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &first);
  const LinkWay& o = way.options;
  const size_t capacity = way.slots.size();
  std::mt19937_64 rng(way.seed);
  std::uniform_real_distribution<double> coin(0.0, 1.0);
  const double ns_per_byte = o.rate_bps > 0 ? 8e9 / o.rate_bps : 0;
  double link_free_ns = 0;
  size_t head = 0;
  size_t held = 0;
  uint8_t spill[kSlotBytes];
  struct pollfd fds[2] = {{way.in_fd, POLLIN, 0}, {stop_.get(), POLLIN, 0}};
  for (;;) {
    const uint64_t now = clock_now_ns();
    while (held > 0 && way.slots[head].release_ns <= now) {
      const Slot& s = way.slots[head];
      if (now - s.release_ns > way.counts.late_max_ns.load(std::memory_order_relaxed)) {
        way.counts.late_max_ns.store(now - s.release_ns, std::memory_order_relaxed);
      }
      if (::write(way.out_fd, way.bytes.data() + head * kSlotBytes, s.len) == static_cast<ssize_t>(s.len)) {
        way.counts.forwarded.fetch_add(1, std::memory_order_relaxed);
        way.counts.bytes.fetch_add(s.len, std::memory_order_relaxed);
      } else {
        way.counts.write_failed.fetch_add(1, std::memory_order_relaxed);
      }
      head = (head + 1) % capacity;
      --held;
    }
    struct timespec wait {};
    struct timespec* until = nullptr;
    if (held > 0) {
      const uint64_t left = way.slots[head].release_ns - now;
      wait.tv_sec = static_cast<time_t>(left / 1'000'000'000);
      wait.tv_nsec = static_cast<long>(left % 1'000'000'000);
      until = &wait;
    }
    if (::ppoll(fds, 2, until, nullptr) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    for (int r = 0; r < kReadsPerTurn; ++r) {
      const size_t tail = (head + held) % capacity;
      uint8_t* into = held < capacity ? way.bytes.data() + tail * kSlotBytes : spill;
      const ssize_t n = ::read(way.in_fd, into, kSlotBytes);
      if (n <= 0) break;
      const uint64_t arrival = clock_now_ns();
      if (o.loss > 0 && coin(rng) < o.loss) {
        way.counts.lost.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      uint64_t release = arrival + o.delay_ns;
      if (ns_per_byte > 0) {
        const double start = std::max(static_cast<double>(arrival), link_free_ns);
        const double waiting_bytes = (start - static_cast<double>(arrival)) / ns_per_byte;
        if (waiting_bytes > 0 && waiting_bytes + static_cast<double>(n) > static_cast<double>(o.queue_bytes)) {
          way.counts.dropped.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        link_free_ns = start + static_cast<double>(n) * ns_per_byte;
        release = static_cast<uint64_t>(link_free_ns) + o.delay_ns;
      }
      if (held == capacity) {
        way.counts.overflow.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      way.slots[tail] = Slot{release, static_cast<uint32_t>(n)};
      ++held;
    }
  }
}

}  // namespace tarlume::test
