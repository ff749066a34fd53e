#pragma once

// How the engine reports the failure that ends it, on standard error: the
// error's whole chain, one cause a line. The texts are the errors' own, which
// never hold secrets.

#include <string>

#include "base/error.h"

namespace zandro::main {

// The text printed when the engine fails: "Error: " and the outermost message,
// then, if there are causes, a blank line, "Caused by:" and one line per cause,
// nearest first. Every line ends with a line feed.
std::string format_error_report(const Error& error);

}  // namespace zandro::main
