// The service while the journal's disk stalls: the records wait on the
// blocking pool, and nothing else waits. The control socket still answers and
// a connected client's packets still cross for as long as the disk is held;
// once it answers again, every record lands in its session's order.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <regex>
#include <thread>
#include <vector>

#include "async/runtime.h"
#include "async/semaphore.h"
#include "async/timeout.h"
#include "audit/journal_fixture.h"
#include "base/fd.h"
#include "daemon/accept_connection.h"
#include "daemon/connection_task.h"
#include "daemon/control_client.h"
#include "ice/socket_pair_conn.h"
#include "proxy/client_packet.h"
#include "runtime/serve_client.h"
#include "support/network_namespace.h"
#include "support/recv_one.h"

namespace zandro::daemon {
namespace {

using proxy::testing::client_ip;
using proxy::testing::ipv4;

constexpr uint32_t echo_ip = ipv4(203, 0, 113, 10);
constexpr uint16_t echo_port = 7;

// Sends back every datagram that reaches 203.0.113.10:7.
class UdpEcho {
 public:
  UdpEcho() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(echo_ip);
    address.sin_port = htons(echo_port);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~UdpEcho() {
    stop_ = true;
    thread_.join();
  }

 private:
  void serve() {
    std::vector<uint8_t> buffer(65536);
    while (!stop_) {
      pollfd ready{fd_.get(), POLLIN, 0};
      if (::poll(&ready, 1, 50) != 1) continue;
      sockaddr_in from{};
      socklen_t length = sizeof from;
      ssize_t n = ::recvfrom(fd_.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n >= 0)
        ::sendto(fd_.get(), buffer.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  }

  Fd fd_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

// The clients' ends of their connections, on a thread of their own, so that
// they work whatever the runtime's threads are doing.
class ClientThread {
 public:
  ClientThread() : thread_([this] { io_.run(); }) {}
  ~ClientThread() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  Executor executor() { return io_.get_executor(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
};

Task<Result<void>> answer(ipc::Accepted accepted, async::Semaphore::Permit permit, ServiceStatusReceiver status,
                          CommandSender commands) {
  auto serving = connection_task(std::move(accepted.stream), accepted.peer, std::move(permit), std::move(status),
                                 std::move(commands), async::CancellationToken());
  co_await std::move(serving);
  co_return success();
}

// The service's control socket as the service serves it: every connection
// in a task of its own on the workers.
Task<Result<void>> serve_control(ipc::ControlListener& listener, ServiceStatusReceiver status, CommandSender commands) {
  Executor workers = async::Runtime::current().worker_executor();
  auto permits = async::Semaphore::create(4);
  async::TaskSet connections(workers);
  while (true) {
    auto accepting = accept_connection(listener, workers);
    Result<ipc::Accepted> accepted = co_await std::move(accepting);
    if (!accepted) co_return std::move(accepted).error();
    auto permit = permits->try_acquire();
    if (permit) connections.spawn(answer(std::move(accepted).value(), std::move(*permit), status, commands));
  }
}

// The payload of the next datagram that reaches the client; nothing after
// five seconds.
std::optional<std::vector<uint8_t>> next_payload(async::Runtime& runtime, ice::IceConn& conn) {
  std::vector<uint8_t> packet(65536);
  auto received = runtime.block_on(async::with_timeout(std::chrono::seconds(5), test_support::recv_one(conn, packet)));
  if (!received || *received < 28) return std::nullopt;
  return std::vector<uint8_t>(packet.begin() + 28, packet.begin() + static_cast<ptrdiff_t>(*received));
}

// Polls `done` for up to ten seconds; false if it never held.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

size_t heartbeats_of(const std::string& journal, const std::string& session_id) {
  std::regex heartbeat(R"re("event":"session_heartbeat".*"session_id":")re" + session_id + "\"");
  return std::distance(std::sregex_iterator(journal.begin(), journal.end(), heartbeat), std::sregex_iterator());
}

// A UDP flow of `client`, recorded and carried before the disk stalls; then,
// with the disk held, a status request and the flow's next datagram.
void relay_and_answer_while_held(async::Runtime& runtime, const audit::testing::HeldDisk& disk, ice::IceConn& client,
                                 const std::string& socket_path, const std::function<std::string()>& journal_text) {
  const std::vector<uint8_t> ping{'p', 'i', 'n', 'g'};
  auto first_ping = proxy::testing::udp_packet(client_ip, echo_ip, ping, echo_port);
  ASSERT_TRUE(runtime.block_on(client.send(first_ping)).ok());
  ASSERT_EQ(next_payload(runtime, client), ping);

  // Both sessions have a heartbeat waiting for the disk; before records went
  // to the blocking pool, each of those held one of the two workers. A
  // session writes its next heartbeat only once the last one is durable, so
  // one whose heartbeats stop coming (for twenty of its periods) is waiting;
  // the heartbeat it waits on may have been written before the hold began.
  auto held = disk.hold();
  std::string last = journal_text();
  ASSERT_TRUE(eventually([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::string now = journal_text();
    bool waiting = heartbeats_of(now, "u-1") == heartbeats_of(last, "u-1") &&
                   heartbeats_of(now, "u-2") == heartbeats_of(last, "u-2");
    last = std::move(now);
    return waiting;
  }));

  ControlClient status_client(socket_path);
  status_client.send(ipc::Request{ipc::Request::Status{}});
  auto reply = status_client.try_read_line(std::chrono::milliseconds(100));
  ASSERT_TRUE(reply) << "no status within 100 ms while the journal's disk is held";
  EXPECT_TRUE(reply->starts_with(R"({"type":"status")")) << *reply;

  const std::vector<uint8_t> pong{'p', 'o', 'n', 'g'};
  auto second_ping = proxy::testing::udp_packet(client_ip, echo_ip, pong, echo_port);
  ASSERT_TRUE(runtime.block_on(client.send(second_ping)).ok());
  EXPECT_EQ(next_payload(runtime, client), pong) << "no echo while the journal's disk is held";
}

class StalledJournalTest : public ::testing::Test, public audit::testing::JournalTest {};

TEST_F(StalledJournalTest, TheServiceAnswersAndRelaysWhileTheDiskIsHeld) {
  if (!testing::NetworkNamespace::available()) GTEST_SKIP() << "needs root for a network namespace";
  testing::NetworkNamespace namespace_;
  namespace_.shell("ip addr add 203.0.113.10/32 dev lo");
  UdpEcho echo;
  audit::testing::HeldDisk disk;
  auto journal = open(365, audit::default_max_bytes, disk.sync());
  ClientThread client_thread;
  async::Runtime runtime;

  // Two connected clients; each session writes a heartbeat every 10 ms.
  async::CancellationToken sharing;
  runtime::StatusSender sharing_status(api::Status::stopped());
  auto limits = proxy::FlowLimits::create();
  std::vector<std::shared_ptr<ice::IceConn>> clients;
  std::vector<async::JoinHandle<Result<void>>> sessions;
  for (const char* id : {"u-1", "u-2"}) {
    api::RemotePeer peer{"", id, "198.51.100.7", "203.0.113.9", "10.155.0.8"};
    auto audit = audit::AuditJournal::begin_session(journal, peer);
    ASSERT_TRUE(audit.ok()) << audit.error().chain();
    auto agent = ice::make_ice_agent(ice::AgentSettings{}, {});
    ASSERT_TRUE(agent.ok()) << agent.error().chain();
    auto pair = ice::SocketPairConn::make_pair(client_thread.executor(),
                                               ice::Endpoint(asio::ip::make_address("192.0.2.1"), 3478),
                                               ice::Endpoint(asio::ip::make_address("198.51.100.7"), 40000));
    ASSERT_TRUE(pair.ok()) << pair.error().chain();
    runtime::ClientSession session{api::Api::create("https://broker.test").value(),
                                   peer,
                                   std::move(agent).value(),
                                   sharing,
                                   std::move(audit).value(),
                                   sharing_status,
                                   limits,
                                   std::make_shared<runtime::TrafficCounters>(),
                                   proxy::LocalAddresses::fixed({}),
                                   client_ip,
                                   1350,
                                   std::chrono::milliseconds(10)};
    sessions.push_back(async::spawn(runtime::serve_connected_client(std::move(session), pair->first)));
    clients.push_back(pair->second);
  }

  ServiceStatusSender service_status(api::ServiceStatus{});
  auto [commands, command_queue] = async::make_queue<ServiceCommand>(1);
  auto listener = ipc::ControlListener::bind(runtime.worker_executor(), dir.file("control.sock"));
  ASSERT_TRUE(listener.ok()) << listener.error().chain();
  auto control = async::spawn(serve_control(*listener, service_status.subscribe(), commands));

  // Whatever these find, the sessions are stopped below: tasks left running
  // would outlive the connections' thread.
  relay_and_answer_while_held(runtime, disk, *clients[0], listener->path(), [&] { return day("2026-12-15"); });

  sharing.cancel();
  for (auto& session : sessions) {
    auto ended = runtime.block_on(async::with_timeout(std::chrono::seconds(20), session.join()));
    EXPECT_TRUE(ended.ok()) << ended.error().chain();
  }
  control.abort();
  (void)runtime.block_on(async::with_timeout(std::chrono::seconds(5), control.join()));

  // Every record landed, each session's end last among its own.
  std::string journal_text = day("2026-12-15");
  for (const char* id : {"u-1", "u-2"}) {
    std::string last;
    std::regex record(R"re("event":"(\w+)".*"session_id":")re" + std::string(id) + "\"");
    for (std::sregex_iterator it(journal_text.begin(), journal_text.end(), record), end; it != end; ++it) {
      last = (*it)[1].str();
    }
    EXPECT_EQ(last, "session_end") << id;
  }
  EXPECT_NE(journal_text.find(R"("event":"flow_end","flow_id")"), std::string::npos) << journal_text;
}

}  // namespace
}  // namespace zandro::daemon
