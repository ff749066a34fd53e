#include "json/parse.h"

#include <string>

namespace zandro::json {

std::string position_suffix(Pos pos) {
  if (pos.line == 0) return {};
  return " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
}

namespace {

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<Value> document() {
    Value v = TRY(value(1));
    skip_space();
    if (i_ < s_.size()) return fail_at_byte("trailing characters");
    return v;
  }

 private:
  // Position after the first `consumed` bytes; newlines occur only in white
  // space, where skip_space keeps the line count.
  Pos pos_after(size_t consumed) const { return Pos{line_, static_cast<uint32_t>(consumed - line_start_)}; }
  Pos here() const { return pos_after(i_); }

  Error fail(const std::string& what, Pos pos) const { return Error(what + position_suffix(pos)); }
  // A failure caused by the byte at i_ (which counts as read).
  Error fail_at_byte(const std::string& what) const { return fail(what, pos_after(i_ + 1)); }
  Error fail_eof(const std::string& what) const { return fail(what, here()); }

  void skip_space() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '\n') {
        ++line_;
        line_start_ = i_ + 1;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        return;
      }
      ++i_;
    }
  }

  Result<Value> value(int depth) {
    skip_space();
    if (i_ >= s_.size()) return fail_eof("EOF while parsing a value");
    switch (s_[i_]) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': {
        Value v;
        v.kind = Kind::string;
        v.text = TRY(string());
        v.pos = here();
        return v;
      }
      case 't': return literal("true", Kind::boolean, true);
      case 'f': return literal("false", Kind::boolean, false);
      case 'n': return literal("null", Kind::null, false);
      default:
        if (s_[i_] == '-' || (s_[i_] >= '0' && s_[i_] <= '9')) return number();
        return fail_at_byte("expected value");
    }
  }

  Result<Value> literal(std::string_view word, Kind kind, bool b) {
    for (char c : word) {
      if (i_ >= s_.size()) return fail_eof("EOF while parsing a value");
      if (s_[i_] != c) return fail_at_byte("expected ident");
      ++i_;
    }
    Value v;
    v.kind = kind;
    v.boolean = b;
    v.pos = here();
    return v;
  }

  bool digit_at(size_t k) const { return k < s_.size() && s_[k] >= '0' && s_[k] <= '9'; }

  Result<Value> number() {
    size_t start = i_;
    Value v;
    v.kind = Kind::number;
    v.number_class = NumberClass::unsigned_integer;
    if (s_[i_] == '-') {
      v.number_class = NumberClass::negative_integer;
      ++i_;
    }
    if (!digit_at(i_)) return i_ < s_.size() ? fail_at_byte("invalid number") : fail_eof("EOF while parsing a value");
    if (s_[i_] == '0') {
      ++i_;
      if (digit_at(i_)) return fail_at_byte("invalid number");
    } else {
      while (digit_at(i_)) ++i_;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digit_at(i_)) return i_ < s_.size() ? fail_at_byte("invalid number") : fail_eof("EOF while parsing a value");
      while (digit_at(i_)) ++i_;
      v.number_class = NumberClass::fraction_or_exponent;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digit_at(i_)) return i_ < s_.size() ? fail_at_byte("invalid number") : fail_eof("EOF while parsing a value");
      while (digit_at(i_)) ++i_;
      v.number_class = NumberClass::fraction_or_exponent;
    }
    v.text.assign(s_.substr(start, i_ - start));
    v.pos = here();
    return v;
  }

  Result<unsigned> hex4() {
    unsigned cp = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) return fail_eof("EOF while parsing a string");
      char c = s_[i_];
      unsigned d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return fail_at_byte("invalid escape");
      }
      cp = cp * 16 + d;
      ++i_;
    }
    return cp;
  }

  static void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  Result<void> escape(std::string& out) {
    if (i_ >= s_.size()) return fail_eof("EOF while parsing a string");
    char c = s_[i_++];
    switch (c) {
      case '"': out += '"'; return success();
      case '\\': out += '\\'; return success();
      case '/': out += '/'; return success();
      case 'b': out += '\b'; return success();
      case 'f': out += '\f'; return success();
      case 'n': out += '\n'; return success();
      case 'r': out += '\r'; return success();
      case 't': out += '\t'; return success();
      case 'u': break;
      default: --i_; return fail_at_byte("invalid escape");
    }
    unsigned cp = TRY(hex4());
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_eof("lone trailing surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
        return fail_eof("lone leading surrogate in hex escape");
      }
      i_ += 2;
      unsigned low = TRY(hex4());
      if (low < 0xDC00 || low > 0xDFFF) return fail_eof("lone leading surrogate in hex escape");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, cp);
    return success();
  }

  // Checks one UTF-8 sequence starting at i_ (a byte >= 0x80) and copies it.
  Result<void> utf8_sequence(std::string& out) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s_[k]); };
    unsigned char lead = b(i_);
    size_t len;
    unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      len = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      len = 3;
      if (lead == 0xE0) lo = 0xA0;  // no overlong forms
      if (lead == 0xED) hi = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      len = 4;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return fail_at_byte("invalid unicode code point");
    }
    for (size_t k = 1; k < len; ++k) {
      if (i_ + k >= s_.size()) return fail(std::string("EOF while parsing a string"), pos_after(s_.size()));
      unsigned c = b(i_ + k);
      unsigned min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
      if (c < min || c > max) return fail(std::string("invalid unicode code point"), pos_after(i_ + k + 1));
    }
    out.append(s_.substr(i_, len));
    i_ += len;
    return success();
  }

  // Reads a string starting at its opening quote; leaves i_ after the closing one.
  Result<std::string> string() {
    std::string out;
    ++i_;
    while (true) {
      size_t run = i_;
      while (i_ < s_.size()) {
        auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++i_;
      }
      out.append(s_.substr(run, i_ - run));
      if (i_ >= s_.size()) return fail_eof("EOF while parsing a string");
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return out;
      }
      if (c == '\\') {
        ++i_;
        TRY(escape(out));
      } else if (c < 0x20) {
        return fail_at_byte("control character (\\u0000-\\u001F) found while parsing a string");
      } else {
        TRY(utf8_sequence(out));
      }
    }
  }

  Result<Value> array(int depth) {
    if (depth > max_depth) return fail_at_byte("recursion limit exceeded");
    ++i_;
    Value v;
    v.kind = Kind::array;
    skip_space();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      v.pos = here();
      return v;
    }
    while (true) {
      v.items.push_back(TRY(value(depth + 1)));
      skip_space();
      if (i_ >= s_.size()) return fail_eof("EOF while parsing a list");
      char c = s_[i_];
      if (c == ']') {
        ++i_;
        v.pos = here();
        return v;
      }
      if (c != ',') return fail_at_byte("expected `,` or `]`");
      ++i_;
      skip_space();
      if (i_ < s_.size() && s_[i_] == ']') return fail_at_byte("trailing comma");
    }
  }

  Result<Value> object(int depth) {
    if (depth > max_depth) return fail_at_byte("recursion limit exceeded");
    ++i_;
    Value v;
    v.kind = Kind::object;
    skip_space();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      v.pos = here();
      return v;
    }
    while (true) {
      skip_space();
      if (i_ >= s_.size()) return fail_eof("EOF while parsing an object");
      if (s_[i_] != '"') return fail_at_byte("key must be a string");
      Member m;
      m.key = TRY(string());
      m.key_pos = here();
      skip_space();
      if (i_ >= s_.size()) return fail_eof("EOF while parsing an object");
      if (s_[i_] != ':') return fail_at_byte("expected `:`");
      ++i_;
      m.value = TRY(value(depth + 1));
      v.members.push_back(std::move(m));
      skip_space();
      if (i_ >= s_.size()) return fail_eof("EOF while parsing an object");
      char c = s_[i_];
      if (c == '}') {
        ++i_;
        v.pos = here();
        return v;
      }
      if (c != ',') return fail_at_byte("expected `,` or `}`");
      ++i_;
      skip_space();
      if (i_ < s_.size() && s_[i_] == '}') return fail_at_byte("trailing comma");
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  uint32_t line_ = 1;
  size_t line_start_ = 0;
};

}  // namespace

Result<Value> parse(std::string_view text) {
  return Parser(text).document();
}

Value Value::string(std::string s) {
  Value v;
  v.kind = Kind::string;
  v.text = std::move(s);
  return v;
}

Value Value::unsigned_number(uint64_t n) {
  Value v;
  v.kind = Kind::number;
  v.text = std::to_string(n);
  return v;
}

}  // namespace zandro::json
