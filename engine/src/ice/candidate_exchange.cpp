#include "ice/candidate_exchange.h"

#include <chrono>
#include <vector>

#include "async/timeout.h"
#include "ice/signalling.h"

namespace zandro::ice {

namespace {

constexpr auto fetch_pause = std::chrono::milliseconds(500);
// The queue cannot tell a sender when room frees up, so a fetch task facing a
// full queue looks again after this pause.
constexpr auto full_queue_pause = std::chrono::milliseconds(10);

}  // namespace

Task<Result<void>> publish_local_candidates(api::Api broker, std::string uuid, api::Side own,
                                            async::QueueReceiver<std::string> lines) {
  while (true) {
    std::optional<std::string> line = co_await lines.receive();
    if (!line) co_return success();
    bool last = *line == end_of_candidates;
    auto post = api::publish_candidate(broker, own, uuid, std::move(*line));
    Result<void> posted = co_await std::move(post);
    if (!posted) co_return posted;
    if (last) co_return success();
  }
}

Task<Result<void>> fetch_remote_candidates(api::Api broker, std::string uuid, api::Side peer,
                                           async::QueueSender<std::string> lines) {
  while (true) {
    auto fetch = api::fetch_candidates(broker, peer, uuid);
    Result<std::vector<std::string>> fetched = co_await std::move(fetch);
    if (!fetched) co_return std::move(fetched).error();
    for (std::string& line : *fetched) {
      if (line == end_of_candidates) co_return success();
      while (true) {
        async::SendResult sent = lines.try_send(line);
        if (sent == async::SendResult::sent) break;
        if (sent == async::SendResult::closed) co_return candidate_receiver_closed(line);
        co_await async::sleep_for(full_queue_pause);
      }
    }
    co_await async::sleep_for(fetch_pause);
  }
}

Error candidate_receiver_closed(const std::string&) {
  return Error("Candidate receiver closed");
}

}  // namespace zandro::ice
