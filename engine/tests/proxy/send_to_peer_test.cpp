// Packets toward the client: cut to the MTU, counted only when sent whole.

#include "proxy/send_to_peer.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "async/runtime.h"
#include "client_packet.h"
#include "packet/reassembler.h"

namespace zandro::proxy {
namespace {

using namespace testing;

enum class Answer { whole, short_by_one, error };

// A connection that records what is sent and answers each send as scripted
// (whole once the script runs out).
class ScriptedConn final : public ice::IceConn {
 public:
  explicit ScriptedConn(std::deque<Answer> script) : script_(std::move(script)) {}

  Task<Result<size_t>> send(std::span<const uint8_t> datagram) override {
    sent.emplace_back(datagram.begin(), datagram.end());
    Answer answer = Answer::whole;
    if (!script_.empty()) {
      answer = script_.front();
      script_.pop_front();
    }
    if (answer == Answer::error) co_return Error("Connection refused by the scripted peer");
    co_return answer == Answer::whole ? datagram.size() : datagram.size() - 1;
  }
  Task<Result<void>> send_batch(std::span<const std::span<const uint8_t>>) override { co_return Error("not scripted"); }
  Task<Result<size_t>> recv(std::span<uint8_t>) override { co_return Error("not scripted"); }
  Result<ice::Endpoint> local_addr() const override { return Error("not scripted"); }
  std::optional<ice::Endpoint> remote_addr() const override { return std::nullopt; }
  Task<Result<void>> close() override { co_return success(); }

  std::vector<std::vector<uint8_t>> sent;

 private:
  std::deque<Answer> script_;
};

std::vector<size_t> sizes(const std::vector<std::vector<uint8_t>>& datagrams) {
  std::vector<size_t> out;
  for (const auto& d : datagrams) out.push_back(d.size());
  return out;
}

TEST(SendToPeer, FragmentsToTheMtuAndCountsOnlyWholeSends) {
  const auto fits = udp_packet(public_ip, client_ip, 1350 - 28);
  const auto large = udp_packet(public_ip, client_ip, 3000 - 28);
  auto malformed = large;
  packet::store16(&malformed[2], 2999);

  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    std::deque<Answer> script;
    std::vector<size_t> attempted;
    std::string outcome;
    uint64_t counted;
  };
  const Case cases[] = {
      {"fits the MTU", fits, {}, {1350}, "ok", 1350},
      {"three fragments", large, {}, {1348, 1348, 344}, "ok", 1348 + 1348 + 344},
      {"malformed, too large", malformed, {}, {}, "ok", 0},
      {"short send", fits, {Answer::short_by_one}, {1350}, "Short ICE send", 0},
      {"second fragment short", large, {Answer::whole, Answer::short_by_one}, {1348, 1348}, "Short ICE send", 1348},
      {"send fails", large, {Answer::error}, {1348}, "Connection refused by the scripted peer", 0},
  };

  async::Runtime runtime;
  for (const Case& c : cases) {
    ScriptedConn conn(c.script);
    ice::TrafficCounters counters;
    Result<void> sent = runtime.block_on(send_to_peer(conn, c.packet, counters, 1350));
    EXPECT_EQ(sent ? "ok" : sent.error().chain(), c.outcome) << c.name;
    EXPECT_EQ(sizes(conn.sent), c.attempted) << c.name;
    EXPECT_EQ(counters.sent.load(), c.counted) << c.name;
    EXPECT_EQ(counters.received.load(), 0u) << c.name;
  }
}

TEST(SendToPeer, FragmentsRebuildThePacket) {
  const auto large = udp_packet(public_ip, client_ip, 3000 - 28);
  async::Runtime runtime;
  ScriptedConn conn({});
  ice::TrafficCounters counters;
  ASSERT_TRUE(runtime.block_on(send_to_peer(conn, large, counters, 1350)).ok());

  packet::Reassembler reassembler;
  std::optional<std::vector<uint8_t>> whole;
  for (const auto& fragment : conn.sent) {
    EXPECT_FALSE(whole.has_value()) << "complete before the last fragment";
    whole = reassembler.push(fragment);
  }
  ASSERT_TRUE(whole.has_value());
  // Identification and header checksum are new; everything else is the packet.
  EXPECT_TRUE(std::equal(whole->begin() + 20, whole->end(), large.begin() + 20, large.end()));
  EXPECT_TRUE(std::equal(whole->begin() + 12, whole->begin() + 20, large.begin() + 12));
}

}  // namespace
}  // namespace zandro::proxy
