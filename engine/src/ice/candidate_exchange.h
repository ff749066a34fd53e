#pragma once

// The two tasks that trickle candidates through the broker while one
// negotiation runs: one posts the local lines, one polls for the peer's.

#include <string>

#include "api/api.h"
#include "api/endpoints.h"
#include "async/queue.h"
#include "base/result.h"

namespace zandro::ice {

// Posts each line of `lines` in turn, each after the previous post
// succeeded, and ends after posting "done" or when the queue closes. A failed
// post ends the task with its error.
Task<Result<void>> publish_local_candidates(api::Api broker, std::string uuid, api::Side own,
                                            async::QueueReceiver<std::string> lines);

// Fetches the peer's lines, pausing 500 ms after each reply, and puts each on
// `lines`, waiting while it is full, until a fetched "done" (the lines after
// it are dropped).
// A failed fetch ends the task with its error, and so does a receiver that
// went away.
Task<Result<void>> fetch_remote_candidates(api::Api broker, std::string uuid, api::Side peer,
                                           async::QueueSender<std::string> lines);

// "Candidate receiver closed"; the undelivered line is dropped.
Error candidate_receiver_closed(const std::string& line);

}  // namespace zandro::ice
