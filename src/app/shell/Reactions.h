#pragma once
// Reactions to published changes, run from the event loop after the action
// that made the changes, never in the middle of it.
#include <QObject>
#include <functional>

namespace app {

// Calls `reaction` once per burst of change signals.
class ChangeCoalescer : public QObject {
  Q_OBJECT
 public:
  ChangeCoalescer(QObject* receiver, std::function<void()> reaction);
  // Connects every signal of `source` whose name ends in "Changed".
  void watch(QObject* source);

 public slots:
  void poke();

 private:
  std::function<void()> reaction_;
  bool pending_ = false;
};

// `reaction` runs on `receiver`'s thread after any burst of published changes
// of `source`; it lives as long as `receiver`.
ChangeCoalescer* reactToChanges(QObject* source, QObject* receiver, std::function<void()> reaction);

}  // namespace app
