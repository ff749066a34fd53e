#pragma once

// Reassembly of the IPv4 fragments that arrive from one client, within fixed
// limits of time, count and size.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace zandro::packet {

struct ReassemblyKey {
  uint32_t source;
  uint32_t destination;
  uint16_t identification;
  uint8_t protocol;

  bool operator==(const ReassemblyKey&) const = default;
};

struct ReassemblyEntry {
  std::chrono::steady_clock::time_point created;
  std::optional<size_t> total;                   // payload length, once the last fragment is seen
  std::optional<std::vector<uint8_t>> header;    // of the fragment at offset 0, options included
  std::map<size_t, std::vector<uint8_t>> parts;  // payload by byte offset; never overlapping
  size_t received = 0;                           // payload bytes in the parts
};

class Reassembler {
 public:
  static constexpr size_t max_entries = 64;
  static constexpr std::chrono::seconds expiry{30};

  Reassembler();

  // A whole packet: a copy of a packet that is no fragment, or the packet
  // that this fragment completes. Nothing for malformed packets, for
  // fragments refused by the limits and for fragments that leave their
  // packet incomplete.
  std::optional<std::vector<uint8_t>> push(std::span<const uint8_t> packet);
  std::optional<std::vector<uint8_t>> push(std::span<const uint8_t> packet, std::chrono::steady_clock::time_point now);

  // Packets with fragments pending.
  size_t pending() const { return table_.size(); }

 private:
  // Keyed with secret random keys, so that a client cannot choose fragments
  // that all land in one bucket.
  struct KeyHash {
    uint64_t k0;
    uint64_t k1;
    size_t operator()(const ReassemblyKey& key) const;
  };

  std::unordered_map<ReassemblyKey, ReassemblyEntry, KeyHash> table_;
};

}  // namespace zandro::packet
