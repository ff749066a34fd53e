#pragma once

// Runs one page call through the application's command table and returns the
// reply object the page would read: {"ok":RESULT} or {"error":"TEXT"}.

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include "json/parse.h"
#include "shell/dispatcher.h"

namespace zandro::testutil {

class PromiseSink : public shell::ReplySink {
 public:
  void send(std::string reply_json) override { promise.set_value(std::move(reply_json)); }
  std::promise<std::string> promise;
};

// `args_json` is the arguments object. A generous bound keeps a lost answer
// from hanging the run.
inline std::string call_command(const shell::Dispatcher& dispatcher, const std::string& name,
                                const std::string& args_json) {
  auto sink = std::make_shared<PromiseSink>();
  auto answer = sink->promise.get_future();
  shell::Call call{name, json::parse(args_json).value(), shell::Responder(sink)};
  if (!dispatcher.invoke(call)) throw std::runtime_error("command not in the table: " + name);
  if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) throw std::runtime_error("no answer");
  return answer.get();
}

}  // namespace zandro::testutil
