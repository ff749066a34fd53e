#include "netstack/prr.h"

#include <algorithm>

namespace zandro::netstack {

void Prr::start(uint32_t flight) {
  recover_fs_ = std::max<uint32_t>(flight, 1);
  delivered_ = 0;
  out_ = 0;
  allowance_ = 0;
}

void Prr::on_ack(uint32_t delivered, uint32_t target, uint32_t mss) {
  delivered_ += delivered;
  // RFC 6937, section 3: sndcnt = CEIL(prr_delivered * ssthresh /
  // RecoverFS) - prr_out.
  uint64_t due = (delivered_ * target + recover_fs_ - 1) / recover_fs_;
  int64_t sndcnt = static_cast<int64_t>(due) - static_cast<int64_t>(out_);
  // The first acknowledgement of recovery always lets the fast
  // retransmission out.
  if (out_ == 0) sndcnt = std::max<int64_t>(sndcnt, mss);
  allowance_ = static_cast<uint32_t>(std::max<int64_t>(sndcnt, 0));
}

void Prr::on_sent(uint32_t bytes) {
  out_ += bytes;
  allowance_ = allowance_ > bytes ? allowance_ - bytes : 0;
}

}  // namespace zandro::netstack
