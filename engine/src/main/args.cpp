#include "main/args.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "base/utf8.h"
#include "base/version.h"

namespace zandro::main {
namespace {

constexpr std::string_view engine_program_name = "zandro-engine";
constexpr std::string_view about_text =
    "Zandro VPN engine: shares this machine as an exit peer and connects it to the VPN";

enum class Id { launch_app, stdio, daemon, client, socket, server, country, mtu, api_url, help, version };

struct Option {
  Id id;
  std::string_view name;        // without the leading "--"
  std::string_view value_name;  // empty for a flag
  std::string_view help;
  // The run modes exclude one another.
  bool mode = false;
};

// In the order the help lists them.
constexpr Option option_table[] = {
    {Id::launch_app, "launch-app", "", "Internal unprivileged launcher: register this scope, then start a program",
     true},
    {Id::stdio, "stdio", "", "Read one JSON EngineConfig followed by stop/EOF on stdin; emit JSON status on stdout",
     true},
    {Id::daemon, "daemon", "",
     "Run the persistent local service (the default); share continuously and accept UI commands", true},
    {Id::client, "client", "", "Run a single foreground VPN session instead of the service", true},
    {Id::socket, "socket", "SOCKET", "Override the local service socket path (also ZANDRO_SOCKET)"},
    {Id::server, "server", "", "Offer this machine as an exit peer (no TUN privileges required)", true},
    {Id::country, "country", "COUNTRY", ""},
    {Id::mtu, "mtu", "MTU", ""},
    {Id::api_url, "api-url", "API_URL", ""},
    {Id::help, "help", "", "Print help"},
    {Id::version, "version", "", "Print version"},
};

bool is_utf8(std::string_view s) {
  return replace_invalid_utf8(s) == s;
}

// Arguments may be any bytes; messages quote them as text.
std::string shown(std::string_view s) {
  return replace_invalid_utf8(s);
}

std::string spelled(const Option& o) {
  std::string s = "--" + std::string(o.name);
  if (!o.value_name.empty()) s += " <" + std::string(o.value_name) + ">";
  return s;
}

const Option* find_option(std::string_view name) {
  for (const Option& o : option_table) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

std::string usage_line(std::string_view program) {
  return "Usage: " + std::string(program) + " [OPTIONS] [-- <APP_COMMAND>...]\n";
}

CommandLineExit usage_error(std::string_view program, const std::string& message, const std::string& tip = "") {
  std::string text = "error: " + message + "\n\n";
  if (!tip.empty()) text += "  tip: " + tip + "\n\n";
  text += usage_line(program) + "\nFor more information, try '--help'.\n";
  return {std::move(text), CommandLineExit::Stream::err, 2};
}

// What Args holds for a valued option that is not given; empty for the others.
std::string default_text(Id id) {
  const Args defaults;
  switch (id) {
    case Id::country: return defaults.country;
    case Id::mtu: return std::to_string(defaults.mtu);
    case Id::api_url: return defaults.api_url;
    default: return "";
  }
}

CommandLineExit help(std::string_view program) {
  auto left_column = [](const Option& o) {
    std::string_view shorts = o.id == Id::help ? "-h, " : o.id == Id::version ? "-V, " : "    ";
    return std::string(shorts) + spelled(o);
  };
  size_t width = 0;
  for (const Option& o : option_table) width = std::max(width, left_column(o).size());

  std::string text = std::string(about_text) + "\n\n" + usage_line(program) +
                     "\nArguments:\n  [APP_COMMAND]...\n"
                     "\nOptions:\n";
  for (const Option& o : option_table) {
    std::string left = left_column(o);
    std::string right(o.help);
    if (std::string shown_default = default_text(o.id); !shown_default.empty()) {
      if (!right.empty()) right += ' ';
      right += "[default: " + shown_default + "]";
    }
    text.append("  ").append(left).append(width - left.size() + 2, ' ').append(right) += '\n';
  }
  return {std::move(text), CommandLineExit::Stream::out, 0};
}

CommandLineExit version() {
  return {std::string(engine_program_name) + " " + product_version + "\n", CommandLineExit::Stream::out, 0};
}

// The file name the program was started under; the usage line shows it.
std::string program_name(int argc, const char* const* argv) {
  if (argc < 1 || argv[0] == nullptr || argv[0][0] == '\0') return std::string(engine_program_name);
  std::string_view path = argv[0];
  return shown(path.substr(path.rfind('/') + 1));
}

// Stores the value in `mtu`, or returns why `text` is no MTU. Decimal digits
// only: no sign, no white space, no other base.
std::optional<std::string> parse_mtu(std::string_view text, uint16_t& mtu) {
  if (text.empty()) return "cannot parse integer from empty string";
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return "invalid digit found in string";
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), mtu);
  if (ec != std::errc() || end != text.data() + text.size()) return "number too large to fit in target type";
  return std::nullopt;
}

}  // namespace

