#include "json/write.h"

#include <algorithm>
#include <vector>

namespace zandro::json {

void write_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
  }
  out.append(s.substr(run));
  out += '"';
}

namespace {

// The bytes write_string spends on one byte of its input.
size_t escaped_size(unsigned char c) {
  if (c >= 0x20 && c != '"' && c != '\\') return 1;
  switch (c) {
    case '"':
    case '\\':
    case '\b':
    case '\f':
    case '\n':
    case '\r':
    case '\t': return 2;
    default: return 6;
  }
}

}  // namespace

size_t string_size(std::string_view s) {
  size_t size = 2;
  for (char c : s) size += escaped_size(static_cast<unsigned char>(c));
  return size;
}

std::string fit_string(std::string_view s, size_t max_size) {
  static constexpr std::string_view ellipsis = "\xE2\x80\xA6";
  if (string_size(s) <= max_size) return std::string(s);
  size_t budget = max_size >= 2 + ellipsis.size() ? max_size - 2 - ellipsis.size() : 0;
  size_t cut = 0;
  for (size_t used = 0; cut < s.size(); ++cut) {
    used += escaped_size(static_cast<unsigned char>(s[cut]));
    if (used > budget) break;
  }
  // Back to the start of the character the cut fell in (at most three
  // continuation bytes: a longer run is no UTF-8 anyway).
  for (int back = 0; back < 3 && cut > 0 && cut < s.size() && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80;
       ++back) {
    --cut;
  }
  return std::string(s.substr(0, cut)) + std::string(ellipsis);
}

void write_u64(std::string& out, uint64_t n) {
  out += std::to_string(n);
}

void write_null(std::string& out) {
  out += "null";
}

void write_value(std::string& out, const Value& v) {
  switch (v.kind) {
    case Kind::null: write_null(out); return;
    case Kind::boolean: out += v.boolean ? "true" : "false"; return;
    case Kind::number: out += v.text; return;
    case Kind::string: write_string(out, v.text); return;
    case Kind::array: write_list(out, v.items, [](std::string& o, const Value& item) { write_value(o, item); }); return;
    case Kind::object: {
      // Stable sort keeps document order among equal keys, so the last of a
      // repeated key is the one written.
      std::vector<const Member*> sorted;
      sorted.reserve(v.members.size());
      for (const Member& m : v.members) sorted.push_back(&m);
      std::stable_sort(sorted.begin(), sorted.end(), [](const Member* a, const Member* b) { return a->key < b->key; });
      ObjectWriter w(out);
      for (size_t i = 0; i < sorted.size(); ++i) {
        if (i + 1 < sorted.size() && sorted[i + 1]->key == sorted[i]->key) continue;
        write_value(w.key(sorted[i]->key), sorted[i]->value);
      }
      w.end();
      return;
    }
  }
}

std::string& ObjectWriter::key(std::string_view k) {
  if (!first_) out_ += ',';
  first_ = false;
  write_string(out_, k);
  out_ += ':';
  return out_;
}

}  // namespace zandro::json
