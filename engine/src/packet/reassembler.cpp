/*
 * Rebuilds IPv4 packets from fragments that may arrive in any order. push returns an unfragmented
 * packet at once and files fragments in table_ by source, destination, identification and
 * protocol. An entry gathers ordered parts, the header from the fragment at offset 0 and the total
 * from the one without the more-fragments flag. Once the parts cover that total, push joins them
 * and erases the entry.
 */
#include "packet/reassembler.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "base/random.h"
#include "base/siphash.h"
#include "packet/bytes.h"
#include "packet/fragment.h"
#include "packet/ipv4.h"

namespace zandro::packet {

namespace {

constexpr size_t max_payload_end = 65'515;
constexpr size_t max_packet_length = 65'535;

enum class Fit { fresh, repeated, overlapping };

// How [offset, offset + payload size) meets the parts. As parts never
// overlap, only the part before the offset and those starting inside the
// range can touch it, so a packet cut into thousands of small fragments
// costs a lookup per fragment rather than a pass.
Fit fit(const ReassemblyEntry& entry, size_t offset, std::span<const uint8_t> payload) {
  size_t end = offset + payload.size();
  auto next = entry.parts.lower_bound(offset);
  if (next != entry.parts.begin()) {
    const auto& [before_offset, before] = *std::prev(next);
    if (before_offset + before.size() > offset) return Fit::overlapping;
  }
  if (next == entry.parts.end() || next->first >= end) return Fit::fresh;
  const auto& [part_offset, part] = *next;
  if (part_offset == offset && std::ranges::equal(part, payload)) return Fit::repeated;
  return Fit::overlapping;
}

// Whether the parts cover [0, total) without a gap: as they never overlap,
// that is when their sizes add up to the total and the last ends there.
bool complete(const ReassemblyEntry& entry) {
  if (entry.received != *entry.total) return false;
  const auto& [last_offset, last] = *entry.parts.rbegin();
  // The sum alone can mislead: with a total of 24, parts at 0, 16 and 24 of 8 bytes each add up to
  // 24 yet leave 8 to 15 missing. Here the last part ends at 32, which gives it away.
  return last_offset + last.size() == *entry.total;
}

}  // namespace

size_t Reassembler::KeyHash::operator()(const ReassemblyKey& key) const {
  // Packing the fields into 11 bytes (4 + 4 + 2 + 1) keeps struct padding out of the hash.
  uint8_t bytes[11];
  store32(bytes, key.source);
  store32(bytes + 4, key.destination);
  store16(bytes + 8, key.identification);
  bytes[10] = key.protocol;
  return siphash(1, 3, k0, k1, std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

Reassembler::Reassembler() : table_(0, KeyHash{secure_random_u64(), secure_random_u64()}) {}

std::optional<std::vector<uint8_t>> Reassembler::push(std::span<const uint8_t> packet) {
  return push(packet, std::chrono::steady_clock::now());
}

std::optional<std::vector<uint8_t>> Reassembler::push(std::span<const uint8_t> packet,
                                                      std::chrono::steady_clock::time_point now) {
  auto header = parse_ipv4(packet);
  if (!header) return std::nullopt;
  bool more = (header->flags_and_offset & flag_more_fragments) != 0;
  size_t offset = static_cast<size_t>(header->flags_and_offset & offset_mask) * 8;
  if (!more && offset == 0) return std::vector<uint8_t>(packet.begin(), packet.end());

  size_t hl = header->header_length;
  std::span<const uint8_t> payload = packet.subspan(hl);
  size_t end = offset + payload.size();
  // Offsets count 8-byte units, so a non-last fragment of 13 bytes would end where no other
  // fragment can begin.
  if (payload.empty() || (more && payload.size() % 8 != 0) || end > max_payload_end) return std::nullopt;

  // Runs before the lookup so that a stale entry neither absorbs a new fragment nor counts toward
  // max_entries. Elapsed time is truncated to whole seconds.
  std::erase_if(table_, [now](const auto& item) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - item.second.created) >= expiry;
  });

  ReassemblyKey key{header->source, header->destination, header->identification, header->protocol};
  auto it = table_.find(key);
  if (it == table_.end()) {
    // A full table turns away new packets but still takes fragments for those under way.
    if (table_.size() >= max_entries) return std::nullopt;
    it = table_.try_emplace(key).first;
    it->second.created = now;
  }
  ReassemblyEntry& entry = it->second;

  switch (fit(entry, offset, payload)) {
    case Fit::fresh: break;
    case Fit::repeated: return std::nullopt;
    // Conflicting data discards everything gathered for the packet, while an exact repeat leaves
    // the entry as it was.
    case Fit::overlapping: table_.erase(it); return std::nullopt;
  }

  if (offset == 0) entry.header.emplace(packet.begin(), packet.begin() + static_cast<ptrdiff_t>(hl));
  if (!more) {
    if (entry.total && *entry.total != end) {
      table_.erase(it);
      return std::nullopt;
    }
    entry.total = end;
  }
  entry.parts.emplace(offset, std::vector<uint8_t>(payload.begin(), payload.end()));
  entry.received += payload.size();

  if (!entry.total || !entry.header) return std::nullopt;
  size_t length = entry.header->size() + *entry.total;
  // A header with options can pass the earlier end check and still fail here: 24 + 65,515 =
  // 65,539.
  if (length > max_packet_length) {
    table_.erase(it);
    return std::nullopt;
  }
  if (!complete(entry)) return std::nullopt;

  std::vector<uint8_t> whole = std::move(*entry.header);
  whole.reserve(length);
  for (const auto& [part_offset, bytes] : entry.parts) whole.insert(whole.end(), bytes.begin(), bytes.end());
  table_.erase(it);
  // The header still carries the first fragment's length and more-fragments flag, so both are
  // rewritten along with the checksum.
  set_length_and_fragment(whole, whole.size(), 0);
  return whole;
}

}  // namespace zandro::packet
