// Work handed to the main thread runs there, and at once when already there.

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "shell/main_thread.h"

namespace zandro::shell {
namespace {

TEST(RunOnMain, RunsAtOnceOnTheMainThreadAndQueuesFromOthers) {
  claim_main_thread();
  bool ran_inline = false;
  run_on_main([&] { ran_inline = true; });
  EXPECT_TRUE(ran_inline);

  std::atomic<int> done = 0;
  std::thread::id ran_on;
  std::vector<int> order;
  std::thread worker([&] {
    EXPECT_FALSE(on_main_thread());
    for (int i = 0; i < 3; ++i) {
      run_on_main([&, i] {
        ran_on = std::this_thread::get_id();
        order.push_back(i);
        ++done;
      });
    }
  });
  worker.join();
  // Nothing may run before the main thread turns its loop.
  EXPECT_EQ(done, 0);
  for (int spins = 0; done < 3 && spins < 1000; ++spins) g_main_context_iteration(nullptr, TRUE);
  EXPECT_EQ(done, 3);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

}  // namespace
}  // namespace zandro::shell
