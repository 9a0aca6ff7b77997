/*
 * Queues a callback on the application object's thread, or runs it at once without an application.
 */
#include "engine/MainThread.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace engine {

void onMainThread(std::function<void()> fn) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) {
    fn();
    return;
  }
  QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

}  // namespace engine
