#pragma once

// A user-space IPv4 endpoint for one client's packets: it acts as every
// destination host the filters let through, terminating the client's TCP
// connections and receiving its UDP datagrams, so that the exit relay can
// carry them over ordinary host sockets. One stack per client; stacks share
// no state but the memory budget they may be given.
//
// The stack is split into an input half and an output half that two tasks use
// at the same time; they share one lock on the stack, each taking it only for
// one operation. The stack is gone when its input half is destroyed: the
// output then ends once drained, the listener and the UDP endpoint yield
// nothing more, and streams still open fail.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "api/build_values.h"
#include "async/asio.h"
#include "base/result.h"
#include "net/ip_address.h"
#include "netstack/memory_budget.h"
#include "netstack/records.h"
#include "netstack/settings.h"

namespace zandro::netstack {

struct SharedStack;

class StackInput {
 public:
  StackInput(StackInput&&) noexcept = default;
  StackInput& operator=(StackInput&&) noexcept = default;
  ~StackInput();

  // Waits until the stack can take another packet: until its queue toward
  // the client has room for the answers.
  Task<Result<void>> ready();
  // Puts one whole IPv4 packet in. A packet that is malformed, carries neither
  // TCP nor UDP, fails its checksums or is refused by a filter is dropped
  // without an error.
  Result<void> put(std::span<const uint8_t> packet);
  // Puts a burst of packets in, in order, waiting for room as ready() does:
  // one lock and one wake for as many as fit at a time. `packets` must
  // outlive the wait.
  Task<Result<void>> put_all(std::span<const std::span<const uint8_t>> packets);

 private:
  friend Result<struct Stack> build(Settings settings);
  explicit StackInput(std::shared_ptr<SharedStack> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<SharedStack> shared_;
};

class StackOutput {
 public:
  // Waits for the next whole IPv4 packet toward the client, then takes it and
  // those queued behind it, up to `max` in all (at least one), in order,
  // replacing what `out` held: one lock and one wake for the lot. False once
  // the stack is gone and every packet has been taken. `out` must outlive the
  // wait. TCP segments fit the MTU; a UDP datagram sent larger than it comes
  // out whole, for the caller to fragment.
  Task<bool> next_batch(std::vector<std::vector<uint8_t>>& out, size_t max);

 private:
  friend Result<struct Stack> build(Settings settings);
  explicit StackOutput(std::shared_ptr<SharedStack> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<SharedStack> shared_;
};

// One terminated TCP connection as a byte stream with back-pressure both ways.
// Destroying a stream that was neither shut down nor aborted closes it: the
// data already written is still delivered, then FIN.
class TcpStream {
 public:
  TcpStream(TcpStream&&) noexcept = default;
  TcpStream& operator=(TcpStream&&) noexcept;
  ~TcpStream();

  // Up to buffer.size() bytes, waiting until some arrive; 0 once the client
  // has sent FIN and everything before it was read. An error when the
  // connection was reset or timed out, or the stack is gone.
  Task<Result<size_t>> read(std::span<uint8_t> buffer);
  // Whether read() would return at once; and waiting until it would, so that
  // a reader can hold its buffer only while there is something to read.
  bool readable() const;
  Task<void> wait_readable();
  // Queues all of `data`, waiting for room in the send buffer as the client
  // acknowledges. An error when the connection was reset, timed out or shut
  // down for writing, or the stack is gone.
  Task<Result<void>> write_all(std::span<const uint8_t> data);
  // FIN after the data already written; reading goes on.
  void shutdown_write();
  // RST at once; buffered data is dropped.
  void abort();

 private:
  friend struct SharedStack;
  TcpStream(std::shared_ptr<SharedStack> shared, uint32_t id) : shared_(std::move(shared)), id_(id) {}
  std::shared_ptr<SharedStack> shared_;
  uint32_t id_ = 0;
};

struct TcpConnection {
  TcpStream stream;
  SocketAddress source;       // the client
  SocketAddress destination;  // the address the client connected to
};

class TcpListener {
 public:
  // The next connection the client opened (handshake complete); nothing once
  // the stack is gone.
  Task<std::optional<TcpConnection>> accept();

 private:
  friend Result<struct Stack> build(Settings settings);
  explicit TcpListener(std::shared_ptr<SharedStack> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<SharedStack> shared_;
};

class UdpEndpoint {
 public:
  // The next datagram; nothing once the stack is gone.
  Task<std::optional<UdpDatagram>> receive();
  // Sends a datagram toward the client as if from `source`; dropped when the
  // queue toward the client is full. The exit relay sends its replies its own
  // way (proxy/udp_relay.cpp says why).
  Result<void> send(std::span<const uint8_t> payload, SocketAddress source, SocketAddress destination);

 private:
  friend Result<struct Stack> build(Settings settings);
  explicit UdpEndpoint(std::shared_ptr<SharedStack> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<SharedStack> shared_;
};

// Drives the TCP timers (retransmission, persist, delayed acknowledgement,
// TIME-WAIT); must run for TCP to work. Ends with success once the stack is
// gone.
class Runner {
 public:
  Task<Result<void>> run();

 private:
  friend Result<struct Stack> build(Settings settings);
  explicit Runner(std::shared_ptr<SharedStack> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<SharedStack> shared_;
};

struct Stack {
  StackInput input;
  StackOutput output;
  Runner runner;
  TcpListener tcp;
  UdpEndpoint udp;
};

Result<Stack> build(Settings settings);

}  // namespace zandro::netstack
