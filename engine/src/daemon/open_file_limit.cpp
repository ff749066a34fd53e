#include "daemon/open_file_limit.h"

#include <sys/resource.h>

namespace zandro::daemon {

// Every control connection and every session holds descriptors, and the soft
// limit a service starts with is often far below what it may use.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  // Best effort: the service works within the lower limit too.
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace zandro::daemon
