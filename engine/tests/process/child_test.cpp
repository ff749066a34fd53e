// What becomes of a child whose caller stopped waiting: a program meant to
// outlive this process runs on unsignalled, a helper is killed and reaped.

#include "process/child.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

namespace zandro::process {
namespace {

TEST(ChildDrop, LetsGoOrKillsAsItsStartAsked) {
  for (bool kill_on_drop : {false, true}) {
    SCOPED_TRACE(kill_on_drop ? "kill on drop" : "let go");
    pid_t pid = 0;
    {
      auto child = Child::start({.argv = {"sleep", "60"}, .kill_on_drop = kill_on_drop});
      ASSERT_TRUE(child.ok()) << child.error().message();
      pid = child->pid();
    }
    if (kill_on_drop) {
      // Killed and reaped: not even a zombie is left.
      EXPECT_EQ(::kill(pid, 0), -1);
      EXPECT_EQ(errno, ESRCH);
    } else {
      // Still running, and still this process's child to reap.
      EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0);
      ::kill(pid, SIGKILL);
      EXPECT_EQ(::waitpid(pid, nullptr, 0), pid);
    }
  }
}

}  // namespace
}  // namespace zandro::process
