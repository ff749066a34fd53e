/*
 * Turns the page's messages into Message values and builds the scripts that run in the page.
 * Incoming text has its lone surrogates replaced, is parsed as JSON and is then checked for a name
 * and arguments. Outgoing events call the deliver function that bridge_script defines, so they
 * reach listeners only in a page where that script has already run.
 */
#include "shell/bridge.h"

#include "json/parse.h"
#include "json/read.h"
#include "json/write.h"

namespace zandro::shell {

bool is_own_page(std::string_view uri) {
  // A prefix with the slash after the host shuts out look-alikes such as
  // "zandro://app.example/", "zandro://app@example/" and "zandro://app:1/".
  return uri.starts_with(std::string(page_origin) + "/");
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at `at`, or -1.
long escaped_unit(std::string_view text, size_t at) {
  // The length test comes first because the caller may ask at the very end of the text, just after
  // an escape.
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  long unit = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    int digit = hex_value(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

}  // namespace

// Works on the raw JSON text, before parsing. A replacement is six characters, as long as the
// escape it replaces, so the output never outgrows the reserved size.
std::string replace_lone_surrogates(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i++];
      continue;
    }
    long unit = escaped_unit(text, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      // Any other escape, copied whole so that an escaped backslash is never
      // taken for the start of the next one.
      out.append(text.substr(i, unit < 0 ? 2 : 6));
      i += unit < 0 ? 2 : 6;
      continue;
    }
    long next = escaped_unit(text, i + 6);
    if (unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
      out.append(text.substr(i, 12));
      i += 12;
    } else {
      out += "\\ufffd";
      i += 6;
    }
  }
  return out;
}

Result<Message> parse_message(std::string_view text) {
  // JavaScript strings may hold lone surrogates (a text cut inside a pair),
  // which JSON.stringify writes as escapes that no UTF-8 text can hold.
  auto parsed = json::parse(replace_lone_surrogates(text));
  if (!parsed) return Error("The command message is not valid JSON", std::move(parsed).error());
  Message message;
  bool has_name = false;
  bool has_args = false;
  if (parsed->kind != json::Kind::object) return Error("The command message is not an object");
  // Unknown keys are ignored, and a later "name" or "args" replaces an earlier one, though each
  // occurrence must have the right type.
  for (auto& member : parsed->members) {
    if (member.key == "name") {
      auto name = json::read_string(member.value);
      if (!name) return Error("The command name is not text");
      message.name = std::move(*name);
      has_name = true;
    } else if (member.key == "args") {
      if (member.value.kind != json::Kind::object) return Error("The command arguments are not an object");
      message.args = std::move(member.value);
      has_args = true;
    }
  }
  if (!has_name || !has_args) return Error("The command message lacks its name or arguments");
  if (message.name.find('\0') != std::string::npos) {
    return Error("A command name cannot contain a NUL character");
  }
  return message;
}

std::string bridge_script() {
  // The script does nothing in subframes or where the global already exists. listen stores its
  // handler before asking the shell, so an event arriving ahead of the reply still finds it, and
  // removes it again if the call fails. unlisten deletes first, so a second call sends nothing.
  // invoke expects the {"ok":…} or {"error":…} object that Responder writes.
  return R"JS((() => {
  "use strict";
  if (window !== window.top || window.__ZANDRO_DESKTOP__) return;
  const channel = window.webkit.messageHandlers.zandro;
  const handlers = new Map();
  let nextId = 1;

  async function invoke(name, args) {
    const message = JSON.stringify({ name: String(name), args: args === undefined ? {} : args });
    const answer = await channel.postMessage(message);
    if (answer === null || typeof answer !== "object") throw "The desktop shell did not answer";
    if ("error" in answer) throw answer.error;
    return answer.ok;
  }

  async function unlisten(event, id) {
    if (!handlers.delete(id)) return;
    await invoke("plugin:event|unlisten", { event, eventId: id });
  }

  async function listen(event, handler) {
    const id = nextId++;
    handlers.set(id, { event, handler });
    try {
      await invoke("plugin:event|listen", { event, handler: id });
    } catch (error) {
      handlers.delete(id);
      throw error;
    }
    return () => unlisten(event, id);
  }

  function deliver(event, payload) {
    for (const [id, entry] of handlers) {
      if (entry.event !== event) continue;
      try {
        entry.handler({ event, id, payload });
      } catch (error) {
        // A failing listener must not keep the others from their event.
        setTimeout(() => { throw error; });
      }
    }
  }

  Object.defineProperty(window, "__ZANDRO_DESKTOP__", { value: Object.freeze({ invoke, listen }) });
  Object.defineProperty(window, "__ZANDRO_DESKTOP_DELIVER__", { value: deliver });
})();
)JS";
}

std::string event_script(std::string_view event, std::string_view payload_json) {
  // The leading test makes the script a no-op where the deliver function is not defined. Event
  // "tick" with payload {"n":1} ends the script with ("tick", {"n":1}); the name is quoted and
  // escaped here, the payload is pasted as it stands.
  std::string script = "window.__ZANDRO_DESKTOP_DELIVER__ && window.__ZANDRO_DESKTOP_DELIVER__(";
  json::write_string(script, event);
  script += ", ";
  script += payload_json;
  script += ");";
  return script;
}

}  // namespace zandro::shell
