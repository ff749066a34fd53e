/*
 * Puts a lock and task wakeups around the protocol core, so that coroutines can feed packets in,
 * take packets out, accept and use TCP streams, exchange UDP datagrams and run the timers at the
 * same time. The handles that build() returns, and the streams accepted later, share one state
 * object. An operation locks it, calls the core and then lets wake() notify the tasks which that
 * call concerns. An operation that cannot go on releases the lock, waits for its notification and
 * tries again from the start. Destroying the input half marks the state as gone, which the other
 * loops check under the lock.
 */
#include "netstack/stack.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <unordered_map>

#include "async/notify.h"
#include "base/random.h"
#include "netstack/core.h"

namespace zandro::netstack {

// The shared state behind every part of one stack: the protocol core under
// one lock, and the wakeups of the tasks that wait on it.
struct SharedStack {
  explicit SharedStack(Settings settings) : core(std::move(settings), {secure_random_u64(), secure_random_u64()}) {}

  // TcpStream's constructor is private and befriends only this struct, so the free coroutine that
  // accepts connections has to come through here.
  static TcpStream make_stream(std::shared_ptr<SharedStack> shared, uint32_t id) {
    return TcpStream(std::move(shared), id);
  }

  // With the lock held: wakes whoever the last operation concerns.
  void wake() {
    // Has to follow each core call that may have changed something, before the lock is released:
    // the core only records events, and a task waiting on one sleeps until it is passed on here.
    core.take_events(events);
    if (events.output) output_ready.notify_all();
    if (events.output_room) input_room.notify_all();
    if (events.accept) accepted.notify_all();
    if (events.udp) datagrams.notify_all();
    for (uint32_t id : events.streams) {
      // An event can name a connection without an entry: one not accepted yet, or one whose stream
      // has been destroyed.
      auto it = streams.find(id);
      if (it != streams.end()) it->second.notify_all();
    }
    Time deadline = core.next_deadline();
    // The runner is disturbed only for a deadline earlier than the one it sleeps toward. If it
    // sleeps until 200 ms and an operation sets a timer for 40 ms, it is woken and 40 is recorded,
    // so a second operation with the same deadline does not wake it again. A deadline that moved
    // later needs no wake: the runner gets up at the old time and computes the next.
    if (deadline < runner_wakes) {
      runner_wakes = deadline;
      runner.notify_all();
    }
  }

  void wake_all() {
    output_ready.notify_all();
    input_room.notify_all();
    accepted.notify_all();
    datagrams.notify_all();
    runner.notify_all();
    for (auto& [id, notify] : streams) notify.notify_all();
  }

