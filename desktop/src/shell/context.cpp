/*
 * Writes the policy as one line, such as "default-src 'self'; script-src 'self'".
 */
#include "shell/context.h"

namespace zandro::shell {

std::string content_security_policy(const Context& context) {
  std::string out;
  for (const auto& [name, sources] : context.content_security_policy) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& source : sources) out += " " + source;
    // Script sources join an existing script-src only; no directive is created for them.
    if (name == "script-src") {
      for (auto source : context.assets.script_sources) out += " " + std::string(source);
    }
  }
  return out;
}

}  // namespace zandro::shell
