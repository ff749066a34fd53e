#include "ice/signalling_broker.h"

#include "json/parse.h"
#include "json/write.h"

namespace zandro::ice {

using testutil::http_reply;

SignallingBroker::SignallingBroker(const std::string& agent_config) {
  broker_.script("/s/agent_config", http_reply("200 OK", agent_config));
  for (char side : {'c', 's'}) {
    std::string letter(1, side);
    broker_.respond("/" + letter + "/candidate",
                    [this, side](std::string_view body) { return accept_post(side, body); });
    broker_.respond("/" + letter + "/candidate/fetch", [this, side](std::string_view) { return answer_fetch(side); });
  }
}

std::vector<std::string> SignallingBroker::posted(char side) const {
  std::lock_guard lock(mutex_);
  auto it = posted_.find(side);
  return it == posted_.end() ? std::vector<std::string>() : it->second;
}

std::string SignallingBroker::accept_post(char side, std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return http_reply("400 Bad Request");
  for (const json::Member& member : parsed->members) {
    if (member.key != "sdp") continue;
    std::lock_guard lock(mutex_);
    posted_[side].push_back(member.value.text);
    return http_reply("200 OK");
  }
  return http_reply("400 Bad Request");
}

std::string SignallingBroker::answer_fetch(char side) {
  std::string list = "[";
  std::lock_guard lock(mutex_);
  const std::vector<std::string>& lines = posted_[side];
  for (size_t& next = fetched_[side]; next < lines.size(); ++next) {
    if (list.size() > 1) list += ',';
    json::write_string(list, lines[next]);
  }
  return http_reply("200 OK", list + "]");
}

}  // namespace zandro::ice
