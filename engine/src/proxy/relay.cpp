#include "proxy/relay.h"

#include <array>
#include <optional>
#include <vector>

#include "async/first_of.h"
#include "async/runtime.h"
#include "async/task.h"
#include "base/random.h"
#include "proxy/destination_policy.h"
#include "proxy/peer_intake.h"
#include "proxy/send_to_peer.h"
#include "proxy/tcp_relay.h"
#include "proxy/udp_relay.h"

namespace zandro::proxy {

namespace {

netstack::Settings stack_settings(uint32_t client, uint16_t mtu, std::shared_ptr<const LocalAddresses> local,
                                  std::shared_ptr<netstack::MemoryBudget> budget) {
  netstack::Settings settings;
  settings.mtu = mtu;
  settings.output_queue = 1024;
  settings.udp_input_queue = 512;
  settings.tcp_input_queue = 512;
  settings.tcp_receive_buffer = 65536;
  settings.tcp_send_buffer = 65536;
  // A flow grows its buffers with the bandwidth-delay product of the path
  // to its client, to about twice it: what is in flight and what goes on
  // while a loss is repaired. 16 MiB keep one flow at 800 Mbit/s over an
  // 80 ms round trip.
  settings.tcp_max_buffer = 16 << 20;
  settings.budget = std::move(budget);
  // Reassembled packets meet the policy here for the first time as a whole.
  settings.filters.emplace_back(
      [client, local = std::move(local)](const net::IpAddress& source, const net::IpAddress& destination) {
        return is_allowed_packet(client, source, destination, *local);
      });
  return settings;
}

Task<Result<void>> run_stack(netstack::Runner runner) {
  auto running = runner.run();
  co_return co_await std::move(running);
}

Task<void> join_all(async::TaskSet& tasks) {
  while (true) {
    auto joining = tasks.join_next();
    std::optional<Result<void>> ended = co_await std::move(joining);
    if (!ended) co_return;
  }
}

// What the end of one task of a set means for the relay: its own result,
// unless it failed as a task (an escaped exception, an abort).
Result<void> set_outcome(std::optional<Result<void>> ended, const char* failed, const char* stopped) {
  if (!ended) return Error(stopped);
  if (ended->ok() || !ended->error().is(ErrorKind::task_failed)) return std::move(*ended);
  return std::move(*ended).error().context(failed);
}

}  // namespace

Task<Result<void>> forward_from_peer(std::shared_ptr<ice::IceConn> conn, uint32_t client,
                                     std::shared_ptr<ice::TrafficCounters> counters,
                                     std::shared_ptr<const LocalAddresses> local,
                                     std::shared_ptr<netstack::StackInput> input) {
  PeerIntake intake(client, std::move(local), std::move(counters));
  std::vector<ice::Datagram> datagrams;
  while (true) {
    auto receiving = conn->recv_batch(datagrams, burst_limit);
    Result<void> received = co_await std::move(receiving);
    if (!received) co_return received;
    PeerIntake::Burst burst = intake.take(datagrams);

    // Waiting here leaves the rest of the burst, and behind it the client's
    // datagrams in the ICE connection, so a stack that cannot keep up slows
    // the client down.
    auto putting = input->put_all(burst.packets);
    Result<void> put = co_await std::move(putting);
    if (!put) co_return put;
    // What came before the end is in the stack, as the client sent it.
    if (burst.closed) co_return Error("Peer closed");
  }
}

Task<Result<void>> forward_to_peer(std::shared_ptr<ice::IceConn> conn, std::shared_ptr<ice::TrafficCounters> counters,
                                   uint16_t mtu, netstack::StackOutput output) {
  std::vector<std::vector<uint8_t>> packets;
  PeerBurst burst(mtu);
  while (true) {
    auto taking = output.next_batch(packets, burst_limit);
    bool taken = co_await std::move(taking);
    if (!taken) co_return success();
    burst.clear();
    for (const std::vector<uint8_t>& packet : packets) burst.add(packet);
    auto sending = send_burst(*conn, burst, *counters);
    Result<void> sent = co_await std::move(sending);
    if (!sent) co_return sent;
  }
}

Task<Result<void>> run(RelayParams params) {
  auto built = netstack::build(stack_settings(params.client, params.mtu, params.local, params.budget));
  if (!built) co_return std::move(built).error();
  netstack::Stack stack = std::move(built).value();
  auto input = std::make_shared<netstack::StackInput>(std::move(stack.input));
  Executor workers = async::Runtime::current().worker_executor();

  // Dropping a set aborts its tasks, so an early return below stops
  // whatever was already started.
  async::TaskSet packet_tasks(workers);
  packet_tasks.spawn(run_stack(std::move(stack.runner)));
  packet_tasks.spawn(forward_from_peer(params.conn, params.client, params.counters, params.local, input));
  packet_tasks.spawn(forward_to_peer(params.conn, params.counters, params.mtu, std::move(stack.output)));

  // The flow loops stop on this token instead of being aborted, so that
  // they can end their flows themselves.
  async::CancellationToken child = params.cancel.child();
  async::TaskSet flow_loops(workers);
  flow_loops.spawn(
      tcp_accept_loop(std::move(stack.tcp), params.session, child, FlowLimit(session_tcp_flows, params.limits->tcp)));
  UdpLoopParams udp{
      .endpoint = std::move(stack.udp),
      .conn = params.conn,
      .counters = params.counters,
      .session = params.session,
      .cancel = child,
      .limit = FlowLimit(session_udp_flows, params.limits->udp),
      .mtu = params.mtu,
  };
  flow_loops.spawn(udp_loop(std::move(udp)));

  auto waiting = async::first_of(params.cancel.cancelled(), packet_tasks.join_next(), flow_loops.join_next());
  auto [cancelled, packet_end, flow_end] = co_await std::move(waiting);
  // Events that came at the same moment are taken in no fixed order.
  const std::array<bool, 3> happened{cancelled.has_value(), packet_end.has_value(), flow_end.has_value()};
  size_t event = fast_random_below(happened.size());
  while (!happened[event]) event = (event + 1) % happened.size();
  Result<void> result = success();
  if (event == 1) result = set_outcome(std::move(*packet_end), "Proxy task panicked", "Proxy tasks stopped");
  if (event == 2) result = set_outcome(std::move(*flow_end), "Forwarding panicked", "Forwarding stopped");

  child.cancel();
  auto draining = join_all(flow_loops);
  co_await std::move(draining);
  packet_tasks.abort_all();
  auto stopping = join_all(packet_tasks);
  co_await std::move(stopping);
  co_return result;
}

}  // namespace zandro::proxy
