// The lab's exit end: the user-space stack on a TUN interface, serving every
// connection the kernel routes into the interface by its destination port (see
// harness_modes.h) and echoing UDP datagrams to any port; or, as the baseline
// the benchmark compares it with, the same serving on kernel sockets.
//
//   stack_harness tun NAME [--mtu N] [--default echo|sink|count|source|http|abort]
//   stack_harness kernel [--buffer BYTES]
//       listens on 0.0.0.0 at the ports of harness_modes.h.
//
// Prints "ready …" once serving and "closed SOURCE DESTINATION MODE ok|error
// TEXT" as each connection ends; SIGTERM or SIGINT ends it.

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "async/runtime.h"
#include "async/task.h"
#include "async/timeout.h"
#include "diagnostics/log.h"
#include "harness_modes.h"
#include "main/shutdown_signal.h"
#include "netstack/stack.h"
#include "support/next_packet.h"

namespace {

using namespace zandro;
using namespace std::chrono_literals;

struct Options {
  std::string tun;
  uint16_t mtu = 1350;
  lab::Mode fallback = lab::Mode::echo;
};

void say(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string text_of(netstack::SocketAddress a) {
  return std::to_string(a.address >> 24) + "." + std::to_string((a.address >> 16) & 0xff) + "." +
         std::to_string((a.address >> 8) & 0xff) + "." + std::to_string(a.address & 0xff) + ":" +
         std::to_string(a.port);
}

// Collects the ends of the connection tasks as they come, so that finished
// ones hold no memory; ends once the listener is done and every task ended.
Task<Result<void>> reap(std::shared_ptr<async::TaskSet> connections, std::shared_ptr<std::atomic<bool>> done) {
  while (true) {
    auto joining = connections->join_next();
    std::optional<Result<void>> ended = co_await std::move(joining);
    if (ended) continue;
    if (done->load()) co_return success();
    co_await async::sleep_for(50ms);
  }
}

// The connections of one listener, each served by a task of its own.
class Connections {
 public:
  Connections()
      : tasks_(std::make_shared<async::TaskSet>(async::Runtime::current().worker_executor())),
        done_(std::make_shared<std::atomic<bool>>(false)),
        reaper_(async::spawn(reap(tasks_, done_))) {}

  void spawn(Task<Result<void>> task) { tasks_->spawn(std::move(task)); }

  // Waits for the connections still served once no more come.
  Task<Result<void>> close() {
    done_->store(true);
    auto joining = reaper_.join();
    Result<Result<void>> reaped = co_await std::move(joining);
    if (!reaped) co_return std::move(reaped).error();
    co_return success();
  }

 private:
  std::shared_ptr<async::TaskSet> tasks_;
  std::shared_ptr<std::atomic<bool>> done_;
  async::JoinHandle<Result<void>> reaper_;
};

template <class Stream>
Task<Result<void>> serve(Stream stream, std::string source, std::string destination, lab::Mode mode,
                         std::shared_ptr<const std::vector<uint8_t>> pattern) {
  auto serving = lab::serve_mode(stream, mode, *pattern, destination);
  Result<void> outcome = co_await std::move(serving);
  say("closed " + source + " " + destination + " " + lab::mode_name(mode) + " " +
      (outcome ? std::string("ok") : "error " + outcome.error().chain()));
  co_return success();
}

Task<Result<void>> serve_stack_tcp(netstack::TcpListener listener, lab::Mode fallback) {
  auto pattern = lab::make_pattern();
  Connections connections;
  while (true) {
    auto accepting = listener.accept();
    std::optional<netstack::TcpConnection> connection = co_await std::move(accepting);
    if (!connection) break;
    lab::Mode mode = lab::mode_for(connection->destination.port, fallback);
    connections.spawn(serve(std::move(connection->stream), text_of(connection->source),
                            text_of(connection->destination), mode, pattern));
  }
  auto closing = connections.close();
  co_return co_await std::move(closing);
}

Task<Result<void>> serve_stack_udp(netstack::UdpEndpoint endpoint) {
  while (true) {
    auto receiving = endpoint.receive();
    std::optional<netstack::UdpDatagram> datagram = co_await std::move(receiving);
    if (!datagram) co_return success();
    Result<void> sent = endpoint.send(datagram->payload, datagram->destination, datagram->source);
    if (!sent) say("udp send failed: " + sent.error().chain());
  }
}

// The interface is read and written with plain non-blocking calls, waiting on
// the reactor only when it has nothing (or no room): an Asio operation per
// packet costs more than the stack's own work on it. A burst gives the other
// tasks on the workers a turn every so many packets.
constexpr uint32_t packets_per_turn = 64;

Task<Result<void>> tun_to_stack(std::shared_ptr<asio::posix::stream_descriptor> tun, netstack::StackInput input) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<uint8_t> packet(65535);
  for (uint32_t handled = 1;; ++handled) {
    if (handled % packets_per_turn == 0) co_await asio::post(executor, use_task);
    ssize_t n = ::read(tun->native_handle(), packet.data(), packet.size());
    if (n < 0 && errno == EAGAIN) {
      error_code failed;
      co_await tun->async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(use_task, failed));
      if (failed) co_return Error("reading the TUN interface", to_error(failed));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) co_return Error("reading the TUN interface", Error::system(errno));
    auto waiting = input.ready();
    Result<void> ready = co_await std::move(waiting);
    if (!ready) co_return ready;
    Result<void> put = input.put(std::span<const uint8_t>(packet.data(), static_cast<size_t>(n)));
    if (!put) co_return put;
  }
}

