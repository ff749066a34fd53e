#pragma once

// The shell's own module commands, named "plugin:MODULE|COMMAND". The page
// needs only the event subscription, so that is all the shell offers: every
// other module command is refused, whatever the command would have done.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "shell/call.h"

namespace zandro::shell {

inline constexpr std::string_view module_prefix = "plugin:";

// The page's subscriptions, by event name and the page's handler id. They
// belong to one loaded page and are cleared when another one loads.
class EventListeners {
 public:
  void listen(std::string event, uint64_t id) { entries_.emplace(std::move(event), id); }
  void unlisten(const std::string& event, uint64_t id) { entries_.erase({event, id}); }
  bool has(std::string_view event) const;
  void clear() { entries_.clear(); }

 private:
  std::set<std::pair<std::string, uint64_t>, std::less<>> entries_;
};

bool is_module_command(std::string_view name);

// Answers a module command call.
void run_module_command(Call call, EventListeners& listeners);

}  // namespace zandro::shell
