/*
 * Renders a JSON value as indented text in one recursive walk that appends to a single string.
 * Each level passes depth + 1 to its children and closes its bracket at its own depth.
 */
#include "commands/pretty_json.h"

#include "json/write.h"

namespace zandro::json {

namespace {

void newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

void write(std::string& out, const Value& v, int depth) {
  switch (v.kind) {
    case Kind::null: out += "null"; return;
    case Kind::boolean: out += v.boolean ? "true" : "false"; return;
    // The number's stored text is copied as it stands, so a long integer loses no digits on the
    // way.
    case Kind::number: out += v.text; return;
    case Kind::string: write_string(out, v.text); return;
    case Kind::array:
      if (v.items.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (size_t i = 0; i < v.items.size(); ++i) {
        // The comma goes before every item but the first, which leaves none after the last.
        if (i > 0) out += ',';
        newline(out, depth + 1);
        write(out, v.items[i], depth + 1);
      }
      newline(out, depth);
      out += ']';
      return;
    case Kind::object:
      if (v.members.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      for (size_t i = 0; i < v.members.size(); ++i) {
        if (i > 0) out += ',';
        newline(out, depth + 1);
        write_string(out, v.members[i].key);
        out += ": ";
        write(out, v.members[i].value, depth + 1);
      }
      newline(out, depth);
      out += '}';
      return;
  }
}

}  // namespace

std::string write_pretty(const Value& v) {
  std::string out;
  write(out, v, 0);
  return out;
}

}  // namespace zandro::json
