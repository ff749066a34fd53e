/*
 * Drives TCP and UDP over raw IPv4 packets in a single-caller state machine. Packets from the
 * client pass header checks and filters, then become queued datagrams or reach a connection found
 * by its addresses and ports; packets toward the client collect in the context's output queue
 * until popped. After a connection has been touched, settle() brings the accept queue, TIME-WAIT
 * count, blocked list and timers into line with its new state, and it may erase the entry, so no
 * reference to it may be used afterwards. What waiters need to know gathers in the events until
 * they are taken.
 */
#include "netstack/core.h"

#include <algorithm>

#include "base/siphash.h"
#include "packet/bytes.h"
#include "packet/checksum.h"
#include "packet/ipv4.h"

namespace zandro::netstack {

namespace {

constexpr size_t udp_header_size = 8;
constexpr size_t max_packet = 65535;

bool refused_by_default(uint32_t address) {
  return address == 0 || address == 0xffffffff || (address >> 28) == 0xe;
}

}  // namespace

// The key enters before the multiplications, which carry low bits upward; the shifts then fold
// high bits back down. The last shift drops the product's lowest bits, which depend on few bits of
// the input.
size_t Core::TupleHash::operator()(const Tuple& t) const {
  uint64_t a = (uint64_t{t.client_address} << 32 | t.server_address) ^ k0;
  uint64_t b = (uint64_t{t.client_port} << 16 | t.server_port) ^ k1;
  a *= 0x9e3779b97f4a7c15;
  b *= 0xc2b2ae3d27d4eb4f;
  uint64_t h = a ^ (b >> 29) ^ (a >> 32) ^ b;
  return static_cast<size_t>(h * 0x165667b19e3779f9 >> 7);
}

// The initialisers read settings_ rather than the parameter, which has been moved from by then.
// This relies on settings_ and secret_ being declared before context_ and tuples_.
Core::Core(Settings settings, std::array<uint64_t, 2> secret)
    : settings_(std::move(settings)),
      secret_(secret),
      context_(settings_.mtu, settings_.output_queue, settings_.tcp_receive_buffer, settings_.tcp_send_buffer,
               settings_.tcp_max_buffer, settings_.budget),
      tuples_(16, TupleHash{secret_[0], secret_[1]}) {}

// Members are destroyed in reverse order of declaration, so the connections go before the context
// they were built with.
Core::~Core() = default;

// The built-in refusals come first, so a filter cannot admit those addresses. Beyond them, every
// filter must agree.
bool Core::allowed(uint32_t source, uint32_t destination) const {
  if (refused_by_default(source) || refused_by_default(destination)) return false;
  if (settings_.filters.empty()) return true;
  auto from = net::IpAddress::v4(source);
  auto to = net::IpAddress::v4(destination);
  return std::all_of(settings_.filters.begin(), settings_.filters.end(),
                     [&](const PacketFilter& filter) { return filter(from, to); });
}

void Core::input(std::span<const uint8_t> packet, Time now) {
  // Taken before any handling, so that note_output() can tell whether this packet made an empty
  // queue non-empty.
  size_t before = context_.output.size();
  auto header = packet::parse_ipv4(packet);
  // Fragments are reassembled before they reach the stack.
  if (!header || (header->flags_and_offset & (packet::flag_more_fragments | packet::offset_mask)) != 0) return;
  if (!packet::header_checksum_ok(packet, *header)) return;
  if (!allowed(header->source, header->destination)) return;
  auto transport = packet.subspan(header->header_length);
  if (header->protocol == packet::protocol_tcp) {
    input_tcp(transport, header->source, header->destination, now);
  } else if (header->protocol == packet::protocol_udp) {
    input_udp(transport, header->source, header->destination);
  }
  note_output(before);
}

// Reports only the step from empty to non-empty: three packets queued onto an empty queue raise
// one event, and a fourth raises none. Callers must take `before` ahead of the work that may emit.
void Core::note_output(size_t before) {
  if (before == 0 && !context_.output.empty()) events_.output = true;
}

void Core::input_udp(std::span<const uint8_t> transport, uint32_t source, uint32_t destination) {
  if (transport.size() < udp_header_size) return;
  const uint8_t* p = transport.data();
  size_t length = packet::load16(p + 4);
  // The UDP length may be shorter than the IP payload, and the excess is cut off before the
  // checksum and the copy. A length of 12 in 20 bytes leaves 4 bytes of payload.
  if (length < udp_header_size || length > transport.size()) return;
  transport = transport.first(length);
  // A zero checksum means the sender computed none.
  if (packet::load16(p + 6) != 0 &&
      packet::transport_checksum(source, destination, packet::protocol_udp, transport) != 0) {
    return;
  }
  if (datagrams_.size() >= settings_.udp_input_queue) return;
  auto payload = transport.subspan(udp_header_size);
  datagrams_.push_back(UdpDatagram{std::vector<uint8_t>(payload.begin(), payload.end()),
                                   {source, packet::load16(p)},
                                   {destination, packet::load16(p + 2)}});
  events_.udp = true;
}

std::optional<UdpDatagram> Core::pop_datagram() {
  if (datagrams_.empty()) return std::nullopt;
  UdpDatagram d = std::move(datagrams_.front());
  datagrams_.pop_front();
  return d;
}

bool Core::send_datagram(std::span<const uint8_t> payload, SocketAddress source, SocketAddress destination) {
  size_t total = 20 + udp_header_size + payload.size();
  // The IPv4 total length has 16 bits, so the largest payload is 65535 - 28 = 65507 bytes.
  if (total > max_packet) return false;
  if (!context_.output_room()) return true;
  size_t before = context_.output.size();
  // The bytes start at zero, which the checksum fields must be while their sums are computed; the
  // fields not set below stay zero.
  std::vector<uint8_t> packet(total);
  uint8_t* ip = packet.data();
  ip[0] = 0x45;
  packet::store16(ip + 2, static_cast<uint16_t>(total));
  packet::store16(ip + 4, context_.next_ip_id());
  ip[8] = 64;
  ip[9] = packet::protocol_udp;
  packet::store32(ip + 12, source.address);
  packet::store32(ip + 16, destination.address);
  packet::store16(ip + 10, packet::internet_checksum({ip, 20}));
  uint8_t* udp = ip + 20;
  packet::store16(udp, source.port);
  packet::store16(udp + 2, destination.port);
  packet::store16(udp + 4, static_cast<uint16_t>(total - 20));
  if (!payload.empty()) std::copy(payload.begin(), payload.end(), udp + udp_header_size);
  uint16_t checksum =
      packet::transport_checksum(source.address, destination.address, packet::protocol_udp, {udp, total - 20});
  // Zero on the wire would mean that no checksum was computed. In ones' complement 0xffff is also
  // zero, so the receiver's sum still comes out right.
  packet::store16(udp + 6, checksum == 0 ? 0xffff : checksum);
  context_.emit(std::move(packet));
  note_output(before);
  return true;
}

void Core::input_tcp(std::span<const uint8_t> transport, uint32_t source, uint32_t destination, Time now) {
  if (packet::transport_checksum(source, destination, packet::protocol_tcp, transport) != 0) return;
  auto segment = parse_tcp(transport, source, destination);
  if (!segment) return;
  Tuple tuple{source, destination, segment->source_port, segment->destination_port};
  auto found = tuples_.find(tuple);
  if (found != tuples_.end()) {
    uint32_t id = found->second;
    Entry& entry = connections_.at(id);
    Connection& c = *entry.connection;
    // A new SYN above everything of an old incarnation in TIME-WAIT starts
    // the next one (the client reuses its port). One at or below it may be a
    // delayed duplicate of the old incarnation's own SYN and must not cut
    // TIME-WAIT short; the connection answers it with an ACK instead.
    bool reuse = c.state() == TcpState::time_wait && entry.connection->released() && segment->has(tcp_flag::syn) &&
                 !segment->has(tcp_flag::ack) && !segment->has(tcp_flag::rst) && seq_gt(segment->seq, c.rcv_nxt());
    if (!reuse) {
      c.on_segment(*segment, now);
      settle(id, entry);
      return;
    }
    // Erases the old connection, so `entry` and `c` are dangling from here on; the SYN then goes
    // on as for an unknown tuple.
    remove(id, entry);
  }
  // A reset is never answered with a reset, or two ends could keep replying to each other.
  if (segment->has(tcp_flag::rst)) return;
  bool syn = segment->has(tcp_flag::syn) && !segment->has(tcp_flag::ack) && !segment->has(tcp_flag::fin);
  if (!syn) {
    reply_reset(*segment);
    return;
  }
  // A burst of new connections beyond the bound waits for the client to
  // retry its SYN, as with a full listen backlog, rather than being refused.
  if (pending_ >= settings_.tcp_input_queue) return;
  open(*segment, tuple, now);
}

// Ids wrap around after 32 bits, so zero and ids still in use are skipped. The connection counts
// as pending from here until it is accepted or removed.
void Core::open(const TcpSegment& syn, const Tuple& tuple, Time now) {
  uint32_t id = next_id_++;
  while (id == 0 || connections_.contains(id)) id = next_id_++;
  auto connection = std::make_unique<Connection>(context_, syn, initial_sequence(tuple, now), now);
  auto [it, inserted] = connections_.emplace(id, Entry{std::move(connection), tuple});
  tuples_[tuple] = id;
  ++pending_;
  settle(id, it->second);
}

uint32_t Core::initial_sequence(const Tuple& tuple, Time now) const {
  // A clock that ticks every 4 microseconds plus a keyed hash of the
  // connection's addresses: unpredictable from outside, yet increasing for
  // one 4-tuple so that a reused port is told apart from the old connection.
  uint8_t data[12];
  packet::store32(data, tuple.client_address);
  packet::store32(data + 4, tuple.server_address);
  packet::store16(data + 8, tuple.client_port);
  packet::store16(data + 10, tuple.server_port);
  uint64_t hash = siphash(2, 4, secret_[0], secret_[1], {reinterpret_cast<const char*>(data), sizeof data});
  // For one tuple the hash is constant, so a connection opened a second later starts 250000
  // higher, modulo 2^32.
  auto ticks = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() / 4;
  return static_cast<uint32_t>(hash) + static_cast<uint32_t>(ticks);
}

// Needs no connection state: the reset is built from the offending segment with its ends swapped.
// With an ACK, its acknowledgement number becomes the sequence number; otherwise the reset
// acknowledges the segment, so sequence 1000 and length 100 give 1100.
void Core::reply_reset(const TcpSegment& s) {
  TcpHeader h{s.destination_address, s.source_address, s.destination_port, s.source_port, 0, 0, tcp_flag::rst, 0};
  if (s.has(tcp_flag::ack)) {
    h.seq = s.ack;
  } else {
    h.ack = s.seq + s.length();
    h.flags |= tcp_flag::ack;
  }
  context_.emit(build_tcp_packet(h, TcpOptions{}, {}, context_.next_ip_id()));
}

void Core::settle(uint32_t id, Entry& entry) {
  Connection& c = *entry.connection;
  if (c.take_established()) {
    accept_queue_.push_back(id);
    events_.accept = true;
  }
  // take_app_event() runs whoever owns the connection, but the id is listed only once the
  // application holds it.
  if (c.take_app_event() && entry.owned) events_.streams.push_back(id);
  bool time_wait = c.state() == TcpState::time_wait;
  if (time_wait != entry.time_wait) {
    entry.time_wait = time_wait;
    if (time_wait) {
      ++time_wait_count_;
    } else {
      --time_wait_count_;
    }
    // The newcomer is the one ended: with 1024 already waiting, it makes 1025 and is closed at
    // once. This comes before the closed check below so that the new state is seen there.
    if (time_wait && time_wait_count_ > max_time_wait) {
      c.end_time_wait();
      entry.time_wait = false;
      --time_wait_count_;
    }
  }
  // The flag keeps an id from entering blocked_ twice.
  if (c.output_blocked() && !entry.blocked) {
    entry.blocked = true;
    blocked_.push_back(id);
  }
  if (c.state() == TcpState::closed) {
    // The tuple is freed at once, so the same ports can open a new connection while the old entry
    // waits for the application to release its id.
    if (entry.mapped) {
      tuples_.erase(entry.tuple);
      entry.mapped = false;
    }
    if (!entry.owned || c.released()) remove(id, entry);
    return;
  }
  // A timer is pushed only when the deadline moves earlier. Armed for 100 and moved to 80, a
  // second timer is pushed and the one for 100 goes stale. Moved to 150 instead, nothing is
  // pushed: the timer at 100 fires early, and settling afterwards arms 150.
  Time deadline = c.deadline();
  if (deadline < c.scheduled) {
    c.scheduled = deadline;
    timers_.push(Timer{deadline, id});
  }
}

// Destroys `entry` and its connection. The id may remain in blocked_, timers_ and the event list;
// the loops over the first two look it up again and skip it when it is gone.
void Core::remove(uint32_t id, Entry& entry) {
  if (entry.mapped) tuples_.erase(entry.tuple);
  if (entry.time_wait) --time_wait_count_;
  if (!entry.owned) {
    --pending_;
    // A connection reset before the application took it is skipped there.
    auto queued = std::find(accept_queue_.begin(), accept_queue_.end(), id);
    if (queued != accept_queue_.end()) accept_queue_.erase(queued);
  }
  connections_.erase(id);
}

std::optional<Accepted> Core::pop_accepted() {
  if (accept_queue_.empty()) return std::nullopt;
  uint32_t id = accept_queue_.front();
  accept_queue_.pop_front();
  // The lookup cannot fail, because remove() takes an unowned connection's id out of the accept
  // queue.
  Entry& entry = connections_.at(id);
  entry.owned = true;
  --pending_;
  return Accepted{
      id, {entry.tuple.client_address, entry.tuple.client_port}, {entry.tuple.server_address, entry.tuple.server_port}};
}

template <class Operation>
void Core::on_connection(uint32_t id, Operation operation) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  size_t before = context_.output.size();
  operation(*it->second.connection);
  settle(id, it->second);
  note_output(before);
}