  // Guards every member below. It is never held across a co_await, since the coroutine may resume
  // on another thread and a std::mutex must be unlocked by the thread that locked it.
  std::mutex mutex;
  Core core;
  Events events;  // scratch for wake()
  bool gone = false;
  // The deadline the runner sleeps toward, or never when it has none; wake() compares new
  // deadlines with it.
  Time runner_wakes = never;
  async::Notify output_ready;
  async::Notify input_room;
  async::Notify accepted;
  async::Notify datagrams;
  async::Notify runner;
  // One entry per accepted stream, added by accept_connection() and erased by the stream's
  // destructor.
  std::unordered_map<uint32_t, async::Notify> streams;
};

namespace {

Error gone_error() {
  return Error("Network stack is gone");
}

Error stream_error(IoStatus status) {
  switch (status) {
    case IoStatus::reset: return Error("Connection reset by the client");
    case IoStatus::timed_out: return Error("Connection timed out");
    case IoStatus::aborted: return Error("Connection aborted");
    default: return Error("Connection closed");
  }
}

}  // namespace

// ---- Input and output ---------------------------------------------------------

StackInput::~StackInput() {
  // A moved-from input holds no state and must not end the stack that its successor now feeds.
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  shared_->gone = true;
  shared_->wake_all();
}

// Each operation below takes its own share of the stack when it is made, not
// when it first runs: a task may start after the object that made it is gone.
namespace {

Task<Result<void>> input_ready(std::shared_ptr<SharedStack> shared) {
  while (true) {
    uint64_t seen;
    {
      std::lock_guard lock(shared->mutex);
      if (shared->core.input_ready()) co_return success();
      // Read under the same lock as the failed check. Room that opens between the unlock and the
      // wait changes the generation, so the wait can tell that it is already out of date; read
      // after the unlock, that wakeup could be missed. The other waiting loops rely on the same
      // order.
      seen = shared->input_room.generation();
    }
    co_await shared->input_room.wait(seen);
  }
}

}  // namespace

Task<Result<void>> StackInput::ready() {
  return input_ready(shared_);
}

// Neither waits nor checks for room, so a caller that wants back-pressure awaits ready() first.
Result<void> StackInput::put(std::span<const uint8_t> packet) {
  std::lock_guard lock(shared_->mutex);
  shared_->core.input(packet, Clock::now());
  shared_->wake();
  return success();
}

namespace {

Task<Result<void>> put_packets(std::shared_ptr<SharedStack> shared, std::span<const std::span<const uint8_t>> packets) {
  while (!packets.empty()) {
    uint64_t seen;
    {
      std::lock_guard lock(shared->mutex);
      Time now = Clock::now();
      // Room is checked again before each packet, because each one may queue answers. With ten
      // packets and room for four, four go in under this lock, the span shrinks to six and the
      // task waits.
      size_t put = 0;
      while (put < packets.size() && shared->core.input_ready()) shared->core.input(packets[put++], now);
      // Must come before the wait: the answers just queued have to reach the output task, whose
      // draining is what makes room again.
      if (put > 0) shared->wake();
      packets = packets.subspan(put);
      if (packets.empty()) co_return success();
      seen = shared->input_room.generation();
    }
    co_await shared->input_room.wait(seen);
  }
  // Reached only when the burst was empty from the start.
  co_return success();
}

}  // namespace

Task<Result<void>> StackInput::put_all(std::span<const std::span<const uint8_t>> packets) {
  return put_packets(shared_, packets);
}

namespace {

Task<bool> next_output_batch(std::shared_ptr<SharedStack> shared, std::vector<std::vector<uint8_t>>& out, size_t max) {
  // With a maximum of zero the loop below would take nothing and wait even with packets queued.
  max = std::max(max, size_t{1});
  out.clear();
  while (true) {
    uint64_t seen;
    {
      std::lock_guard lock(shared->mutex);
      Time now = Clock::now();
      while (out.size() < max) {
        auto packet = shared->core.pop_output(now);
        if (!packet) break;
        out.push_back(std::move(*packet));
      }
      if (!out.empty()) {
        shared->wake();
        co_return true;
      }
      // Checked only once the queue is empty, so packets queued before the stack went are still
      // handed out.
      if (shared->gone) co_return false;
      seen = shared->output_ready.generation();
    }
    co_await shared->output_ready.wait(seen);
  }
}

}  // namespace

Task<bool> StackOutput::next_batch(std::vector<std::vector<uint8_t>>& out, size_t max) {
  return next_output_batch(shared_, out, max);
}

// ---- TCP ----------------------------------------------------------------------

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  // Takes over the current connection first, so that the destructor of this local releases it on
  // return, after the new one is in place.
  TcpStream old(std::move(*this));
  shared_ = std::move(other.shared_);
  id_ = other.id_;
  return *this;
}

TcpStream::~TcpStream() {
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  shared_->core.release(id_, Clock::now());
  // The connection may live on in the core to deliver what was written; its later events find no
  // entry here and are skipped.
  shared_->streams.erase(id_);
  shared_->wake();
}

