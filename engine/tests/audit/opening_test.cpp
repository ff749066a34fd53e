// Opening a journal: where it lives, what the environment may say, and what
// the directory and node identity must look like.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "audit/directory.h"
#include "audit/journal_fixture.h"

namespace zandro::audit {
namespace {

using testing::read_file;
using testing::write_file;

// The journal's variables, cleared for the test and restored after it.
class Environment {
 public:
  Environment() {
    for (const char* name : names_) {
      // The value is copied into a string before the variable is removed, because the pointer from
      // getenv may not outlive the change.
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
      ::unsetenv(name);
    }
  }
  // Everything is unset first, so that a variable the test added but that was absent before does
  // not stay behind; then the saved values return.
  ~Environment() {
    for (const char* name : names_) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  static constexpr const char* names_[] = {"ZANDRO_AUDIT_DIR", "XDG_STATE_HOME", "HOME", "ZANDRO_AUDIT_RETENTION_DAYS",
                                           "ZANDRO_AUDIT_MAX_BYTES"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

class OpeningTest : public ::testing::Test, public testing::JournalTest {};

TEST_F(OpeningTest, SettingsComeFromTheEnvironment) {
  Environment env;
  // With all five variables cleared there is no directory to fall back on, so the guard has to be
  // built before this call.
  EXPECT_EQ(AuditJournal::open_from_env().error().chain(), "Set ZANDRO_AUDIT_DIR to a writable private directory");
  ::setenv("ZANDRO_AUDIT_DIR", dir_path().c_str(), 1);
  // Each row sets one variable and removes it again, so rows do not affect each other. A leading
  // plus is accepted but a leading space is not. 18446744073709551615 is the largest unsigned
  // 64-bit value and passes; one more overflows.
  const struct {
    const char* variable;
    const char* value;
    std::string expected;  // the error, or "" for success
  } cases[] = {
      {"ZANDRO_AUDIT_RETENTION_DAYS", "0", "ZANDRO_AUDIT_RETENTION_DAYS must be positive"},
      {"ZANDRO_AUDIT_RETENTION_DAYS", "366", "Audit retention must be between 1 and 365 days"},
      {"ZANDRO_AUDIT_RETENTION_DAYS", "+30", ""},
      {"ZANDRO_AUDIT_RETENTION_DAYS", " 30", "Invalid ZANDRO_AUDIT_RETENTION_DAYS: invalid digit found in string"},
      {"ZANDRO_AUDIT_RETENTION_DAYS", "-1", "Invalid ZANDRO_AUDIT_RETENTION_DAYS: invalid digit found in string"},
      {"ZANDRO_AUDIT_RETENTION_DAYS", "",
       "Invalid ZANDRO_AUDIT_RETENTION_DAYS: cannot parse integer from empty string"},
      {"ZANDRO_AUDIT_MAX_BYTES", "18446744073709551615", ""},
      {"ZANDRO_AUDIT_MAX_BYTES", "18446744073709551616",
       "Invalid ZANDRO_AUDIT_MAX_BYTES: number too large to fit in target type"},
      {"ZANDRO_AUDIT_MAX_BYTES", "0", "ZANDRO_AUDIT_MAX_BYTES must be positive"},
      {"ZANDRO_AUDIT_MAX_BYTES", "1\xff", "environment variable was not valid unicode: ZANDRO_AUDIT_MAX_BYTES"},
  };
  for (const auto& c : cases) {
    ::setenv(c.variable, c.value, 1);
    auto journal = AuditJournal::open_from_env();
    EXPECT_EQ(journal ? "" : journal.error().chain(), c.expected) << c.variable << "=" << c.value;
    ::unsetenv(c.variable);
  }
  // The loop has unset the variable by now, so the fallback of 7 comes back.
  EXPECT_EQ(*env_positive_u64("ZANDRO_AUDIT_MAX_BYTES", 7), 7u);
}

TEST_F(OpeningTest, TheDirectoryMustBePrivateAndReal) {
  ::umask(022);
  auto journal = AuditJournal::open(dir.file("a/b/journal"), 365, 1000, clock.clock());
  ASSERT_TRUE(journal.ok()) << journal.error().chain();
  // The parents created on the way must be as private as the journal itself, whatever the umask
  // would have allowed.
  for (const char* made : {"a", "a/b", "a/b/journal"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.file(made).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
  }

  // The link's target is the valid journal directory made above, so the refusal concerns the link
  // itself.
  ASSERT_EQ(::symlink(dir.file("a/b/journal").c_str(), dir.file("link").c_str()), 0);
  EXPECT_EQ(AuditJournal::open(dir.file("link"), 365, 1000).error().chain(), "Audit path must be a real directory");
  write_file(dir.file("plain"), "");
  EXPECT_EQ(AuditJournal::open(dir.file("plain"), 365, 1000).error().chain(), "Audit path must be a real directory");
  ASSERT_EQ(::mkdir(dir.file("shared").c_str(), 0700), 0);
  // Group read and search permission is enough for a refusal, even with nothing granted to others.
  ASSERT_EQ(::chmod(dir.file("shared").c_str(), 0750), 0);
  EXPECT_EQ(AuditJournal::open(dir.file("shared"), 365, 1000).error().chain(),
            "Audit directory must not be accessible by other users (chmod 700)");
  EXPECT_EQ(AuditJournal::open(dir.file("x"), 365, 0).error().chain(), "Audit storage limit must be positive");
  EXPECT_EQ(AuditJournal::open(dir.file("x"), 0, 1).error().chain(), "Audit retention must be between 1 and 365 days");
  // Bad limits are refused before anything is created on disk.
  EXPECT_FALSE(std::filesystem::exists(dir.file("x")));
}

TEST_F(OpeningTest, TheNodeIdentityIsMadeOnceAndKept) {
  auto first = open();
  const std::string id = first->node_id();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The file holds the 32 digits alone, without a newline.
  EXPECT_EQ(read_file(file("node-id")), id);
  struct stat st {};
  ASSERT_EQ(::stat(file("node-id").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(open()->node_id(), id);

  // Upper case is accepted and kept as written, although a generated identity is lower case.
  write_file(file("node-id"), "0123456789ABCDEF0123456789ABCDEF");
  EXPECT_EQ(open()->node_id(), "0123456789ABCDEF0123456789ABCDEF");
  // In turn: a trailing newline, 31 digits, an empty file, and 32 characters of which the last is
  // not a hex digit. None is repaired or replaced by a new identity.
  for (const char* bad : {"0123456789ABCDEF0123456789ABCDEF\n", "0123456789abcdef0123456789abcde", "",
                          "0123456789abcdef0123456789abcdeg"}) {
    write_file(file("node-id"), bad);
    EXPECT_EQ(AuditJournal::open(dir_path(), 365, 1000).error().chain(), "Invalid audit node ID") << bad;
  }
}

TEST_F(OpeningTest, OpeningMeasuresTheRetainedDayFiles) {
  // This open also creates the directory that the files below are written into. The node-id file
  // it leaves there does not count as used space.
  EXPECT_EQ(open()->used(), 0u);
  write_file(file("2026-12-14.jsonl"), "{\"unix_ms\":1797304584123}\n");
  write_file(file("2026-12-15.jsonl"), "torn");
  write_file(file("notes.txt"), "not counted");
  // The first file is 11 bytes up to the number, 13 digits, a brace and a newline: 26. The torn
  // four bytes count too, since the measure is file size and not whole records.
  EXPECT_EQ(open()->used(), 26u + 4u);
}

}  // namespace
}  // namespace zandro::audit
