#pragma once

// The texts two ICE agents exchange through the broker: the description text
// with the credentials, and candidate lines ending with "done".

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ice/ice_agent.h"
#include "ice/nice_agent.h"

namespace zandro::ice {

inline constexpr std::string_view end_of_candidates = "done";
inline constexpr size_t max_remote_description = 65535;

// "a=ice-ufrag:{}\r\na=ice-pwd:{}\r\na=ice-options:trickle\r\n" with the
// agent's own credentials; never any candidates, which always travel as lines
// of their own.
std::string local_description(const IceAgent& agent);

// The peer's username fragment and password from its description text.
Result<Credentials> parse_remote_credentials(std::string_view description);

// The value of the first line that, trimmed, starts with `prefix`: 1 to 256
// bytes without white space.
Result<std::string> sdp_attribute(std::string_view text, std::string_view prefix);

// The error for a negotiation that found no connection: whether the peer sent
// any candidates tells the two apart.
Error no_connection_error(uint64_t remote_candidates);

// The text without leading and trailing white space, in the Unicode sense.
std::string_view trim(std::string_view text);

// A candidate line reduced to the candidate's own text: trimmed, without any
// leading "a=" and then any leading "candidate:".
std::string_view bare_candidate(std::string_view line);

// A bare candidate in the spelling the ICE agent's parser takes. Other
// implementations may write the grammar's case-insensitive words ("typ",
// the candidate type, the transport) in any case; nothing else changes. A
// priority that does not fit 32 bits is refused here, since the agent's
// parser would wrap it silently.
Result<std::string> agent_candidate_text(std::string_view bare);

}  // namespace zandro::ice
