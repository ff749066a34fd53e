#include "url/ipv6.h"

#include <optional>
#include <utility>

#include "url/ascii.h"

namespace zandro::url {
namespace {

Error invalid() {
  return Error("invalid IPv6 address");
}

class Ipv6Parser {
 public:
  explicit Ipv6Parser(std::string_view s) : s_(s) {}

  Result<Ipv6Address> parse() {
    if (peek() == ':') {
      if (peek(1) != ':') return invalid();
      i_ += 2;
      compress_ = ++piece_;
    }
    while (i_ < s_.size()) {
      if (piece_ == 8) return invalid();
      if (peek() == ':') {
        if (compress_) return invalid();
        ++i_;
        compress_ = ++piece_;
        continue;
      }
      size_t start = i_;
      unsigned value = 0;
      while (i_ - start < 4 && hex_value(peek()) >= 0) value = value * 16 + hex_value(s_[i_++]);
      if (peek() == '.') {
        if (i_ == start) return invalid();
        i_ = start;
        TRY(ipv4_tail());
        break;
      }
      if (peek() == ':') {
        ++i_;
        if (i_ == s_.size()) return invalid();
      } else if (i_ < s_.size()) {
        return invalid();
      }
      address_[piece_++] = static_cast<uint16_t>(value);
    }
    if (compress_) {
      // Move the pieces after "::" to the end; the zeros they leave fill the gap.
      size_t after = piece_ - *compress_;
      for (size_t k = 0; k < after; ++k) std::swap(address_[7 - k], address_[piece_ - 1 - k]);
    } else if (piece_ != 8) {
      return invalid();
    }
    return address_;
  }

 private:
  char peek(size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }

  // Four decimal numbers of at most 255 without leading zeros, filling two pieces.
  Result<void> ipv4_tail() {
    if (piece_ > 6) return invalid();
    int numbers_seen = 0;
    while (i_ < s_.size()) {
      if (numbers_seen > 0) {
        if (peek() != '.' || numbers_seen == 4) return invalid();
        ++i_;
      }
      if (!is_ascii_digit(peek())) return invalid();
      std::optional<unsigned> number;
      while (is_ascii_digit(peek())) {
        unsigned digit = s_[i_++] - '0';
        if (number == 0u) return invalid();
        number = number.value_or(0) * 10 + digit;
        if (*number > 255) return invalid();
      }
      address_[piece_] = static_cast<uint16_t>(address_[piece_] * 0x100 + *number);
      ++numbers_seen;
      if (numbers_seen == 2 || numbers_seen == 4) ++piece_;
    }
    if (numbers_seen != 4) return invalid();
    return success();
  }

  std::string_view s_;
  size_t i_ = 0;
  size_t piece_ = 0;
  std::optional<size_t> compress_;
  Ipv6Address address_{};
};

}  // namespace

Result<Ipv6Address> parse_ipv6(std::string_view text) {
  return Ipv6Parser(text).parse();
}

std::string serialize_ipv6(const Ipv6Address& address) {
  // The first longest run of zero pieces, if it is at least two long.
  size_t run_start = 8, run_length = 1;
  for (size_t i = 0; i < 8;) {
    size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > run_length) {
      run_start = i;
      run_length = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char hex_digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < 8; ++i) {
    if (i == run_start) {
      out += i == 0 ? "::" : ":";
      i += run_length - 1;
      continue;
    }
    uint16_t piece = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned digit = (piece >> shift) & 0xf;
      if (digit != 0 || started || shift == 0) {
        out += hex_digits[digit];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  return out;
}

}  // namespace zandro::url
