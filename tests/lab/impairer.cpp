// The lab's impaired link, for kernels without netem: every packet the kernel
// routes into TUN interface NAME comes back out of it the way netem would pass
// it - lost, duplicated, delayed, or sent at once ahead of the delayed ones
// (reordered). Policy routes send both directions of a path through it.
//
//   impairer NAME DELAY_MS LOSS DUPLICATE REORDER      (the last three as fractions)
//
// Prints "ready" once the interface exists; runs until SIGTERM or SIGINT, then
// prints its counts: "packets N lost N duplicated N reordered N dropped N".
// Packets are wire packets. `lost` are the losses asked for; `dropped` are
// packets lost of the link's own accord, which a link that is never the
// bottleneck must not have: those the kernel dropped because the interface's
// queue was full while the link was behind, and those it could not write back.
//
// A flow's packets all take one queue of the interface, and so one thread:
// what a thread carries is what one flow gets (see impaired_link.h). Several
// queues spread several flows over cores. Each write hands the packet to the
// interface's NAPI, whose own kernel thread (threaded NAPI) then routes and
// delivers it, so that the link's thread only copies packets in and out.

#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_link.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "impaired_link.h"

namespace {

using zandro::Fd;

// Not in older kernel headers.
constexpr unsigned tun_uso4 = 0x20;
constexpr unsigned tun_uso6 = 0x40;
// Deep enough that a thread preempted for some milliseconds on a busy machine
// still finds every packet waiting.
constexpr int queue_length = 10000;
constexpr unsigned max_queues = 4;
constexpr int realtime_priority = 10;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "impairer: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

ifreq request_for(const std::string& name) {
  ifreq request{};
  std::memcpy(request.ifr_name, name.data(), name.size());
  return request;
}

Fd open_queue(const std::string& name, bool multi_queue) {
  Fd fd(open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) fail("open /dev/net/tun");
  ifreq request = request_for(name);
  request.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR | IFF_NAPI | (multi_queue ? IFF_MULTI_QUEUE : 0);
  if (ioctl(fd.get(), TUNSETIFF, &request) < 0) fail("TUNSETIFF " + name);
  // TCP super-packets (TSO) and, where the kernel has it, UDP ones (USO).
  unsigned offloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
  if (ioctl(fd.get(), TUNSETOFFLOAD, offloads | tun_uso4 | tun_uso6) < 0 &&
      ioctl(fd.get(), TUNSETOFFLOAD, offloads) < 0)
    fail("TUNSETOFFLOAD " + name);
  return fd;
}

void set_queue_length(const std::string& name) {
  Fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq request = request_for(name);
  request.ifr_qlen = queue_length;
  if (ioctl(s.get(), SIOCSIFTXQLEN, &request) < 0) fail("SIOCSIFTXQLEN " + name);
}

// Moves delivery off the link's threads; without it (an older kernel, /sys
// not of this namespace) the writes deliver, only slower.
void thread_napi(const std::string& name) {
  std::ofstream threaded("/sys/class/net/" + name + "/threaded");
  threaded << "1\n";
  threaded.flush();
  if (!threaded) std::fprintf(stderr, "impairer: no threaded NAPI for %s; the link's threads deliver\n", name.c_str());
}

// Packets the kernel dropped on their way out of the interface to the link.
uint64_t tx_dropped(const std::string& name) {
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) < 0) fail("getifaddrs");
  uint64_t dropped = 0;
  for (ifaddrs* a = all; a; a = a->ifa_next) {
    if (a->ifa_addr && a->ifa_addr->sa_family == AF_PACKET && a->ifa_data && name == a->ifa_name)
      dropped = static_cast<const rtnl_link_stats*>(a->ifa_data)->tx_dropped;
  }
  freeifaddrs(all);
  return dropped;
}

// The link stands for a wire, whose delay does not depend on what else the
// machine runs: on a busy machine an ordinary thread wakes milliseconds late,
// enough jitter for CUBIC's HyStart to leave slow start early. Its threads
// sleep between packets, so a real-time priority takes no more CPU than they
// use; without the privilege the link still runs, its delays less exact.
void run_on_time() {
  sched_param param{};
  param.sched_priority = realtime_priority;
  if (int error = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param))
    std::fprintf(stderr, "impairer: no real-time priority (%s); departures may be late\n", std::strerror(error));
}

bool parse_number(const char* text, double low, double high, double& value) {
  char* end = nullptr;
  value = std::strtod(text, &end);
  return *text && !*end && value >= low && value <= high;
}

}  // namespace

int main(int argc, char** argv) {
  lab::Impairment impairment;
  double delay_ms = 0;
  if (argc != 6 || !*argv[1] || std::strlen(argv[1]) >= IFNAMSIZ || !parse_number(argv[2], 0, 60'000, delay_ms) ||
      !parse_number(argv[3], 0, 1, impairment.loss) || !parse_number(argv[4], 0, 1, impairment.duplicate) ||
      !parse_number(argv[5], 0, 1, impairment.reorder)) {
    std::fprintf(stderr, "usage: impairer NAME DELAY_MS LOSS DUPLICATE REORDER (fractions from 0 to 1)\n");
    return 2;
  }
  impairment.delay_ns = static_cast<int64_t>(delay_ms * 1e6);
  std::string name = argv[1];

  // Only this thread takes the ending signals; the links wait on `stop`.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  Fd stop(eventfd(0, EFD_CLOEXEC));
  if (stop.get() < 0) fail("eventfd");

  unsigned queues = std::clamp(std::thread::hardware_concurrency() / 2, 1u, max_queues);
  std::vector<std::unique_ptr<lab::ImpairedLink>> links;
  links.reserve(queues);
  for (unsigned i = 0; i < queues; ++i)
    links.push_back(std::make_unique<lab::ImpairedLink>(open_queue(name, queues > 1), impairment, stop.get()));
  set_queue_length(name);
  thread_napi(name);
  std::vector<std::thread> threads;
  threads.reserve(links.size());
  for (auto& link : links) {
    threads.emplace_back([&link] {
      run_on_time();
      try {
        link->run();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "impairer: %s\n", e.what());
        std::exit(1);
      }
    });
  }
  std::printf("ready\n");
  std::fflush(stdout);

  int signal = 0;
  sigwait(&ending, &signal);
  uint64_t one = 1;
  if (write(stop.get(), &one, sizeof one) < 0) fail("eventfd write");
  for (auto& thread : threads) thread.join();
  lab::LinkCounts total;
  for (auto& link : links) total += link->counts();
  uint64_t overflowed = tx_dropped(name);
  if (overflowed || total.unwritten)
    std::fprintf(stderr, "impairer: %" PRIu64 " packets dropped at the full queue, %" PRIu64 " not written back\n",
                 overflowed, total.unwritten);
  std::printf("packets %" PRIu64 " lost %" PRIu64 " duplicated %" PRIu64 " reordered %" PRIu64 " dropped %" PRIu64 "\n",
              total.packets, total.lost, total.duplicated, total.reordered, overflowed + total.unwritten);
  std::fflush(stdout);
  return 0;
}
