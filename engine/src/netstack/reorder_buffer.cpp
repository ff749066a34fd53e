#include "netstack/reorder_buffer.h"

#include <algorithm>

namespace zandro::netstack {

bool ReorderBuffer::insert(uint32_t seq, std::span<const uint8_t> data, bool within_budget) {
  if (data.empty()) return true;
  uint32_t end = seq + static_cast<uint32_t>(data.size());
  // The ranges that overlap or touch [seq, end) merge with it.
  auto first = std::find_if(ranges_.begin(), ranges_.end(), [&](const Range& r) { return seq_ge(r.end(), seq); });
  auto last = first;
  size_t held = 0;  // of [seq, end)
  while (last != ranges_.end() && seq_le(last->seq, end)) {
    uint32_t from = seq_lt(last->seq, seq) ? seq : last->seq;
    uint32_t to = seq_lt(last->end(), end) ? last->end() : end;
    if (seq_lt(from, to)) held += to - from;
    ++last;
  }
  last_seq_ = seq;
  if (first == last && ranges_.size() >= max_ranges) return false;
  size_t added = data.size() - held;
  if (!account_->charge(added, within_budget)) return false;
  bytes_ += added;
  if (first == last) {
    ranges_.insert(first, Range{seq, std::vector<uint8_t>(data.begin(), data.end())});
    return true;
  }
  Range merged{seq_lt(first->seq, seq) ? first->seq : seq, {}};
  auto back = std::prev(last);
  uint32_t merged_end = seq_gt(back->end(), end) ? back->end() : end;
  merged.data.reserve(merged_end - merged.seq);
  // Walk the new range and the held ones in order, taking each byte once.
  uint32_t at = merged.seq;
  auto add = [&](uint32_t from, std::span<const uint8_t> bytes) {
    uint32_t bytes_end = from + static_cast<uint32_t>(bytes.size());
    if (seq_le(bytes_end, at)) return;
    if (seq_lt(from, at)) bytes = bytes.subspan(at - from);
    merged.data.insert(merged.data.end(), bytes.begin(), bytes.end());
    at = bytes_end;
  };
  for (auto it = first; it != last; ++it) {
    if (seq_lt(seq, it->seq) && seq_lt(at, it->seq)) {
      add(seq, data.first(std::min<size_t>(data.size(), it->seq - seq)));
    }
    add(it->seq, it->data);
  }
  add(seq, data);
  *first = std::move(merged);
  ranges_.erase(std::next(first), last);
  return true;
}

size_t ReorderBuffer::sack_blocks(std::span<SackBlock> out) const {
  size_t n = 0;
  auto touched = std::find_if(ranges_.begin(), ranges_.end(),
                              [&](const Range& r) { return seq_le(r.seq, last_seq_) && seq_lt(last_seq_, r.end()); });
  if (touched != ranges_.end() && n < out.size()) out[n++] = {touched->seq, touched->end()};
  for (auto it = ranges_.begin(); it != ranges_.end() && n < out.size(); ++it) {
    if (it != touched) out[n++] = {it->seq, it->end()};
  }
  return n;
}

size_t ReorderBuffer::memory() const {
  size_t total = ranges_.capacity() * sizeof(Range);
  for (const auto& r : ranges_) total += r.data.capacity();
  return total;
}

void ReorderBuffer::release(const Range& range) {
  account_->refund(range.data.size());
  bytes_ -= range.data.size();
}

void ReorderBuffer::clear() {
  for (const auto& r : ranges_) release(r);
  ranges_.clear();
  ranges_.shrink_to_fit();
}

}  // namespace zandro::netstack
