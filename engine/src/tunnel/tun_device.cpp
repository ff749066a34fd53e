#include "tunnel/tun_device.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <cstring>
#include <vector>

#include "async/runtime.h"
#include "base/random.h"

namespace zandro::tunnel {

namespace {

constexpr const char* tun_clone_device = "/dev/net/tun";
constexpr const char* name_template = "zandro%d";
constexpr const char* create_failed =
    "Cannot create TUN interface; the engine needs administrator / CAP_NET_ADMIN privileges";

using Descriptor = asio::posix::stream_descriptor;

// A wait cut short by cancellation stays an exception, so that whoever
// cancelled it (a wait for the first of several events) sees it as abandoned
// rather than as a failure of the device.
Task<Result<void>> wait(Descriptor& descriptor, Descriptor::wait_type type) {
  auto waiting = descriptor.async_wait(type, asio::as_tuple(use_task));
  auto [ec] = co_await std::move(waiting);
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return to_error(ec);
  co_return success();
}

sockaddr inet_address(uint32_t host_order) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(host_order);
  sockaddr out;
  static_assert(sizeof in <= sizeof out);
  std::memcpy(&out, &in, sizeof in);
  return out;
}

// The request for `name`, with no other field set.
ifreq interface_request(const char* name) {
  ifreq request{};
  std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  return request;
}

// Before the interface comes up, so that it never gets a link-local address
// and the kernel sends no IPv6 into a tunnel that carries only IPv4. Asked of
// routing netlink rather than written to /proc/sys, which a service manager
// may mount read-only. A kernel without IPv6 has nothing to turn off.
Result<void> keep_ipv6_off(int index) {
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* header = mnl_nlmsg_put_header(buffer.data());
  header->nlmsg_type = RTM_NEWLINK;
  header->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  auto* link = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(header, sizeof(ifinfomsg)));
  link->ifi_family = AF_UNSPEC;
  link->ifi_index = index;
  nlattr* spec = mnl_attr_nest_start(header, IFLA_AF_SPEC);
  nlattr* inet6 = mnl_attr_nest_start(header, AF_INET6);
  mnl_attr_put_u8(header, IFLA_INET6_ADDR_GEN_MODE, IN6_ADDR_GEN_MODE_NONE);
  mnl_attr_nest_end(header, inet6);
  mnl_attr_nest_end(header, spec);

  std::unique_ptr<mnl_socket, decltype(&mnl_socket_close)> socket(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC),
                                                                  &mnl_socket_close);
  if (!socket || mnl_socket_bind(socket.get(), 0, MNL_SOCKET_AUTOPID) < 0) return Error::system(errno);
  if (mnl_socket_sendto(socket.get(), header, header->nlmsg_len) < 0) return Error::system(errno);
  ssize_t n = mnl_socket_recvfrom(socket.get(), buffer.data(), buffer.size());
  if (n < 0) return Error::system(errno);
  int status = mnl_cb_run(buffer.data(), static_cast<size_t>(n), 0, 0, nullptr, nullptr);
  if (status < 0 && errno != EAFNOSUPPORT && errno != EOPNOTSUPP) return Error::system(errno);
  return success();
}

Result<void> configure(int tun, uint32_t address, uint16_t mtu) {
  ifreq request = interface_request(name_template);
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(tun, TUNSETIFF, &request) < 0) return Error::system(errno);
  // The kernel filled in the name it chose.
  const std::string name(request.ifr_name, ::strnlen(request.ifr_name, IFNAMSIZ));
  if (::ioctl(tun, TUNSETOFFLOAD, 0) < 0) return Error::system(errno);

  Fd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (control.get() < 0) return Error::system(errno);
  auto set = [&](unsigned long command, auto fill) -> Result<void> {
    ifreq change = interface_request(name.c_str());
    fill(change);
    if (::ioctl(control.get(), command, &change) < 0) return Error::system(errno);
    return success();
  };
  TRY(set(SIOCSIFMTU, [&](ifreq& r) { r.ifr_mtu = mtu; }));
  // On a point-to-point interface the kernel gives the address prefix 32;
  // the destination then becomes the peer.
  TRY(set(SIOCSIFADDR, [&](ifreq& r) { r.ifr_addr = inet_address(address); }));
  TRY(set(SIOCSIFDSTADDR, [&](ifreq& r) { r.ifr_dstaddr = inet_address(tun_peer_address); }));

  ifreq index = interface_request(name.c_str());
  if (::ioctl(control.get(), SIOCGIFINDEX, &index) < 0) return Error::system(errno);
  TRY(keep_ipv6_off(index.ifr_ifindex));

  ifreq flags = interface_request(name.c_str());
  if (::ioctl(control.get(), SIOCGIFFLAGS, &flags) < 0) return Error::system(errno);
  TRY(set(SIOCSIFFLAGS, [&](ifreq& r) { r.ifr_flags = static_cast<short>(flags.ifr_flags | IFF_UP | IFF_RUNNING); }));
  return success();
}

}  // namespace

