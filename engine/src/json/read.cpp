#include "json/read.h"

#include <charconv>

#include "base/utf8.h"
#include "json/write.h"

namespace zandro::json {

Error error_at(const std::string& message, Pos pos) {
  return Error(message + position_suffix(pos));
}

namespace {

std::string describe(const Value& v) {
  switch (v.kind) {
    case Kind::null: return "null";
    case Kind::boolean: return v.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::number:
      return (v.number_class == NumberClass::fraction_or_exponent ? "floating point `" : "integer `") +
             excerpt(v.text) + "`";
    case Kind::string: {
      std::string out = "string ";
      write_string(out, excerpt(v.text));
      return out;
    }
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return "value";
}

Result<uint64_t> read_unsigned(const Value& v, uint64_t max, std::string_view type) {
  if (v.kind != Kind::number || v.number_class == NumberClass::fraction_or_exponent) {
    return invalid_type(v, type);
  }
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
  if (v.number_class == NumberClass::negative_integer || ec != std::errc() || n > max) {
    return error_at("invalid value: integer `" + excerpt(v.text) + "`, expected " + std::string(type), v.pos);
  }
  return n;
}

}  // namespace

Error invalid_type(const Value& v, std::string_view expected) {
  return error_at("invalid type: " + describe(v) + ", expected " + std::string(expected), v.pos);
}

Result<std::string> read_string(const Value& v) {
  if (v.kind != Kind::string) return invalid_type(v, "a string");
  return v.text;
}

Result<uint16_t> read_u16(const Value& v) {
  return static_cast<uint16_t>(TRY(read_unsigned(v, 0xFFFF, "u16")));
}

Result<uint64_t> read_u64(const Value& v) {
  return read_unsigned(v, UINT64_MAX, "u64");
}

Result<std::vector<std::string>> read_string_list(const Value& v) {
  return read_list<std::string>(v, read_string);
}

std::string expected_names(std::span<const std::string_view> names, std::string_view none) {
  auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  switch (names.size()) {
    case 0: return std::string(none);
    case 1: return "expected " + quoted(names[0]);
    case 2: return "expected " + quoted(names[0]) + " or " + quoted(names[1]);
    default: {
      std::string out = "expected one of ";
      for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += quoted(names[i]);
      }
      return out;
    }
  }
}

Result<size_t> read_variant(const Value& v, std::string_view type_name, std::span<const std::string_view> names) {
  auto lookup = [&](const std::string& text, Pos pos) -> Result<size_t> {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == text) return i;
    }
    return error_at("unknown variant `" + excerpt(text) + "`, " + expected_names(names, "there are no variants"), pos);
  };
  if (v.kind == Kind::string) return lookup(v.text, v.pos);
  if (v.kind == Kind::object && v.members.size() == 1) {
    const Member& m = v.members[0];
    size_t index = TRY(lookup(m.key, m.key_pos));
    if (m.value.kind != Kind::null) return invalid_type(m.value, "unit variant");
    return index;
  }
  return invalid_type(v, type_name);
}

Result<void> read_record(const Value& v, std::string_view expecting, std::span<Field> fields, UnknownKeys unknown) {
  if (v.kind == Kind::array) {
    if (v.items.size() > fields.size()) {
      return error_at("invalid length " + std::to_string(v.items.size()) + ", expected fewer elements in array", v.pos);
    }
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i < v.items.size()) {
        TRY(fields[i].read(v.items[i]));
      } else if (fields[i].presence != Presence::defaulted) {
        return error_at("invalid length " + std::to_string(v.items.size()) + ", expected " + std::string(expecting) +
                            " with " + std::to_string(fields.size()) + " elements",
                        v.pos);
      }
    }
    return success();
  }
  if (v.kind != Kind::object) return invalid_type(v, expecting);

  std::vector<bool> seen(fields.size(), false);
  for (const Member& m : v.members) {
    size_t i = 0;
    while (i < fields.size() && fields[i].name != m.key) ++i;
    if (i == fields.size()) {
      if (unknown == UnknownKeys::skip) continue;
      std::vector<std::string_view> names;
      for (const Field& f : fields) names.push_back(f.name);
      return error_at("unknown field `" + excerpt(m.key) + "`, " + expected_names(names, "there are no fields"),
                      m.key_pos);
    }
    if (seen[i]) return error_at("duplicate field `" + excerpt(m.key) + "`", m.key_pos);
    seen[i] = true;
    TRY(fields[i].read(m.value));
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i] && fields[i].presence == Presence::required) {
      return error_at("missing field `" + std::string(fields[i].name) + "`", v.pos);
    }
  }
  return success();
}

}  // namespace zandro::json
