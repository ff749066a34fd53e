#pragma once

// The twelve languages the application offers, built into the program. The
// back end needs only two things from it: whether a settings record names one
// of its codes, and the executable chooser's texts in that language. The page
// carries the same table; both must list the same codes in the same order.

#include <map>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zandro::i18n {

struct Chooser {
  std::string title;
  std::string select;
  std::string cancel;
};

struct Language {
  Chooser chooser;
};

using Catalog = std::map<std::string, Language, std::less<>>;

// Built on the first call, under a once-only guard, and never changed after.
// A built-in text that does not read is a fault of the build: the first call
// throws std::logic_error("Invalid bundled language catalog").
const Catalog& catalog();

// By exact, case-sensitive code; null when the code is not offered.
const Language* find_language(std::string_view code);

// Reads a catalogue text: an object of codes, each holding a `chooser` object
// with its three texts; other keys are passed over.
Result<Catalog> read_catalog(std::string_view text);

// The built-in text.
std::string_view bundled_catalog_text();

}  // namespace zandro::i18n
