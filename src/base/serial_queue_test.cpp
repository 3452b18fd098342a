#include "base/serial_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace pellinor {
namespace {

bool WaitFor(const std::function<bool()>& pred) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Jobs pushed from several threads, some while others run and some from a
// job itself: each pusher's jobs run in its order, never two at once.
TEST(SerialQueueTest, OneJobAtATimeInPushOrder) {
  SerialQueue queue;
  std::mutex mu;
  std::vector<int> order;  // guarded by mu
  std::atomic<int> running = 0, most = 0, done = 0;
  auto job = [&](int n) {
    return [&, n] {
      int now = ++running;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      {
        std::lock_guard lock(mu);
        order.push_back(n);
      }
      running--;
      done++;
    };
  };
  std::vector<std::thread> pushers;
  for (int p = 0; p < 3; p++)
    pushers.emplace_back([&, p] {
      for (int i = 0; i < 20; i++) EXPECT_TRUE(queue.Push(job(p * 100 + i)));
    });
  for (auto& t : pushers) t.join();
  EXPECT_TRUE(queue.Push([&] { EXPECT_TRUE(queue.Push(job(999))); }));
  ASSERT_TRUE(WaitFor([&] { return done.load() == 61; }));
  EXPECT_EQ(most.load(), 1);
  std::lock_guard lock(mu);
  ASSERT_EQ(order.size(), 61u);
  EXPECT_EQ(order.back(), 999) << "a job pushed by a job runs after it";
  for (int p = 0; p < 3; p++) {
    int last = -1;
    for (int n : order)
      if (n / 100 == p) {
        EXPECT_GT(n, last) << "pusher " << p;
        last = n;
      }
  }
}

// Close drops what waits, lets the running job finish before it returns, and
// nothing pushed afterwards runs.
TEST(SerialQueueTest, CloseDropsWaitingJobsAndWaitsForTheRunningOne) {
  SerialQueue queue;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> started = false, finished = false;
  std::atomic<int> later = 0;
  queue.Push([&] {
    started = true;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    finished = true;
  });
  for (int i = 0; i < 3; i++) queue.Push([&] { later++; });
  ASSERT_TRUE(WaitFor([&] { return started.load(); }));
  std::thread closer([&] { queue.Close(); });
  // Once a push is refused the queue is closed; every job let in before that
  // is waiting behind the running one and must be dropped.
  while (queue.Push([&] { later++; })) std::this_thread::yield();
  EXPECT_FALSE(finished.load());
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  closer.join();
  EXPECT_TRUE(finished.load()) << "Close returned before the running job ended";
  EXPECT_EQ(later.load(), 0);
  queue.Close();
  EXPECT_EQ(later.load(), 0);
}

// An idle queue starts again: the drain task that ended is not needed.
TEST(SerialQueueTest, AQueueThatRanDryTakesNewJobs) {
  SerialQueue queue;
  std::atomic<int> done = 0;
  for (int round = 0; round < 50; round++) {
    ASSERT_TRUE(queue.Push([&] { done++; }));
    ASSERT_TRUE(WaitFor([&] { return done.load() == round + 1; })) << round;
  }
}

}  // namespace
}  // namespace pellinor