namespace {

Task<Result<size_t>> read_stream(std::shared_ptr<SharedStack> shared, uint32_t id, std::span<uint8_t> buffer) {
  while (true) {
    uint64_t seen;
    async::Notify notify;
    {
      std::lock_guard lock(shared->mutex);
      if (shared->gone) co_return gone_error();
      IoResult r = shared->core.read(id, buffer, Clock::now());
      // Comes before the status is looked at, because a read that frees buffer space may have sent
      // the client a window update.
      shared->wake();
      if (r.status == IoStatus::done) co_return r.bytes;
      if (r.status == IoStatus::end) co_return size_t{0};
      if (r.status != IoStatus::would_block) co_return stream_error(r.status);
      // Copied so that the wait, which runs without the lock, does not refer to a map entry that
      // may be erased. This relies on copies of a Notify sharing their wakeups.
      notify = shared->streams.at(id);
      seen = notify.generation();
    }
    co_await notify.wait(seen);
  }
}

}  // namespace

Task<Result<size_t>> TcpStream::read(std::span<uint8_t> buffer) {
  return read_stream(shared_, id_, buffer);
}

bool TcpStream::readable() const {
  std::lock_guard lock(shared_->mutex);
  // A stack that is gone counts as readable, since read() would then return its error at once.
  return shared_->gone || shared_->core.readable(id_);
}

namespace {

Task<void> wait_until_readable(std::shared_ptr<SharedStack> shared, uint32_t id) {
  while (true) {
    uint64_t seen;
    async::Notify notify;
    {
      std::lock_guard lock(shared->mutex);
      if (shared->gone || shared->core.readable(id)) co_return;
      notify = shared->streams.at(id);
      seen = notify.generation();
    }
    co_await notify.wait(seen);
  }
}

}  // namespace

Task<void> TcpStream::wait_readable() {
  return wait_until_readable(shared_, id_);
}

namespace {

Task<Result<void>> write_stream(std::shared_ptr<SharedStack> shared, uint32_t id, std::span<const uint8_t> data) {
  while (true) {
    uint64_t seen;
    async::Notify notify;
    {
      std::lock_guard lock(shared->mutex);
      if (shared->gone) co_return gone_error();
      while (!data.empty()) {
        IoResult r = shared->core.write(id, data, Clock::now());
        // Accepting zero bytes ends the loop too, which would otherwise spin on the same data;
        // with a status of done it is reported as a closed connection.
        if (r.status != IoStatus::done || r.bytes == 0) {
          // Earlier rounds of the loop may have sent segments, so the wake is due on the error
          // path as well as before waiting.
          shared->wake();
          if (r.status != IoStatus::would_block) co_return stream_error(r.status);
          break;
        }
        data = data.subspan(r.bytes);
      }
      // Success means that the core has queued everything, not that the client has acknowledged
      // it. Empty data succeeds without asking the connection at all.
      if (data.empty()) {
        shared->wake();
        co_return success();
      }
      notify = shared->streams.at(id);
      seen = notify.generation();
    }
    co_await notify.wait(seen);
  }
}

}  // namespace

Task<Result<void>> TcpStream::write_all(std::span<const uint8_t> data) {
  return write_stream(shared_, id_, data);
}

void TcpStream::shutdown_write() {
  std::lock_guard lock(shared_->mutex);
  if (shared_->gone) return;
  shared_->core.shutdown_write(id_, Clock::now());
  shared_->wake();
}

void TcpStream::abort() {
  std::lock_guard lock(shared_->mutex);
  if (shared_->gone) return;
  shared_->core.abort(id_);
  shared_->wake();
}

namespace {

Task<std::optional<TcpConnection>> accept_connection(std::shared_ptr<SharedStack> shared) {
  while (true) {
    uint64_t seen;
    {
      std::lock_guard lock(shared->mutex);
      // Checked before the pop, unlike in the output loop: connections still waiting when the
      // stack goes are not handed out.
      if (shared->gone) co_return std::nullopt;
      auto accepted = shared->core.pop_accepted();
      if (accepted) {
        // Must exist before the stream is handed out, as its reads and writes look it up with
        // at(), which throws for a missing id.
        shared->streams.emplace(accepted->id, async::Notify());
        shared->wake();
        // Built with the lock held, which works because a moved-from stream is empty and its
        // destructor returns before it tries to lock.
        co_return TcpConnection{SharedStack::make_stream(shared, accepted->id), accepted->source,
                                accepted->destination};
      }
      seen = shared->accepted.generation();
    }
    co_await shared->accepted.wait(seen);
  }
}

}  // namespace

