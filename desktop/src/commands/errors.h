#pragma once

// The texts that command bodies answer the page with when something below
// them fails: one sentence each, never a chain of causes, so that the page can
// show it as it stands.

#include <glib.h>

#include <string>

#include "base/error.h"

namespace zandro::errors {

// The outermost message; the causes are dropped.
std::string error_text(const Error& error);

// The whole chain, outermost first, joined by ": ", each operating-system
// error in it written as io_error_text writes it.
std::string chain_text(const Error& error);

// The system's description of an operating-system error, then " (os error N)";
// an error the program built itself keeps its own message.
std::string io_error_text(int code);
std::string io_error_text(const Error& error);

// The message of a GLib error, which it frees.
std::string gerror_text(GError* error);

// Reader errors already name their line and column.
inline std::string json_error_text(const Error& error) {
  return error.message();
}

// The final rename of a temporary file failed with `code`.
std::string persist_error_text(int code);

inline std::string report_error_text(const Error& error) {
  return error.message();
}

}  // namespace zandro::errors
