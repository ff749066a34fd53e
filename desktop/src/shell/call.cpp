/*
 * Settles the page's calls and reads their arguments. resolve and reject both empty sink_, so the
 * first answer wins and later ones do nothing; destruction and assignment use reject for a call
 * still open. The typed readers fetch their value through argument and report failures through
 * invalid_argument, so each error names key and command.
 */
#include "shell/call.h"

#include "json/read.h"
#include "json/write.h"

namespace zandro::shell {

Responder& Responder::operator=(Responder&& other) noexcept {
  // Without this test, self-assignment would reject the responder's own open call.
  if (this != &other) {
    if (sink_) reject("The command was dropped before it answered");
    sink_ = std::move(other.sink_);
  }
  return *this;
}

Responder::~Responder() {
  // A moved-from responder has an empty sink_, so only the last holder answers here.
  if (sink_) reject("The command ended without an answer");
}

void Responder::resolve(std::string_view result_json) {
  if (!sink_) return;
  std::string reply = "{\"ok\":";
  reply += result_json;
  reply += "}";
  // sink_ is cleared before send runs, so nothing send triggers can answer a second time through
  // this responder.
  std::exchange(sink_, nullptr)->send(std::move(reply));
}

void Responder::reject(std::string_view message) {
  if (!sink_) return;
  std::string reply = "{\"error\":";
  json::write_string(reply, message);
  reply += "}";
  std::exchange(sink_, nullptr)->send(std::move(reply));
}

Error invalid_argument(const Call& call, std::string_view key, std::string_view reason) {
  return Error("Invalid argument `" + std::string(key) + "` of command `" + call.name + "`: " + std::string(reason));
}

// The returned pointer points into call.args, so it is good only while the call lives and its
// arguments stay unchanged.
Result<const json::Value*> argument(const Call& call, std::string_view key) {
  if (call.args.kind != json::Kind::object) return invalid_argument(call, key, "the arguments are not an object");
  const json::Value* found = nullptr;
  // The last of repeated keys counts, as in every other JSON reader here.
  for (const auto& member : call.args.members) {
    if (member.key == key) found = &member.value;
  }
  if (!found) return invalid_argument(call, key, "missing");
  return found;
}

Result<std::string> text_argument(const Call& call, std::string_view key) {
  const json::Value* value = TRY(argument(call, key));
  auto text = json::read_string(*value);
  if (!text) return invalid_argument(call, key, text.error().message());
  // The check follows decoding, because an escaped NUL shows only in the decoded text.
  auto checked = c_text(*text, "the text");
  if (!checked) return invalid_argument(call, key, checked.error().message());
  return std::move(checked).value();
}

Result<uint64_t> u64_argument(const Call& call, std::string_view key) {
  const json::Value* value = TRY(argument(call, key));
  auto number = json::read_u64(*value);
  if (!number) return invalid_argument(call, key, number.error().message());
  return *number;
}

Result<std::string> c_text(std::string_view text, std::string_view what) {
  if (text.find('\0') != std::string_view::npos) {
    return Error(std::string(what) + " contains a NUL character, which is not allowed");
  }
  return std::string(text);
}

}  // namespace zandro::shell
