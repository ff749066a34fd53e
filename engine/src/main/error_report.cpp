#include "main/error_report.h"

#include <cstdio>
#include <string_view>

namespace zandro::main {
namespace {

// Writes `message` after `first_prefix`, continuing each further line of it
// under `indent` so it stays visibly part of the same cause.
void append_indented(std::string& out, std::string_view first_prefix, std::string_view indent,
                     std::string_view message) {
  out += first_prefix;
  for (size_t start = 0;;) {
    size_t end = message.find('\n', start);
    out += message.substr(start, end - start);
    out += '\n';
    if (end == std::string_view::npos) return;
    out += indent;
    start = end + 1;
  }
}

}  // namespace

std::string format_error_report(const Error& error) {
  std::string out = "Error: " + error.message() + "\n";
  const Error* first = error.cause();
  if (first == nullptr) return out;

  out += "\nCaused by:\n";
  if (first->cause() == nullptr) {
    append_indented(out, "    ", "    ", first->message());
    return out;
  }
  int index = 0;
  for (const Error* e = first; e != nullptr; e = e->cause()) {
    char number[16];
    std::snprintf(number, sizeof number, "%5d: ", index++);
    append_indented(out, number, "       ", e->message());
  }
  return out;
}

}  // namespace zandro::main
