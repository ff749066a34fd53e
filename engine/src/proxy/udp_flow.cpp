/*
 * Carries one UDP flow between the loop's datagram queue and a connected host socket, and provides
 * the flow key's hash and the reply queue. `relay_udp` owns the audit flow and lends it to
 * `carry`, which opens the socket, records the connection and then moves datagrams both ways.
 * Replies go through `ReplySender` into one bounded queue shared by the flows, and a full queue
 * makes the flow wait until `ReplyReceiver` takes an item. When `carry` returns, `relay_udp`
 * records the end and hands back the key, by which the loop finds the table entry to erase.
 */
#include "proxy/udp_flow.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "async/first_of.h"
#include "async/timeout.h"
#include "base/random.h"
#include "base/siphash.h"
#include "diagnostics/log.h"
#include "packet/bytes.h"
#include "proxy/flow_address.h"
#include "proxy/log_target.h"

namespace zandro::proxy {

namespace {

using udp = asio::ip::udp;

constexpr auto use_tuple = asio::as_tuple(use_task);
// The UDP length field has 16 bits, so no datagram can be cut short by a buffer of this size.
constexpr size_t largest_datagram = 65535;

Task<Result<size_t>> send_on(udp::socket& socket, std::span<const uint8_t> payload) {
  auto [ec, n] = co_await socket.async_send(asio::buffer(payload.data(), payload.size()), use_tuple);
  if (ec) co_return to_error(ec);
  co_return n;
}

Task<Result<size_t>> receive_on(udp::socket& socket, std::span<uint8_t> buffer) {
  auto [ec, n] = co_await socket.async_receive(asio::buffer(buffer.data(), buffer.size()), use_tuple);
  if (ec) co_return to_error(ec);
  co_return n;
}

// A connected socket: the host then hands it only datagrams from the
// destination's address and port, so replies need no sorting.
Result<void> open_connected(udp::socket& socket, netstack::SocketAddress destination) {
  error_code ec;
  socket.open(udp::v4(), ec);
  // Port 0 lets the host choose a free port. The local address is settled by the connect, which is
  // why the caller reads the local endpoint only afterwards.
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (!ec) socket.connect(host_endpoint<udp>(destination), ec);
  if (ec) return to_error(ec);
  return success();
}

// Everything of a flow that can fail and still leaves its end to be
// recorded. The socket and both queue ends go with this frame, before the
// end is recorded.
Task<Result<void>> carry(audit::AuditFlow& flow, UdpFlowKey key, async::QueueReceiver<std::vector<uint8_t>> datagrams,
                         ReplySender replies, std::chrono::steady_clock::duration idle_timeout) {
  udp::socket socket(co_await asio::this_coro::executor);
  CO_TRY(open_connected(socket, key.destination));
  error_code ec;
  udp::endpoint local = socket.local_endpoint(ec);
  if (ec) co_return to_error(ec);
  flow.set_egress_local(audit_address(local));
  // No datagram moves until this record succeeds; those arriving meanwhile wait in `datagrams`,
  // and a failed write ends the flow.
  auto recording = flow.async_record("flow_connected", "connected");
  Result<void> recorded = co_await std::move(recording);
  if (!recorded) co_return recorded;

  audit::FlowCounters& counters = *flow.counters();
  std::vector<uint8_t> buffer(largest_datagram);
  while (true) {
    auto next_payload = datagrams.receive();
    auto next_reply = async::abortable(receive_on(socket, buffer));
    // The timer is made anew on each pass, so a datagram in either direction restarts the idle
    // limit.
    auto idle = async::sleep_for(idle_timeout);
    auto waiting = async::first_of(std::move(next_payload), std::move(next_reply), std::move(idle));
    auto [payload, received, idled] = co_await std::move(waiting);
    if (received) {
      // On a connected socket this can also be an ICMP refusal from the destination, reported as a
      // receive error; it ends the flow as "error".
      if (!*received) co_return std::move(*received).error();
      size_t n = **received;
      counters.bytes_received.fetch_add(n, std::memory_order_relaxed);
      // The bytes are copied out because the next pass receives into the same buffer.
      UdpReply reply{std::vector<uint8_t>(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(n)), key.destination,
                     key.source};
      // While this waits for room the flow reads neither its socket nor `datagrams`.
      auto replying = replies.send(std::move(reply));
      Result<void> replied = co_await std::move(replying);
      if (!replied) co_return replied;
    }
    if (payload) {
      // The loop has let go of the flow.
      if (!*payload) co_return success();
      auto sending = async::abortable(send_on(socket, **payload));
      Result<size_t> sent = co_await std::move(sending);
      if (!sent) co_return std::move(sent).error();
      counters.bytes_sent.fetch_add(*sent, std::memory_order_relaxed);
    }
    // A datagram that moved as the timer ran out keeps the flow open.
    if (idled && !payload && !received) co_return success();
  }
}

}  // namespace

UdpFlowKeyHash UdpFlowKeyHash::random() {
  return {secure_random_u64(), secure_random_u64()};
}

size_t UdpFlowKeyHash::operator()(const UdpFlowKey& key) const {
  // The fields are packed without gaps at offsets 0, 4, 6 and 10 (4 + 2 + 4 + 2 = 12 bytes), so
  // equal keys give equal bytes whatever padding the struct has.
  uint8_t bytes[12];
  packet::store32(bytes, key.source.address);
  packet::store16(bytes + 4, key.source.port);
  packet::store32(bytes + 6, key.destination.address);
  packet::store16(bytes + 10, key.destination.port);
  return siphash(1, 3, k0, k1, std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::pair<ReplySender, ReplyReceiver> make_reply_queue(size_t capacity) {
  auto [sender, receiver] = async::make_queue<std::shared_ptr<UdpReply>>(capacity);
  async::Notify room;
  return {ReplySender(std::move(sender), room), ReplyReceiver(std::move(receiver), room)};
}

Task<Result<void>> ReplySender::send(UdpReply reply) {
  // Shared, so that an attempt that finds the queue full does not use it up.
  auto item = std::make_shared<UdpReply>(std::move(reply));
  while (true) {
    // Read before the attempt: if a reply is taken between a full result and the wait, the
    // generation has already moved past `seen` and the wakeup is not missed.
    uint64_t seen = room_.generation();
    switch (queue_.try_send(item)) {
      case async::SendResult::sent: co_return success();
      case async::SendResult::closed: co_return Error("The UDP reply queue is closed");
      case async::SendResult::full: break;
    }
    co_await room_.wait(seen);
  }
}

Task<std::optional<UdpReply>> ReplyReceiver::receive() {
  std::optional<std::shared_ptr<UdpReply>> item = co_await queue_.receive();
  if (!item) co_return std::nullopt;
  // One freed place wakes all waiting flows. With three waiting, one may fill it; the others find
  // the queue full and wait again with a newer generation.
  room_.notify_all();
  co_return std::move(**item);
}

Task<UdpFlowKey> relay_udp(audit::AuditFlow flow, UdpFlowKey key, [[maybe_unused]] PermitPair permits,
                           async::QueueReceiver<std::vector<uint8_t>> datagrams, ReplySender replies,
                           std::chrono::steady_clock::duration idle_timeout) {
  auto carrying = carry(flow, key, std::move(datagrams), std::move(replies), idle_timeout);
  Result<void> carried = co_await std::move(carrying);
  // `flow` stayed in this frame while `carry` used it by reference, so its end can be recorded on
  // success and failure alike.
  auto finishing = flow.async_finish(carried ? "idle_or_closed" : "error");
  Result<void> finished = co_await std::move(finishing);
  if (!finished) {
    LOG_ERROR(log_target, "Could not persist UDP session end", log::display("error", finished.error().message()));
  }
  if (!carried) LOG_DEBUG(log_target, "UDP flow ended: " + carried.error().message());
  // The permits go back with the frame, after the end is recorded.
  co_return key;
}

}  // namespace zandro::proxy