Task<std::optional<TcpConnection>> TcpListener::accept() {
  return accept_connection(shared_);
}

// ---- UDP ----------------------------------------------------------------------

namespace {

Task<std::optional<UdpDatagram>> receive_datagram(std::shared_ptr<SharedStack> shared) {
  while (true) {
    uint64_t seen;
    {
      std::lock_guard lock(shared->mutex);
      if (shared->gone) co_return std::nullopt;
      if (auto datagram = shared->core.pop_datagram()) co_return datagram;
      seen = shared->datagrams.generation();
    }
    co_await shared->datagrams.wait(seen);
  }
}

}  // namespace

Task<std::optional<UdpDatagram>> UdpEndpoint::receive() {
  return receive_datagram(shared_);
}

Result<void> UdpEndpoint::send(std::span<const uint8_t> payload, SocketAddress source, SocketAddress destination) {
  std::lock_guard lock(shared_->mutex);
  if (shared_->gone) return gone_error();
  if (!shared_->core.send_datagram(payload, source, destination)) {
    return Error("Datagram too large for one IPv4 packet");
  }
  shared_->wake();
  return success();
}

// ---- Timers -------------------------------------------------------------------

namespace {

Task<Result<void>> run_timers(std::shared_ptr<SharedStack> shared) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  while (true) {
    uint64_t seen;
    Time deadline;
    {
      std::lock_guard lock(shared->mutex);
      if (shared->gone) co_return success();
      // Both a passed deadline and an early wakeup lead here; the core is given the current time
      // and the next deadline is computed afresh.
      shared->core.run_timers(Clock::now());
      shared->runner_wakes = never;
      shared->wake();
      deadline = shared->core.next_deadline();
      shared->runner_wakes = deadline;
      // Read after wake(), which may have notified this very task while runner_wakes was reset;
      // read earlier, it would make the runner wake itself for nothing.
      seen = shared->runner.generation();
    }
    if (deadline == never) {
      co_await shared->runner.wait(seen);
      continue;
    }
    timer.expires_at(deadline);
    auto notified = shared->runner.wait(seen);
    // The tuple form returns the timer's cancellation as a value instead of throwing it when the
    // notification comes first.
    auto expired = timer.async_wait(asio::as_tuple(use_task));
    co_await (std::move(notified) || std::move(expired));
  }
}

}  // namespace

Task<Result<void>> Runner::run() {
  return run_timers(shared_);
}

// ---- Building -----------------------------------------------------------------

Result<Stack> build(Settings settings) {
  // The smallest IPv4 MTU still leaves room for a TCP segment with data.
  if (settings.mtu < 68) return Error("MTU too small for the network stack");
  // Buffers grow by a multiple of their current size, at most doubling for sending and at most
  // fourfold for receiving, so one that starts at zero would stay there.
  if (settings.output_queue == 0 || settings.udp_input_queue == 0 || settings.tcp_input_queue == 0 ||
      settings.tcp_receive_buffer == 0 || settings.tcp_send_buffer == 0) {
    return Error("Network stack queues and buffers must not be empty");
  }
  // Each handle below holds a share, so the state lives until the last handle, stream or running
  // operation lets go, even after the stack is marked gone.
  auto shared = std::make_shared<SharedStack>(std::move(settings));
  return Stack{StackInput(shared), StackOutput(shared), Runner(shared), TcpListener(shared), UdpEndpoint(shared)};
}

}  // namespace zandro::netstack
