/*
 * Checks that a queue runs its tasks in the order given on a single thread, and that sync waits
 * for its task and rethrows the task's exception to the caller, after which the queue still works.
 */
#include "base/SerialQueue.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

TEST(SerialQueueTest, RunsTasksInArrivalOrderOnOneThread) {
  // Needs no lock: tasks write it on the queue's thread, and the test reads it after the queue is
  // destroyed.
  std::vector<int> seen;
  std::thread::id first;
  bool sameThread = true;
  {
    base::SerialQueue queue("test.queue");
    for (int i = 0; i < 100; ++i)
      queue.async([&, i] {
        if (i == 0) first = std::this_thread::get_id();
        sameThread = sameThread && std::this_thread::get_id() == first;
        seen.push_back(i);
      });
  }  // destructor drains the queue
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_TRUE(sameThread);
}

TEST(SerialQueueTest, SyncWaitsAndCarriesExceptions) {
  base::SerialQueue queue("test.queue");
  int value = 0;
  queue.sync([&] { value = 7; });
  EXPECT_EQ(value, 7);
  EXPECT_THROW(queue.sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
  bool onQueue = false;
  queue.sync([&] { onQueue = queue.isCurrent(); });
  EXPECT_TRUE(onQueue);
}
