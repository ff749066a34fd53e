#pragma once

// The client's layer-3 TUN interface: one IPv4 packet per read and write,
// driven by the runtime's workers without blocking them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "async/asio.h"
#include "base/fd.h"
#include "base/result.h"

namespace zandro::tunnel {

// The peer address of every tunnel interface; never a client's own address.
inline constexpr uint32_t tun_peer_address = 0x0a9b0001;  // 10.155.0.1

class TunDevice {
 public:
  // Takes an open descriptor that reads and writes whole packets: the TUN
  // device, or in tests a datagram socket standing in for it. Must be called
  // on a runtime thread.
  static Result<TunDevice> adopt(Fd fd);

  TunDevice(TunDevice&&) noexcept;
  TunDevice& operator=(TunDevice&&) noexcept;
  ~TunDevice();

  // One packet into `buffer`; its length.
  Task<Result<size_t>> read(std::span<uint8_t> buffer);
  // As read(), without waiting: nothing when no packet is queued.
  std::optional<Result<size_t>> try_read(std::span<uint8_t> buffer);
  // One packet; the length the system wrote.
  Task<Result<size_t>> write(std::span<const uint8_t> packet);

  // Asked of the kernel each time; the operating system's error when it fails.
  Result<std::string> name() const;
  Result<uint32_t> index() const;

 private:
  struct Io;
  explicit TunDevice(std::unique_ptr<Io> io);
  std::unique_ptr<Io> io_;
};

struct CreatedTun {
  TunDevice device;
  uint32_t address;  // host order, in 10.155.0.0/16
};

// 10.155.X.Y with X drawn from 1 to 254 and Y from 2 to 254.
uint32_t draw_tunnel_address();

// Creates "zandro%d" with the drawn address/32, peer 10.155.0.1 and `mtu`, up.
// "Cannot create TUN interface; the engine needs administrator /
// CAP_NET_ADMIN privileges" over the system's error when any step fails; a
// half-made interface is closed, which removes it.
Result<CreatedTun> create_tun(uint16_t mtu);

}  // namespace zandro::tunnel
