#include "ice/socket_pair_conn.h"

#include <gtest/gtest.h>

#include <chrono>

#include "async/runtime.h"
#include "async/task.h"
#include "async/timeout.h"
#include "support/recv_one.h"

namespace zandro::ice {
namespace {

using namespace std::chrono_literals;

const Endpoint exit_address(boost::asio::ip::make_address("198.51.100.1"), 40000);
const Endpoint client_address(boost::asio::ip::make_address("203.0.113.9"), 50000);

std::string outcome(const Result<size_t>& r) {
  return r ? std::to_string(*r) : r.error().chain();
}

struct Seen {
  std::string sent;
  std::string received;
  std::string batch;
  std::string after_close;
};

Task<Result<Seen>> use_pair(std::shared_ptr<IceConn> exit_peer, std::shared_ptr<IceConn> client) {
  Seen seen;
  const std::vector<uint8_t> one(1350, 7);
  Result<size_t> sent = co_await client->send(one);
  seen.sent = outcome(sent);

  std::vector<uint8_t> buffer(2000);
  Result<size_t> received = co_await test_support::recv_one(*exit_peer, buffer);
  seen.received = outcome(received);

  const std::vector<uint8_t> small(3, 1);
  const std::vector<uint8_t> empty;
  const std::span<const uint8_t> batch[] = {one, small, empty};
  Result<void> sent_batch = co_await exit_peer->send_batch(batch);
  if (!sent_batch) co_return std::move(sent_batch).error();
  for (int i = 0; i < 3; ++i) {
    received = co_await test_support::recv_one(*client, buffer);
    seen.batch += (i ? " " : "") + outcome(received);
  }

  // A receiver waiting when the connection closes is woken with an error.
  auto waiting = async::spawn(test_support::recv_one(*exit_peer, buffer));
  co_await async::sleep_for(20ms);
  Result<void> closed = co_await exit_peer->close();
  if (!closed) co_return std::move(closed).error();
  Result<Result<size_t>> joined = co_await waiting.join();
  seen.after_close = joined ? outcome(*joined) : joined.error().chain();
  co_return seen;
}

TEST(SocketPairConn, WholeDatagramsEachWay) {
  async::Runtime runtime;
  auto pair = SocketPairConn::make_pair(runtime.worker_executor(), exit_address, client_address);
  ASSERT_TRUE(pair.ok()) << pair.error().chain();
  auto [exit_peer, client] = std::move(pair).value();
  EXPECT_EQ(*exit_peer->remote_addr(), client_address);
  EXPECT_EQ(*client->remote_addr(), exit_address);

  auto seen = runtime.block_on(async::with_timeout(10s, use_pair(exit_peer, client)));
  ASSERT_TRUE(seen.ok()) << seen.error().chain();
  EXPECT_EQ(seen->sent, "1350");
  EXPECT_EQ(seen->received, "1350");
  EXPECT_EQ(seen->batch, "1350 3 0");
  EXPECT_EQ(seen->after_close, "Operation canceled");
}

Task<Result<std::vector<std::string>>> receive_bursts(std::shared_ptr<IceConn> exit_peer,
                                                      std::shared_ptr<IceConn> client) {
  const std::vector<uint8_t> one(1350, 7);
  const std::vector<uint8_t> small(3, 1);
  const std::vector<uint8_t> empty;
  const std::span<const uint8_t> batch[] = {one, small, empty};
  Result<void> sent = co_await client->send_batch(batch);
  if (!sent) co_return std::move(sent).error();

  std::vector<std::string> bursts;
  std::vector<Datagram> out;
  for (int i = 0; i < 2; ++i) {
    Result<void> received = co_await exit_peer->recv_batch(out, 2);
    if (!received) co_return std::move(received).error();
    std::string sizes;
    for (const Datagram& d : out) sizes += (sizes.empty() ? "" : " ") + std::to_string(d.size());
    bursts.push_back(sizes);
  }
  // A receiver waiting when the connection closes is woken with an error.
  auto waiting = async::spawn(exit_peer->recv_batch(out, 2));
  co_await async::sleep_for(20ms);
  Result<void> closed = co_await exit_peer->close();
  if (!closed) co_return std::move(closed).error();
  Result<Result<void>> joined = co_await waiting.join();
  bursts.push_back(!joined ? joined.error().chain() : *joined ? "received" : joined->error().chain());
  co_return bursts;
}

TEST(SocketPairConn, BurstsTakeWhatIsQueuedUpToTheLimitInOrder) {
  async::Runtime runtime;
  auto pair = SocketPairConn::make_pair(runtime.worker_executor(), exit_address, client_address);
  ASSERT_TRUE(pair.ok()) << pair.error().chain();
  auto [exit_peer, client] = std::move(pair).value();
  auto bursts = runtime.block_on(async::with_timeout(10s, receive_bursts(exit_peer, client)));
  ASSERT_TRUE(bursts.ok()) << bursts.error().chain();
  EXPECT_EQ(*bursts, (std::vector<std::string>{"1350 3", "0", "Operation canceled"}));
}

}  // namespace
}  // namespace zandro::ice
