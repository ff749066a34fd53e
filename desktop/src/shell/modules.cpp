/*
 * Answers the page's subscribe and unsubscribe calls by changing the listener set, and refuses any
 * other name it is given.
 */
#include "shell/modules.h"

namespace zandro::shell {

bool EventListeners::has(std::string_view event) const {
  // Ids are unsigned, so id 0 sorts before any other subscription to this event; the search lands
  // on the event's lowest id or on a later name.
  auto it = entries_.lower_bound(std::pair<std::string, uint64_t>(event, 0));
  return it != entries_.end() && it->first == event;
}

bool is_module_command(std::string_view name) {
  return name.starts_with(module_prefix);
}

void run_module_command(Call call, EventListeners& listeners) {
  const bool listen = call.name == "plugin:event|listen";
  if (!listen && call.name != "plugin:event|unlisten") {
    call.responder.reject("Command " + call.name + " is not allowed");
    return;
  }
  auto event = text_argument(call, "event");
  if (!event) return call.responder.reject(event.error().message());
  auto id = u64_argument(call, listen ? "handler" : "eventId");
  if (!id) return call.responder.reject(id.error().message());
  if (listen) {
    listeners.listen(std::move(*event), *id);
  } else {
    listeners.unlisten(*event, *id);
  }
  call.responder.resolve("null");
}

}  // namespace zandro::shell