IoResult Core::read(uint32_t id, std::span<uint8_t> out, Time now) {
  // This result stands when the id is unknown, since on_connection() then never runs the
  // operation.
  IoResult result{IoStatus::closed, 0};
  on_connection(id, [&](Connection& c) { result = c.read(out, now); });
  return result;
}

bool Core::readable(uint32_t id) const {
  auto it = connections_.find(id);
  // An unknown id counts as readable, so that a reader goes on to read() and gets `closed` instead
  // of waiting.
  return it == connections_.end() || it->second.connection->readable();
}

IoResult Core::write(uint32_t id, std::span<const uint8_t> data, Time now) {
  IoResult result{IoStatus::closed, 0};
  on_connection(id, [&](Connection& c) { result = c.write(data, now); });
  return result;
}

void Core::shutdown_write(uint32_t id, Time now) {
  on_connection(id, [&](Connection& c) { c.shutdown_write(now); });
}

void Core::abort(uint32_t id) {
  on_connection(id, [](Connection& c) { c.abort(); });
}

void Core::release(uint32_t id, Time now) {
  on_connection(id, [&](Connection& c) { c.release(now); });
}

std::optional<std::vector<uint8_t>> Core::pop_output(Time now) {
  if (context_.output.empty()) return std::nullopt;
  bool was_full = !context_.output_room();
  auto packet = std::move(context_.output.front());
  context_.output.pop_front();
  if (was_full) events_.output_room = true;
  // Connections that stopped for a full queue go on once half of it is free.
  if (!blocked_.empty() && context_.output.size() <= context_.output_capacity / 2) {
    // The list is moved aside because settle() may append to blocked_ during the loop, when a
    // connection fills the queue again.
    auto blocked = std::move(blocked_);
    blocked_.clear();
    for (uint32_t id : blocked) {
      auto it = connections_.find(id);
      if (it == connections_.end()) continue;
      // Cleared before settling, or a connection that blocks again would not be put back on the
      // list and would not be resumed from here.
      it->second.blocked = false;
      it->second.connection->pump(now);
      settle(id, it->second);
    }
  }
  return packet;
}

