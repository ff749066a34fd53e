#pragma once

// The types of ICE candidate, named as the log fields write them.

#include <optional>
#include <string>
#include <string_view>

namespace zandro::ice {

enum class CandidateKind { Unspecified, Host, ServerReflexive, PeerReflexive, Relay };

std::string_view name(CandidateKind kind);

// "Some(Host)", or "None" for no candidate at all (the end of gathering).
std::string optional_name(std::optional<CandidateKind> kind);

CandidateKind kind_from_nice(unsigned nice_candidate_type);

// The type word of a candidate line ("host", "srflx", "prflx", "relay").
CandidateKind kind_from_sdp_type(std::string_view type);

}  // namespace zandro::ice
