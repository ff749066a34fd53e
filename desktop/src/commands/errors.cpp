/*
 * Builds the error texts for the page, from the outermost message alone to the full chain of
 * causes.
 */
#include "commands/errors.h"

#include <cstring>

namespace zandro::errors {

std::string error_text(const Error& error) {
  return error.message();
}

std::string chain_text(const Error& error) {
  std::string out = io_error_text(error);
  for (const Error* cause = error.cause(); cause != nullptr; cause = cause->cause()) {
    out += ": ";
    out += io_error_text(*cause);
  }
  return out;
}

std::string io_error_text(int code) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in buffer.
  return std::string(strerror_r(code, buffer, sizeof buffer)) + " (os error " + std::to_string(code) + ")";
}

std::string io_error_text(const Error& error) {
  // A system error with code 0 has no description worth showing, so it falls back to its message.
  if (error.is(ErrorKind::system) && error.os_code() != 0) return io_error_text(error.os_code());
  return error.message();
}

// Takes ownership of the error: the message is copied before the free, and a null error or message
// gives an empty text.
std::string gerror_text(GError* error) {
  std::string text = error && error->message ? error->message : "";
  if (error) g_error_free(error);
  return text;
}

std::string persist_error_text(int code) {
  return "failed to persist temporary file: " + io_error_text(code);
}

}  // namespace zandro::errors
