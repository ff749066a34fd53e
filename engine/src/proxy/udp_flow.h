#pragma once

// One UDP flow of a client: its key, the replies it hands back to the loop,
// and the task that carries it over a connected host socket. The loop owns
// the flow table; a flow talks to it only through two bounded queues.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "async/asio.h"
#include "async/notify.h"
#include "async/queue.h"
#include "audit/session.h"
#include "base/result.h"
#include "netstack/records.h"
#include "proxy/flow_limits.h"

namespace zandro::proxy {

// A flow is the client's address pair, exactly as the stack reports it.
struct UdpFlowKey {
  netstack::SocketAddress source;       // the client
  netstack::SocketAddress destination;  // the public address it sent to

  bool operator==(const UdpFlowKey&) const = default;
};

// Keyed with secret random keys, so that a client cannot choose address
// pairs that all land in one bucket.
struct UdpFlowKeyHash {
  uint64_t k0 = 0;
  uint64_t k1 = 0;

  static UdpFlowKeyHash random();
  size_t operator()(const UdpFlowKey& key) const;
};

// One datagram the destination sent back.
struct UdpReply {
  std::vector<uint8_t> payload;
  netstack::SocketAddress remote;  // the flow's destination
  netstack::SocketAddress client;  // the flow's source
};

class ReplyReceiver;

// The flows' side of the reply queue. A flow waits for room, so that no
// reply is dropped on its way to the loop; the loop never waits for a flow.
class ReplySender {
 public:
  // An error once the loop has stopped taking replies.
  Task<Result<void>> send(UdpReply reply);

 private:
  friend std::pair<ReplySender, ReplyReceiver> make_reply_queue(size_t capacity);
  ReplySender(async::QueueSender<std::shared_ptr<UdpReply>> queue, async::Notify room)
      : queue_(std::move(queue)), room_(std::move(room)) {}

  async::QueueSender<std::shared_ptr<UdpReply>> queue_;
  async::Notify room_;
};

class ReplyReceiver {
 public:
  // The next reply; nothing once every sender is gone.
  Task<std::optional<UdpReply>> receive();

 private:
  friend std::pair<ReplySender, ReplyReceiver> make_reply_queue(size_t capacity);
  ReplyReceiver(async::QueueReceiver<std::shared_ptr<UdpReply>> queue, async::Notify room)
      : queue_(std::move(queue)), room_(std::move(room)) {}

  async::QueueReceiver<std::shared_ptr<UdpReply>> queue_;
  async::Notify room_;  // rung for every reply taken
};

std::pair<ReplySender, ReplyReceiver> make_reply_queue(size_t capacity);

// Carries one admitted flow until it has been idle for `idle_timeout`, its
// datagram queue closes or its socket fails, records its end ("idle_or_closed"
// or "error") and returns its key, whatever happened. An abort leaves the
// flow unfinished, which records it as interrupted.
Task<UdpFlowKey> relay_udp(audit::AuditFlow flow, UdpFlowKey key, PermitPair permits,
                           async::QueueReceiver<std::vector<uint8_t>> datagrams, ReplySender replies,
                           std::chrono::steady_clock::duration idle_timeout);

}  // namespace zandro::proxy