struct TunDevice::Io {
  explicit Io(Descriptor d) : descriptor(std::move(d)) {}
  Descriptor descriptor;
};

TunDevice::TunDevice(std::unique_ptr<Io> io) : io_(std::move(io)) {}
TunDevice::TunDevice(TunDevice&&) noexcept = default;
TunDevice& TunDevice::operator=(TunDevice&&) noexcept = default;
TunDevice::~TunDevice() = default;

Result<TunDevice> TunDevice::adopt(Fd fd) {
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) return Error::system(errno);
  Descriptor descriptor(async::Runtime::current().worker_executor());
  error_code ec;
  descriptor.assign(fd.get(), ec);
  if (ec) return to_error(ec);
  fd.release();
  return TunDevice(std::make_unique<Io>(std::move(descriptor)));
}

// Read and write go to the kernel first and wait only when it has nothing or
// no room: one system call per packet while traffic flows. A zero-length
// packet is a packet, not an end of stream, which is why the descriptor's own
// stream reads are not used.
Task<Result<size_t>> TunDevice::read(std::span<uint8_t> buffer) {
  while (true) {
    if (std::optional<Result<size_t>> read = try_read(buffer)) co_return std::move(*read);
    auto waiting = wait(io_->descriptor, Descriptor::wait_read);
    Result<void> ready = co_await std::move(waiting);
    if (!ready) co_return std::move(ready).error();
  }
}

std::optional<Result<size_t>> TunDevice::try_read(std::span<uint8_t> buffer) {
  while (true) {
    ssize_t n = ::read(io_->descriptor.native_handle(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return Error::system(errno);
  }
}

Task<Result<size_t>> TunDevice::write(std::span<const uint8_t> packet) {
  while (true) {
    ssize_t n = ::write(io_->descriptor.native_handle(), packet.data(), packet.size());
    if (n >= 0) co_return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return Error::system(errno);
    auto waiting = wait(io_->descriptor, Descriptor::wait_write);
    Result<void> ready = co_await std::move(waiting);
    if (!ready) co_return std::move(ready).error();
  }
}

Result<std::string> TunDevice::name() const {
  ifreq request{};
  if (::ioctl(io_->descriptor.native_handle(), TUNGETIFF, &request) < 0) return Error::system(errno);
  return std::string(request.ifr_name, ::strnlen(request.ifr_name, IFNAMSIZ));
}

Result<uint32_t> TunDevice::index() const {
  std::string interface = TRY(name());
  Fd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (control.get() < 0) return Error::system(errno);
  ifreq request = interface_request(interface.c_str());
  if (::ioctl(control.get(), SIOCGIFINDEX, &request) < 0) return Error::system(errno);
  return static_cast<uint32_t>(request.ifr_ifindex);
}

uint32_t draw_tunnel_address() {
  // From the secure generator, as the address is not for outsiders to
  // predict; a remainder of 64 random bits is as good as uniform here.
  auto x = static_cast<uint32_t>(secure_random_u64() % 254 + 1);
  auto y = static_cast<uint32_t>(secure_random_u64() % 253 + 2);
  return 0x0a9b0000 | x << 8 | y;
}

Result<CreatedTun> create_tun(uint16_t mtu) {
  uint32_t address = draw_tunnel_address();
  // Closing the descriptor on any failure below removes the interface: it is
  // never made persistent.
  Fd tun(::open(tun_clone_device, O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (tun.get() < 0) return Error(create_failed, Error::system(errno));
  if (auto configured = configure(tun.get(), address, mtu); !configured) {
    return Error(create_failed, std::move(configured).error());
  }
  auto device = TunDevice::adopt(std::move(tun));
  if (!device) return Error(create_failed, std::move(device).error());
  return CreatedTun{std::move(device).value(), address};
}

}  // namespace zandro::tunnel
