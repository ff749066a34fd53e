#pragma once

// Stand-ins for the `nft` program and for the kernel's files that application
// routing reads, in a temporary directory.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "apps/nft.h"

namespace zandro::apps::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/zandro-apps-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() { fs::remove_all(path_); }

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  void write(const std::string& name, const std::string& text) const {
    fs::create_directories(fs::path(*this / name).parent_path());
    std::ofstream(*this / name, std::ios::binary) << text;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(*this / name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  bool exists(const std::string& name) const { return fs::exists(*this / name); }

 private:
  std::string path_;
};

// A shell script standing in for `nft`. Its directory is $D in the script.
class FakeNft {
 public:
  explicit FakeNft(const std::string& body) {
    dir.write("nft", "#!/bin/sh\nD='" + dir.path() + "'\n" + body);
    ::chmod((dir / "nft").c_str(), 0755);
  }

  System system(std::chrono::milliseconds time_limit = std::chrono::seconds(5)) const {
    System s;
    s.nft_program = dir / "nft";
    s.nft_time_limit = time_limit;
    s.cgroup_root = dir / "cgroup";
    s.proc_root = dir / "proc";
    return s;
  }

  TempDir dir;
};

// Answers like `nft` holding the table state written into its directory with
// set_table(), logs each call's arguments to "calls" and each script to
// "scripts", and refuses scripts while "refuse" exists.
class ScriptedNft : public FakeNft {
 public:
  ScriptedNft()
      : FakeNft(R"(echo "$*" >> "$D/calls"
case "$*" in
  "--version") echo "nftables v1.0.6" ;;
  "-j list tables") cat "$D/tables.json" ;;
  "-j list table ip zandro_apps") cat "$D/table.json" ;;
  "list table ip zandro_apps") cat "$D/table.txt" 2>/dev/null || true ;;
  "-f -")
    cat >> "$D/scripts"
    if [ -e "$D/refuse" ]; then echo "Error: refused" >&2; exit 1; fi ;;
  *) echo "unexpected arguments" >&2; exit 2 ;;
esac
)") {
    set_table(TableState::absent);
  }

  // A foreign table carries `foreign_comment`, or no comment at all.
  void set_table(TableState state, std::optional<std::string> foreign_comment = std::nullopt) const {
    std::string listed = state == TableState::absent ? "" : R"(,{"table":{"family":"ip","name":"zandro_apps"}})";
    dir.write("tables.json", R"({"nftables":[{"metainfo":{"version":"1.0.6"}})" + listed + "]}");
    auto comment = state == TableState::ours ? std::optional<std::string>(table_comment) : foreign_comment;
    std::string member = comment ? R"(,"comment":")" + *comment + "\"" : "";
    dir.write("table.json", R"({"nftables":[{"table":{"family":"ip","name":"zandro_apps")" + member + "}}]}");
  }

  std::vector<std::string> calls() const { return lines(dir.read("calls")); }
  std::string scripts() const { return dir.read("scripts"); }

 private:
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

}  // namespace zandro::apps::testing
