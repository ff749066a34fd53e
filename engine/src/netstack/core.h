#pragma once

// The stack without its asynchronous shell: packet filters, UDP, the table of
// TCP connections and their timers. Every call takes the current time; the
// caller serialises calls and wakes whoever waits on the events reported.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <span>
#include <unordered_map>
#include <vector>

#include "api/build_values.h"
#include "net/ip_address.h"
#include "netstack/context.h"
#include "netstack/memory_budget.h"
#include "netstack/records.h"
#include "netstack/settings.h"
#include "netstack/tcp_connection.h"

namespace zandro::netstack {

struct Accepted {
  uint32_t id = 0;
  SocketAddress source;       // the client
  SocketAddress destination;  // the address it connected to
};

// Connections in TIME-WAIT beyond this many close at once, so that a client
// opening and closing connections quickly cannot pile them up.
inline constexpr size_t max_time_wait = 1024;

// What changed for waiters since the last take_events().
struct Events {
  bool output = false;       // the output queue went from empty to not empty
  bool output_room = false;  // the output queue has room again
  bool accept = false;
  bool udp = false;
  std::vector<uint32_t> streams;  // connections whose reader or writer may go on
};

class Core {
 public:
  // `secret` keys initial sequence numbers and the connection table's hash:
  // random in production, fixed in tests that compare runs.
  explicit Core(Settings settings, std::array<uint64_t, 2> secret = {});
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Packets from the client.
  bool input_ready() const { return context_.output_room(); }
  void input(std::span<const uint8_t> packet, Time now);

  // Packets toward the client.
  std::optional<std::vector<uint8_t>> pop_output(Time now);
  size_t output_size() const { return context_.output.size(); }

  std::optional<UdpDatagram> pop_datagram();
  // Queues a UDP datagram toward the client; false when it cannot be one
  // IPv4 packet. A full output queue drops it.
  bool send_datagram(std::span<const uint8_t> payload, SocketAddress source, SocketAddress destination);

  // The next connection whose handshake completed; the caller owns its id
  // from then on and must release() it.
  std::optional<Accepted> pop_accepted();
  IoResult read(uint32_t id, std::span<uint8_t> out, Time now);
  bool readable(uint32_t id) const;
  IoResult write(uint32_t id, std::span<const uint8_t> data, Time now);
  void shutdown_write(uint32_t id, Time now);
  void abort(uint32_t id);
  void release(uint32_t id, Time now);

  void run_timers(Time now);
  Time next_deadline();

  // Moves the events into `out`, whose buffers are kept for the next ones.
  void take_events(Events& out);

  // For tests and the fuzz target.
  const Connection* connection(uint32_t id) const;
  size_t connection_count() const { return connections_.size(); }
  // Heap bytes the connections hold, their buffers included.
  size_t connection_memory() const;
  size_t pending_count() const { return pending_; }
  const Settings& settings() const { return settings_; }

 private:
  struct Tuple {
    uint32_t client_address;
    uint32_t server_address;
    uint16_t client_port;
    uint16_t server_port;
    bool operator==(const Tuple&) const = default;
  };
  struct TupleHash {
    uint64_t k0;
    uint64_t k1;
    size_t operator()(const Tuple& t) const;
  };
  struct Entry {
    std::unique_ptr<Connection> connection;
    Tuple tuple;
    bool owned = false;      // handed to the application
    bool mapped = true;      // still in the tuple table
    bool blocked = false;    // in blocked_
    bool time_wait = false;  // counted in time_wait_count_
  };
  struct Timer {
    Time at;
    uint32_t id;
    bool operator>(const Timer& o) const { return at > o.at; }
  };

  bool allowed(uint32_t source, uint32_t destination) const;
  void input_tcp(std::span<const uint8_t> transport, uint32_t source, uint32_t destination, Time now);
  void input_udp(std::span<const uint8_t> transport, uint32_t source, uint32_t destination);
  void open(const TcpSegment& syn, const Tuple& tuple, Time now);
  void reply_reset(const TcpSegment& segment);
  uint32_t initial_sequence(const Tuple& tuple, Time now) const;
  // Runs `operation` on connection `id`, if there is one, then settles it and
  // notes the packets it queued.
  template <class Operation>
  void on_connection(uint32_t id, Operation operation);
  // Bookkeeping after anything touched a connection.
  void settle(uint32_t id, Entry& entry);
  void remove(uint32_t id, Entry& entry);
  void note_output(size_t before);

  Settings settings_;
  std::array<uint64_t, 2> secret_;
  Context context_;
  std::unordered_map<Tuple, uint32_t, TupleHash> tuples_;
  std::unordered_map<uint32_t, Entry> connections_;
  uint32_t next_id_ = 1;
  size_t pending_ = 0;  // connections not yet handed to the application
  size_t time_wait_count_ = 0;
  std::deque<uint32_t> accept_queue_;
  std::deque<UdpDatagram> datagrams_;
  std::vector<uint32_t> blocked_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
  Events events_;
};

}  // namespace zandro::netstack
