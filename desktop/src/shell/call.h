#pragma once

// One command call of the page: its name, its JSON arguments and the
// responder that settles the page's pending promise. The responder answers
// exactly once: a call dropped unanswered (a task that failed, a handler that
// forgot) is answered with an error, so the page never waits for nothing.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "json/value.h"

namespace zandro::shell {

// Where an answer goes, as the reply object the bridge script reads:
// {"ok":RESULT} or {"error":"TEXT"}. Implementations may be called on any
// thread.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  virtual void send(std::string reply_json) = 0;
};

class Responder {
 public:
  explicit Responder(std::shared_ptr<ReplySink> sink) : sink_(std::move(sink)) {}
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  // `result_json` is the command's result, written as compact JSON.
  void resolve(std::string_view result_json);
  void reject(std::string_view message);
  bool answered() const { return sink_ == nullptr; }

 private:
  std::shared_ptr<ReplySink> sink_;
};

struct Call {
  std::string name;
  json::Value args;  // an object
  Responder responder;
};

// Arguments by key, with the shell's invalid-arguments error naming the key
// and the command. Text is refused when it holds a NUL character: commands pass
// their texts on to C interfaces, which would silently cut them short.
Result<const json::Value*> argument(const Call& call, std::string_view key);
Result<std::string> text_argument(const Call& call, std::string_view key);
Result<uint64_t> u64_argument(const Call& call, std::string_view key);

Error invalid_argument(const Call& call, std::string_view key, std::string_view reason);

// A NUL-free copy of `text`, safe to hand to a C interface.
Result<std::string> c_text(std::string_view text, std::string_view what);

}  // namespace zandro::shell
