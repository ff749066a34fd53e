#pragma once

// The engine's command line: which mode to run (service, foreground client or
// exit peer, launcher) and its options. Parsing is pure: it neither prints nor
// exits, and hands help, version and usage errors back to main() as text.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/build_values.h"

namespace zandro::main {

inline constexpr const char* default_api_url = api::default_broker_url;

// The command line, parsed. A flag is true only when it was given; the valued
// options hold their defaults when not given.
struct Args {
  bool launch_app = false;
  // The arguments after "--", raw bytes.
  std::vector<std::string> app_command;
  bool stdio = false;
  bool daemon = false;
  bool client = false;
  // A file-system path, raw bytes.
  std::optional<std::string> socket;
  bool server = false;
  std::string country = "NN";
  uint16_t mtu = api::default_mtu;
  std::string api_url = default_api_url;

  bool operator==(const Args&) const = default;
};

// The command line ends the process before anything starts: help, version or a
// usage error.
struct CommandLineExit {
  enum class Stream { out, err };

  std::string text;
  Stream stream;
  int status;
};

// argv[0] names the program in the usage line; the rest are the arguments.
std::variant<Args, CommandLineExit> parse_command_line(int argc, const char* const* argv);

}  // namespace zandro::main