void Core::run_timers(Time now) {
  size_t before = context_.output.size();
  while (!timers_.empty() && timers_.top().at <= now) {
    Timer timer = timers_.top();
    timers_.pop();
    auto it = connections_.find(timer.id);
    // Only the timer matching the connection's `scheduled` time counts; others were superseded by
    // an earlier one.
    if (it == connections_.end() || it->second.connection->scheduled != timer.at) continue;
    Connection& c = *it->second.connection;
    // Must be reset before settle(), which pushes only deadlines earlier than `scheduled`. With
    // the old time left in place, a later deadline would get no timer.
    c.scheduled = never;
    c.on_timer(now);
    settle(timer.id, it->second);
  }
  note_output(before);
}

// Drops stale timers from the top, hence not const. The time returned may be earlier than the
// connection's real deadline, which costs only an early wake-up.
Time Core::next_deadline() {
  while (!timers_.empty()) {
    const Timer& top = timers_.top();
    auto it = connections_.find(top.id);
    if (it != connections_.end() && it->second.connection->scheduled == top.at) return top.at;
    timers_.pop();
  }
  return never;
}

void Core::take_events(Events& out) {
  out.streams.clear();
  std::swap(out, events_);
  // The swap brought in the caller's old flags, so they are cleared; its stream list was emptied
  // beforehand and keeps its capacity.
  events_.output = events_.output_room = events_.accept = events_.udp = false;
}

size_t Core::connection_memory() const {
  size_t total = 0;
  for (const auto& [id, entry] : connections_) total += entry.connection->memory();
  return total;
}

// The pointer is valid only until the connection is removed, which any call that settles it may
// do.
const Connection* Core::connection(uint32_t id) const {
  auto it = connections_.find(id);
  return it == connections_.end() ? nullptr : it->second.connection.get();
}

}  // namespace zandro::netstack
