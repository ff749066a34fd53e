/*
 * Walks UTF-8 text one scalar value at a time to trim, count and cut it. The other functions move
 * through a string by next_scalar alone, which is what keeps their offsets on sequence boundaries.
 */
#include "commands/unicode_text.h"

#include <algorithm>

namespace zandro::text {

namespace {

size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  return 2;
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// `at` must be below s.size(). The length is capped at the bytes left, so a sequence cut off at
// the end is not read past.
char32_t next_scalar(std::string_view s, size_t& at) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  size_t length = std::min(sequence_length(byte(at)), s.size() - at);
  // For E2 82 AC the mask is 0x7F >> 3 = 0x0F, leaving 2; the next bytes make it 0x82, then
  // 0x20AC.
  char32_t c = length == 1 ? byte(at) : byte(at) & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) c = (c << 6) | (byte(at + i) & 0x3F);
  at += length;
  return c;
}

std::string_view trim(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t next = begin;
    if (!is_white_space(next_scalar(s, next))) break;
    begin = next;
  }
  size_t end = begin;
  // `end` follows the last non-white scalar: " a b " gives begin 1 and end 4.
  for (size_t at = begin; at < s.size();) {
    bool white = is_white_space(next_scalar(s, at));
    if (!white) end = at;
  }
  return s.substr(begin, end - begin);
}

size_t scalar_count(std::string_view s) {
  size_t count = 0;
  for (size_t at = 0; at < s.size(); ++count) next_scalar(s, at);
  return count;
}

std::string_view first_scalars(std::string_view s, size_t limit) {
  size_t at = 0;
  for (size_t taken = 0; taken < limit && at < s.size(); ++taken) next_scalar(s, at);
  return s.substr(0, at);
}

}  // namespace zandro::text
