#include "base/error.h"

#include <cstring>
#include <utility>

namespace zandro {

Error::Error(std::string message, ErrorKind kind) : kind_(kind), message_(std::move(message)) {}

Error::Error(std::string message, Error cause)
    : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

Error Error::system(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  Error e(strerror_r(code, buf, sizeof buf), ErrorKind::system);
  e.os_code_ = code;
  return e;
}

Error Error::timed_out() {
  return Error("deadline has elapsed", ErrorKind::timed_out);
}

Error Error::no_peers_available() {
  return Error("No peers available for the selected country", ErrorKind::no_peers_available);
}

Error Error::context(std::string outer) const& {
  return Error(std::move(outer), *this);
}

Error Error::context(std::string outer) && {
  return Error(std::move(outer), std::move(*this));
}

std::string Error::chain() const {
  std::string out = message_;
  for (const Error* e = cause(); e != nullptr; e = e->cause()) {
    out += ": ";
    out += e->message();
  }
  return out;
}

}  // namespace zandro
