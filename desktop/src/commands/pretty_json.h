#pragma once

// JSON for people to read, as the problem report shows it: members in the
// order they were written, two spaces per level, "key": value, no final line
// feed. Empty arrays and objects stay on one line.

#include <string>

#include "json/value.h"

namespace zandro::json {

std::string write_pretty(const Value& v);

}  // namespace zandro::json