Task<Result<void>> stack_to_tun(std::shared_ptr<asio::posix::stream_descriptor> tun, netstack::StackOutput output) {
  auto executor = co_await asio::this_coro::executor;
  for (uint32_t handled = 1;; ++handled) {
    if (handled % packets_per_turn == 0) co_await asio::post(executor, use_task);
    auto taking = test_support::next_packet(output);
    std::optional<std::vector<uint8_t>> packet = co_await std::move(taking);
    if (!packet) co_return success();
    while (::write(tun->native_handle(), packet->data(), packet->size()) < 0) {
      // A full interface queue drops the packet, as a congested link would.
      if (errno == ENOBUFS) break;
      if (errno == EINTR) continue;
      if (errno != EAGAIN) co_return Error("writing the TUN interface", Error::system(errno));
      error_code failed;
      co_await tun->async_wait(asio::posix::stream_descriptor::wait_write, asio::redirect_error(use_task, failed));
      if (failed) co_return Error("writing the TUN interface", to_error(failed));
    }
  }
}

Task<Result<void>> run_runner(netstack::Runner runner) {
  auto running = runner.run();
  co_return co_await std::move(running);
}

// The TUN interface NAME, up, with the MTU set; its descriptor.
Result<int> open_tun(const std::string& name, uint16_t mtu) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error("opening /dev/net/tun", Error::system(errno));
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &request) < 0) {
    int code = errno;
    ::close(fd);
    return Error("creating " + name, Error::system(code));
  }
  int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  request.ifr_mtu = mtu;
  bool configured = control >= 0 && ::ioctl(control, SIOCSIFMTU, &request) == 0;
  configured = configured && ::ioctl(control, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  configured = configured && ::ioctl(control, SIOCSIFFLAGS, &request) == 0;
  int code = errno;
  if (control >= 0) ::close(control);
  if (!configured) {
    ::close(fd);
    return Error("configuring " + name, Error::system(code));
  }
  return fd;
}

// Waits for SIGTERM or SIGINT, or for `input` to end first (an error then).
Task<Result<void>> until_signal(Task<void> signal, async::JoinHandle<Result<void>>& input) {
  using namespace asio::experimental::awaitable_operators;
  auto input_end = input.join();
  auto first = co_await (std::move(signal) || std::move(input_end));
  if (first.index() == 0) co_return success();
  Result<Result<void>> ended = std::get<1>(std::move(first));
  if (!ended) co_return std::move(ended).error();
  if (!*ended) co_return std::move(*ended).error();
  co_return Error("the TUN interface closed");
}

Task<Result<void>> run_tun(Options options) {
  Task<void> signal = main::shutdown_signal();
  int fd = CO_TRY(open_tun(options.tun, options.mtu));
  Executor workers = async::Runtime::current().worker_executor();
  auto reader = std::make_shared<asio::posix::stream_descriptor>(workers, fd);
  // Reading and writing run in different tasks, so each gets a descriptor.
  auto writer = std::make_shared<asio::posix::stream_descriptor>(workers, ::fcntl(fd, F_DUPFD_CLOEXEC, 0));

  netstack::Settings settings;
  settings.mtu = options.mtu;
  netstack::Stack stack = CO_TRY(netstack::build(std::move(settings)));
  auto input = async::spawn(tun_to_stack(reader, std::move(stack.input)));
  auto output = async::spawn(stack_to_tun(writer, std::move(stack.output)));
  auto runner = async::spawn(run_runner(std::move(stack.runner)));
  auto tcp = async::spawn(serve_stack_tcp(std::move(stack.tcp), options.fallback));
  auto udp = async::spawn(serve_stack_udp(std::move(stack.udp)));
  say("ready tun " + options.tun + " mtu " + std::to_string(options.mtu));

  auto waiting = until_signal(std::move(signal), input);
  Result<void> outcome = co_await std::move(waiting);
  // Without its input half the stack is gone, and everything else winds down.
  input.abort();
  for (auto* handle : {&output, &runner, &tcp, &udp}) {
    auto joining = async::with_timeout(5s, handle->join());
    Result<Result<void>> ended = co_await std::move(joining);
    if (!ended) say("a task did not end: " + ended.error().chain());
  }
  co_return outcome;
}

