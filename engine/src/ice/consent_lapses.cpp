#include "ice/consent_lapses.h"

namespace zandro::ice {

bool ConsentLapses::expired(Clock::time_point now) {
  if (!silent_since_ || heard_ || now - last_report_ > continued) silent_since_ = now - window;
  heard_ = false;
  last_report_ = now;
  silence_ = now - *silent_since_;
  return silence_ >= expiry;
}

}  // namespace zandro::ice
