#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace pellinor {
namespace {

using namespace std::chrono_literals;

// Callers that start tasks while the owner shuts down: whatever the
// interleaving, no task may begin after Close has returned, and every task
// that was let in has finished by then.
TEST(TaskGroupTest, NoTaskRunsAfterCloseReturns) {
  std::atomic<int> refused{0};
  for (int round = 0; round < 20; round++) {
    TaskGroup group;
    std::atomic<bool> closed{false};
    std::atomic<int> late{0}, running{0};
    std::vector<std::jthread> callers;
    for (int c = 0; c < 4; c++)
      callers.emplace_back([&] {
        for (int i = 0; i < 100; i++) {
          bool started = group.Start([&] {
            running++;
            if (closed) late++;
            running--;
          });
          if (!started) refused++;
        }
      });
    std::this_thread::sleep_for(100us);
    group.Close();
    closed = true;
    EXPECT_EQ(running.load(), 0);
    callers.clear();  // joins the callers; their later starts are refused
    EXPECT_EQ(late.load(), 0) << "round " << round;
  }
  EXPECT_GT(refused.load(), 0);
}

// A task may hand work on to another task while the group closes: Close waits
// for that one too.
TEST(TaskGroupTest, CloseWaitsForTasksStartedByTasks) {
  TaskGroup group;
  std::atomic<bool> go{false}, handed{false}, finished{false};
  group.Start([&] {
    while (!go) std::this_thread::sleep_for(1ms);
    handed = group.Start([&] {
      std::this_thread::sleep_for(20ms);
      finished = true;
    });
  });
  std::jthread release([&] {
    std::this_thread::sleep_for(10ms);
    go = true;
  });
  group.Close();
  EXPECT_TRUE(handed);
  EXPECT_TRUE(finished);
  EXPECT_FALSE(group.Start([] {}));
}

}  // namespace
}  // namespace pellinor
