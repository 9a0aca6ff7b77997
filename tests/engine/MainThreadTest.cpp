/*
 * Posts closures through engine::onMainThread from the GUI thread and from a worker, and checks
 * that they wait for the event loop, then run on the GUI thread in posting order. Without an
 * application object the closure runs at once on the caller.
 */
#include "engine/MainThread.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <thread>
#include <vector>

TEST(MainThread, WorkerHopsRunOnTheGuiThreadInOrderAndNeverInline) {
  int argc = 1;
  char name[] = "test";
  char* argv[] = {name};
  QCoreApplication app(argc, argv);
  const auto gui = std::this_thread::get_id();

  std::vector<int> order;
  std::vector<std::thread::id> ranOn;
  engine::onMainThread([&] {
    order.push_back(0);
    ranOn.push_back(std::this_thread::get_id());
  });
  EXPECT_TRUE(order.empty()) << "a hop from the GUI thread itself must still be queued";

  std::thread worker([&] {
    for (int i = 1; i <= 3; ++i)
      engine::onMainThread([&, i] {
        order.push_back(i);
        ranOn.push_back(std::this_thread::get_id());
      });
    // Posted last by the same worker, so the loop ends only after hops 1 to 3 have run.
    engine::onMainThread([] { QCoreApplication::quit(); });
  });
  QTimer::singleShot(10000, &app, [] { QCoreApplication::exit(1); });  // never hang the suite
  EXPECT_EQ(app.exec(), 0);
  worker.join();

  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  for (auto id : ranOn) EXPECT_EQ(id, gui);
}

TEST(MainThread, WithoutAnApplicationRunsOnTheCaller) {
  // Holds after the test above because its application is a local, destroyed on return.
  ASSERT_EQ(QCoreApplication::instance(), nullptr);
  bool ran = false;
  engine::onMainThread([&] { ran = true; });
  EXPECT_TRUE(ran);
}
