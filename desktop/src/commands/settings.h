#pragma once

// The user's settings: the only state the desktop keeps between runs. The
// record is read by one set of rules whether it comes from the file or from
// the page, and every stored or returned record has its routing list in
// canonical form (see normalize).
//
// Reading errors never quote a value that was read: the file and the page's
// record may hold a secret (a private broker URL, say), and error texts reach
// the page's log and from there problem reports. They name the kind of fault
// and where it is, and an unknown key by its name, which is what the user has
// to find in the file.

#include <cstdint>
#include <string>

#include "api/build_values.h"
#include "api/config.h"
#include "base/result.h"
#include "json/value.h"

namespace zandro::settings {

struct Settings {
  std::string language = "ko";
  std::string country = "NN";
  uint16_t mtu = api::default_mtu;
  std::string apiUrl = api::default_broker_url;
  api::RoutingConfig routing;

  // An object of the five keys (missing ones keep their defaults, others are
  // refused) or an array of up to five values in key order.
  static Result<Settings> read(const json::Value& v);

  // The file's form: two-space indentation, no newline after the last brace.
  std::string write_pretty() const;
  // The page's form: one line, no spaces.
  void write_compact(std::string& out) const;

  bool operator==(const Settings&) const = default;
};

// Brings the routing list into canonical form: at most api::max_cidrs entries
// as given, each written as its network and prefix length, repeats dropped
// with the first occurrence kept in place. A split mode needs at least one
// entry. Nothing changes on failure.
Result<void> normalize(api::RoutingConfig& routing);

// What a session of these settings runs with: a client, with the settings'
// country, MTU, broker and routing; the language stays on the desktop.
api::EngineConfig engine_config(const Settings& settings);

// A language of the catalogue first, then the engine's own configuration
// checks; the error's message is the text to show.
Result<void> validate(const Settings& settings);

// Longest unknown key an error names, in scalar values; a longer one is cut
// and marked with "…".
inline constexpr size_t max_shown_key = 64;

// A JSON reader's error with any quoted value or variant name left out; its
// kind, the expected names and the position stay. An unknown key stays named,
// bounded and with control characters, backslashes and backticks escaped, so
// that it cannot pass for the rest of the message.
Error without_contents(const Error& error);

}  // namespace zandro::settings