std::variant<Args, CommandLineExit> parse_command_line(int argc, const char* const* argv) {
  const std::string program = program_name(argc, argv);
  Args args;
  std::vector<const Option*> given;

  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") {
      args.app_command.assign(argv + i + 1, argv + argc);
      break;
    }
    if (arg == "-h") return help(program);
    if (arg == "-V") return version();
    if (!arg.starts_with("--")) return usage_error(program, "unexpected argument '" + shown(arg) + "' found");

    size_t equals = arg.find('=');
    std::string_view name = arg.substr(2, equals == std::string_view::npos ? std::string_view::npos : equals - 2);
    std::optional<std::string_view> attached;
    if (equals != std::string_view::npos) attached = arg.substr(equals + 1);

    const Option* option = find_option(name);
    if (option == nullptr) return usage_error(program, "unexpected argument '--" + shown(name) + "' found");
    if (std::find(given.begin(), given.end(), option) != given.end()) {
      return usage_error(program, "the argument '" + spelled(*option) + "' cannot be used multiple times");
    }
    given.push_back(option);

    if (option->value_name.empty()) {
      if (attached) {
        return usage_error(program, "unexpected value '" + shown(*attached) + "' for '--" + std::string(option->name) +
                                        "' found; no more were expected");
      }
      switch (option->id) {
        case Id::help: return help(program);
        case Id::version: return version();
        case Id::launch_app: args.launch_app = true; break;
        case Id::stdio: args.stdio = true; break;
        case Id::daemon: args.daemon = true; break;
        case Id::client: args.client = true; break;
        case Id::server: args.server = true; break;
        default: break;
      }
      continue;
    }

    // A following option is not taken as the value, so a forgotten value does
    // not swallow the next option; "--socket=-x" passes a leading hyphen.
    std::string_view value;
    if (attached) {
      value = *attached;
    } else if (i + 1 < argc && (argv[i + 1][0] != '-' || std::string_view(argv[i + 1]) == "-")) {
      value = argv[++i];
    } else {
      std::string tip;
      if (i + 1 < argc) {
        tip = "to pass '" + shown(argv[i + 1]) + "' as a value, use '--" + std::string(option->name) + "=" +
              shown(argv[i + 1]) + "'";
      }
      return usage_error(program, "a value is required for '" + spelled(*option) + "' but none was supplied", tip);
    }

    if (option->id == Id::socket) {
      args.socket = std::string(value);
      continue;
    }
    if (!is_utf8(value)) return usage_error(program, "invalid UTF-8 was detected in one or more arguments");
    switch (option->id) {
      case Id::country: args.country = value; break;
      case Id::api_url: args.api_url = value; break;
      case Id::mtu:
        if (auto problem = parse_mtu(value, args.mtu)) {
          return usage_error(program,
                             "invalid value '" + std::string(value) + "' for '" + spelled(*option) + "': " + *problem);
        }
        break;
      default: break;
    }
  }

  for (size_t a = 0; a < given.size(); ++a) {
    if (!given[a]->mode) continue;
    for (size_t b = a + 1; b < given.size(); ++b) {
      if (given[b]->mode) {
        return usage_error(
            program, "the argument '" + spelled(*given[a]) + "' cannot be used with '" + spelled(*given[b]) + "'");
      }
    }
  }
  return args;
}

}  // namespace zandro::main
