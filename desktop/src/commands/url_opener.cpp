#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "commands/reports.h"
#include "process/child.h"

namespace zandro::reports {

namespace {

// Under Windows Subsystem for Linux the Windows side's browser is the one the
// user sees; wslview hands the address to it.
bool under_wsl() {
  return std::getenv("WSL_DISTRO_NAME") != nullptr || ::access("/proc/sys/fs/binfmt_misc/WSLInterop", F_OK) == 0;
}

}  // namespace

Result<void> open_url(const std::string& address) {
  std::vector<std::vector<std::string>> openers;
  if (under_wsl()) openers.push_back({"wslview", address});
  openers.push_back({"xdg-open", address});
  openers.push_back({"gio", "open", address});
  openers.push_back({"gnome-open", address});
  openers.push_back({"kde-open", "--", address});

  Error last("No URL opener is available");
  for (auto& argv : openers) {
    // Detached from the desktop: its own session, no inherited streams. The
    // opener may wait for the browser; a background task reaps it, and a
    // desktop that quits first lets it go.
    process::ChildStart start{.argv = std::move(argv), .new_session = true};
    auto started = process::Child::start(start);
    if (started) {
      process::reap_in_background(std::move(*started), Fd());
      return success();
    }
    last = std::move(started).error();
  }
  return last;
}

}  // namespace zandro::reports
