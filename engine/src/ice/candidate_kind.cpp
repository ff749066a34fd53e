#include "ice/candidate_kind.h"

#include <nice/candidate.h>

namespace zandro::ice {

std::string_view name(CandidateKind kind) {
  switch (kind) {
    case CandidateKind::Unspecified: return "Unspecified";
    case CandidateKind::Host: return "Host";
    case CandidateKind::ServerReflexive: return "ServerReflexive";
    case CandidateKind::PeerReflexive: return "PeerReflexive";
    case CandidateKind::Relay: return "Relay";
  }
  return "Unspecified";
}

std::string optional_name(std::optional<CandidateKind> kind) {
  if (!kind) return "None";
  return "Some(" + std::string(name(*kind)) + ")";
}

CandidateKind kind_from_nice(unsigned nice_candidate_type) {
  switch (nice_candidate_type) {
    case NICE_CANDIDATE_TYPE_HOST: return CandidateKind::Host;
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE: return CandidateKind::ServerReflexive;
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE: return CandidateKind::PeerReflexive;
    case NICE_CANDIDATE_TYPE_RELAYED: return CandidateKind::Relay;
    default: return CandidateKind::Unspecified;
  }
}

CandidateKind kind_from_sdp_type(std::string_view type) {
  if (type == "host") return CandidateKind::Host;
  if (type == "srflx") return CandidateKind::ServerReflexive;
  if (type == "prflx") return CandidateKind::PeerReflexive;
  if (type == "relay") return CandidateKind::Relay;
  return CandidateKind::Unspecified;
}

}  // namespace zandro::ice
