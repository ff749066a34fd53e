#include "proxy/udp_relay.h"

#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "async/first_of.h"
#include "async/runtime.h"
#include "async/task.h"
#include "proxy/flow_address.h"
#include "proxy/send_to_peer.h"
#include "proxy/udp_flow.h"

namespace zandro::proxy {

namespace {

// The keys of flows whose tasks have ended, in the order they ended. A task
// set reports only that a task ended, so each flow leaves its key here
// first: every end the set reports is matched by a key already waiting.
struct EndedFlows {
  std::mutex mutex;
  std::deque<UdpFlowKey> keys;

  void push(const UdpFlowKey& key) {
    std::lock_guard lock(mutex);
    keys.push_back(key);
  }
  UdpFlowKey pop() {
    std::lock_guard lock(mutex);
    UdpFlowKey key = keys.front();
    keys.pop_front();
    return key;
  }
};

Task<Result<void>> report_end(Task<UdpFlowKey> flow, std::shared_ptr<EndedFlows> ended) {
  UdpFlowKey key = co_await std::move(flow);
  ended->push(key);
  co_return success();
}

// The loop's own state; nothing in it is shared with the flows but the
// queues.
class UdpLoop {
 public:
  UdpLoop(UdpLoopParams& params, std::pair<ReplySender, ReplyReceiver> replies)
      : params_(params),
        replies_(std::move(replies.first)),
        reply_queue_(std::move(replies.second)),
        table_(0, UdpFlowKeyHash::random()),
        flows_(async::Runtime::current().worker_executor()) {}

  // The passes, until one of them decides the loop's result.
  Task<Result<void>> serve() {
    while (true) {
      auto stopping = params_.cancel.cancelled();
      auto receiving = params_.endpoint.receive();
      auto replying = reply_queue_.receive();
      auto ending = flow_ended();
      auto waiting = async::first_of(std::move(stopping), std::move(receiving), std::move(replying), std::move(ending));
      auto [stopped, datagram, reply, ended] = co_await std::move(waiting);
      // Whatever several events brought at once is handled, none dropped;
      // a flow's end goes first, so that a datagram for its key starts a new
      // flow at once.
      if (ended) CO_TRY(remove(std::move(*ended)));
      if (datagram) {
        if (!*datagram) co_return success();
        auto taking = take(std::move(**datagram));
        Result<void> taken = co_await std::move(taking);
        if (!taken) co_return taken;
      }
      // The loop holds a sender itself, so the reply queue never ends here.
      if (reply && *reply) {
        auto sending = send_reply(std::move(**reply));
        Result<void> sent = co_await std::move(sending);
        if (!sent) co_return sent;
      }
      if (stopped) co_return success();
    }
  }

  // Aborted flows leave their ends unrecorded, which records them as
  // interrupted, and give their permits back; the loop returns once those
  // ends are written.
  Task<void> stop() {
    flows_.abort_all();
    while (true) {
      auto joining = flows_.join_next();
      std::optional<Result<void>> joined = co_await std::move(joining);
      if (!joined) break;
    }
    auto recording = params_.session->records_written();
    co_await std::move(recording);
  }

 private:
  Task<std::optional<Result<void>>> flow_ended() {
    if (flows_.empty()) {
      async::CancellationToken never;
      co_await never.cancelled();
    }
    auto joining = flows_.join_next();
    co_return co_await std::move(joining);
  }

  // A flow that ended leaves the table; a flow that failed ends the loop.
  Result<void> remove(std::optional<Result<void>> ended) {
    if (!ended) return success();
    if (!*ended) return std::move(*ended).error();
    table_.erase(ended_->pop());
    return success();
  }

  // Only a journal failure is returned; it ends the loop.
  Task<Result<void>> take(netstack::UdpDatagram datagram) {
    UdpFlowKey key{datagram.source, datagram.destination};
    auto entry = table_.find(key);
    if (entry == table_.end()) {
      auto starting =
          params_.session->async_start_flow("UDP", audit_address(datagram.source), audit_address(datagram.destination));
      Result<audit::AuditFlow> started = co_await std::move(starting);
      if (!started) co_return std::move(started).error();
      audit::AuditFlow flow = std::move(*started);
      // Entries of flows that ended but are not removed yet count too.
      std::optional<PermitPair> permits =
          table_.size() < udp_flow_table_size ? params_.limit.try_acquire() : std::optional<PermitPair>();
      if (!permits) {
        auto refusing = flow.async_finish("limit_rejected");
        co_return co_await std::move(refusing);
      }
      auto [sender, receiver] = async::make_queue<std::vector<uint8_t>>(udp_flow_queue);
      entry = table_.emplace(key, std::move(sender)).first;
      flows_.spawn(report_end(
          relay_udp(std::move(flow), key, std::move(*permits), std::move(receiver), replies_, params_.idle_timeout),
          ended_));
    }
    // A flow that cannot keep up, or has already stopped, loses the datagram
    // rather than hold up the loop and every other flow.
    entry->second.try_send(std::move(datagram.payload));
    co_return success();
  }

  Task<Result<void>> send_reply(UdpReply reply) {
    Result<std::vector<uint8_t>> packet = frame_udp_reply(reply.payload, reply.remote, reply.client);
    if (!packet) co_return std::move(packet).error();
    auto sending = send_to_peer(*params_.conn, *packet, *params_.counters, params_.mtu);
    co_return co_await std::move(sending);
  }

  UdpLoopParams& params_;
  ReplySender replies_;
  ReplyReceiver reply_queue_;
  std::unordered_map<UdpFlowKey, async::QueueSender<std::vector<uint8_t>>, UdpFlowKeyHash> table_;
  std::shared_ptr<EndedFlows> ended_ = std::make_shared<EndedFlows>();
  async::TaskSet flows_;
};

}  // namespace

// The stack's UDP endpoint is used for receiving only. Replies are framed
// here and sent straight to the client, one at a time, instead of going out
// through the stack in bursts with the TCP segments: the stack's queue toward
// the client drops whatever does not fit, while here a reply waits for its
// ICE send and a flow whose replies find the reply queue full waits in turn,
// leaving the excess in its socket's buffer. A destination that answers
// faster than the client's path carries so loses datagrams where any host
// would, not inside the relay. A waiting datagram send in the stack would also
// take the lock its input and output halves share for every reply.
Task<Result<void>> udp_loop(UdpLoopParams params) {
  UdpLoop loop(params, make_reply_queue(udp_reply_queue));
  auto serving = loop.serve();
  Result<void> result = co_await std::move(serving);
  auto stopping = loop.stop();
  co_await std::move(stopping);
  co_return result;
}

}  // namespace zandro::proxy
