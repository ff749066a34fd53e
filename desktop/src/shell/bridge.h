#pragma once

// The page's side of the shell, and the rules for who may use it.
//
// Only the application's own page may call commands: the bridge script is
// injected into our origin alone, every message's page is checked against that
// origin before anything is read from it, and the window never shows another
// origin (navigation elsewhere and new windows are refused).
//
// The page sees one frozen global, `__ZANDRO_DESKTOP__` (its presence is the
// desktop mark), with
//   invoke(name, args) -> Promise of the command's JSON result; a failure
//                         rejects with the error text
//   listen(event, handler) -> Promise of an unlisten function; the handler
//                         gets {event, id, payload}

#include <string>
#include <string_view>

#include "base/result.h"
#include "json/value.h"

namespace zandro::shell {

inline constexpr std::string_view page_scheme = "zandro";
inline constexpr std::string_view page_origin = "zandro://app";
inline constexpr std::string_view page_uri = "zandro://app/";
// The script message handler's name: window.webkit.messageHandlers.zandro.
inline constexpr std::string_view message_handler = "zandro";

// Whether `uri` is a page of our own origin: scheme and host exactly ours,
// without user information or port.
bool is_own_page(std::string_view uri);

struct Message {
  std::string name;
  json::Value args;  // an object
};

// Reads one message of the bridge script: {"name": TEXT, "args": OBJECT}.
// Names holding a NUL character are refused here, before any C call sees them.
// Lone surrogates in the message's escapes read as U+FFFD, as a browser
// decodes them.
Result<Message> parse_message(std::string_view text);

// The JSON text with every escape of an unpaired surrogate turned into the
// escape of U+FFFD; everything else unchanged.
std::string replace_lone_surrogates(std::string_view text);

// The script injected at document start into our own pages.
std::string bridge_script();

// The script that hands one event to the page's listeners; `payload_json` is
// written as compact JSON, so it is a valid script literal as it is.
std::string event_script(std::string_view event, std::string_view payload_json);

}  // namespace zandro::shell