// A kernel TCP socket with the stream interface of netstack::TcpStream.
class KernelStream {
 public:
  explicit KernelStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  Task<Result<size_t>> read(std::span<uint8_t> buffer) {
    error_code failed;
    size_t n = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                asio::redirect_error(use_task, failed));
    if (failed == asio::error::eof) co_return size_t{0};
    if (failed) co_return to_error(failed);
    co_return n;
  }

  Task<Result<void>> write_all(std::span<const uint8_t> data) {
    error_code failed;
    co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()), asio::redirect_error(use_task, failed));
    if (failed) co_return to_error(failed);
    co_return success();
  }

  void shutdown_write() {
    error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }

  void abort() {
    error_code ignored;
    socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    socket_.close(ignored);
  }

 private:
  asio::ip::tcp::socket socket_;
};

std::string text_of(const asio::ip::tcp::endpoint& endpoint) {
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

// `buffer`, when not 0, sets the connections' kernel socket buffers, so that
// Linux can also be measured with the stack's fixed per-connection buffers.
Task<Result<void>> serve_kernel_port(uint16_t port, int buffer) {
  auto pattern = lab::make_pattern();
  Executor workers = async::Runtime::current().worker_executor();
  asio::ip::tcp::acceptor acceptor(workers);
  asio::ip::tcp::endpoint local(asio::ip::tcp::v4(), port);
  acceptor.open(local.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  if (buffer != 0) {
    acceptor.set_option(asio::socket_base::receive_buffer_size(buffer));
    acceptor.set_option(asio::socket_base::send_buffer_size(buffer));
  }
  acceptor.bind(local);
  acceptor.listen();
  Connections connections;
  while (true) {
    error_code failed;
    asio::ip::tcp::socket socket = co_await acceptor.async_accept(workers, asio::redirect_error(use_task, failed));
    if (failed) break;
    error_code ignored;
    auto source = socket.remote_endpoint(ignored);
    auto destination = socket.local_endpoint(ignored);
    connections.spawn(serve(KernelStream(std::move(socket)), text_of(source), text_of(destination),
                            lab::mode_for(port, lab::Mode::echo), pattern));
  }
  auto closing = connections.close();
  co_return co_await std::move(closing);
}

Task<Result<void>> run_kernel(int buffer) {
  Task<void> signal = main::shutdown_signal();
  std::vector<async::JoinHandle<Result<void>>> ports;
  for (uint16_t port : lab::served_ports) ports.push_back(async::spawn(serve_kernel_port(port, buffer)));
  say("ready kernel");
  co_await std::move(signal);
  for (auto& port : ports) port.abort();
  co_return success();
}

// Room for a thousand connections and more on kernel sockets.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

int usage() {
  std::fprintf(stderr,
               "usage: stack_harness tun NAME [--mtu N] [--default echo|sink|count|source|http|abort]\n"
               "       | kernel [--buffer BYTES]\n");
  return 2;
}

int finish_with(const Result<void>& outcome) {
  if (!outcome) {
    say("error " + outcome.error().chain());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) try {
  std::signal(SIGPIPE, SIG_IGN);
  log::install(std::getenv("ZANDRO_LOG"));
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "kernel") {
    int buffer = 0;
    if (args.size() == 3 && args[1] == "--buffer") {
      buffer = std::stoi(args[2]);
    } else if (args.size() != 1) {
      return usage();
    }
    raise_open_file_limit();
    async::Runtime runtime;
    return finish_with(runtime.block_on(run_kernel(buffer)));
  }
  if (args.size() < 2 || args[0] != "tun" || args[1].size() >= IFNAMSIZ) return usage();
  Options options{args[1]};
  for (size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--mtu" && i + 1 < args.size()) {
      options.mtu = static_cast<uint16_t>(std::stoul(args[++i]));
    } else if (args[i] == "--default" && i + 1 < args.size()) {
      auto mode = lab::parse_mode(args[++i]);
      if (!mode) return usage();
      options.fallback = *mode;
    } else {
      return usage();
    }
  }
  async::Runtime runtime;
  return finish_with(runtime.block_on(run_tun(options)));
} catch (const std::exception& e) {
  // A number that does not read as one.
  std::fprintf(stderr, "%s\n", e.what());
  return usage();
}
