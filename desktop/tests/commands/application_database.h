#pragma once

// An application database of desktop entries under a temporary XDG data
// tree, for the tests that go through GIO's lookups.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fake_service.h"

namespace zandro::testutil {

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

inline std::string entry(const std::string& name, const std::string& more) {
  return "[Desktop Entry]\nType=Application\nName=" + name + "\n" + more;
}

// GIO reads the application database once and then watches it through the
// main loop, which nothing runs here: the whole database is written before the
// first lookup, and every test that needs it shares it.
// The applications directory; the programs sit in bin beside it.
inline const std::string& application_database() {
  static testutil::TemporaryDirectory root;
  static const std::string applications = [] {
    std::string user = root.path() + "/user";
    std::string system = root.path() + "/system";
    std::filesystem::create_directories(user + "/applications");
    std::filesystem::create_directories(system + "/applications");
    ::setenv("XDG_DATA_HOME", user.c_str(), 1);
    ::setenv("XDG_DATA_DIRS", system.c_str(), 1);
    // GIO loads only entries whose program it can find.
    std::string bin = root.path() + "/bin/";
    std::filesystem::create_directories(bin);
    for (const char* program : {"beta-bin", "app", "alpha-bin", "eclair", "hidden", "pwd-reporter"}) {
      write_file(bin + program, "#!/bin/sh\n");
      std::filesystem::permissions(bin + program, std::filesystem::perms::owner_all);
    }
    std::string dir = system + "/applications/";
    write_file(dir + "beta.desktop", entry("beta", "Exec=" + bin + "beta-bin\n"));
    write_file(dir + "upper-alpha.desktop", entry("Alpha", "Exec=" + bin + "app %U\n"));
    write_file(dir + "lower-alpha.desktop", entry("alpha", "Exec=" + bin + "alpha-bin\n"));
    write_file(dir + "eclair.desktop", entry("\xC3\x89"
                                             "CLAIR",
                                             "Exec=" + bin + "eclair\n"));
    write_file(dir + "only-field-code.desktop", entry("Only codes", "Exec=%U\n"));
    write_file(dir + "terminal.desktop", entry("Terminal app", "Exec=" + bin + "app\nTerminal=true\n"));
    write_file(dir + "no-exec.desktop", entry("No exec", ""));
    write_file(dir + "hidden.desktop", entry("Hidden", "Exec=" + bin + "hidden\nNoDisplay=true\n"));
    write_file(dir + "embedded-code.desktop", entry("Embedded", "Exec=" + bin + "app --file=%f\n"));
    write_file(dir + "flatpak.desktop", entry("Flat", "Exec=env FOO=1 flatpak run some-app\n"));
    write_file(dir + "snapd.desktop", entry("Snapd", "Exec=/var/lib/snapd/bin/x\n"));
    write_file(dir + "tools-snap.desktop", entry("Tools snap", "Exec=" + bin + "app tools/snap\n"));
    write_file(dir + "in-dir.desktop", entry("In dir", "Exec=" + bin + "pwd-reporter\nPath=" + root.path() + "\n"));
    return dir;
  }();
  return applications;
}

}  // namespace zandro::testutil
