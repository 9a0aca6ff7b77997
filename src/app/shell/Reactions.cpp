/*
 * Folds a burst of change signals into one deferred call. watch() finds the signals through the
 * meta-object and wires them to poke(); the first poke starts a zero timer, and later ones are
 * dropped until it fires.
 */
#include "app/shell/Reactions.h"

#include <QMetaMethod>
#include <QTimer>

namespace app {

ChangeCoalescer::ChangeCoalescer(QObject* receiver, std::function<void()> reaction)
    : QObject(receiver), reaction_(std::move(reaction)) {}

void ChangeCoalescer::watch(QObject* source) {
  const QMetaObject* meta = source->metaObject();
  const int slot = metaObject()->indexOfSlot("poke()");
  // methodCount() includes inherited methods, so matching signals of base classes are connected
  // too.
  for (int i = 0; i < meta->methodCount(); ++i) {
    const QMetaMethod m = meta->method(i);
    if (m.methodType() == QMetaMethod::Signal && m.name().endsWith("Changed"))
      QMetaObject::connect(source, i, this, slot, Qt::DirectConnection);
  }
}

void ChangeCoalescer::poke() {
  if (pending_) return;
  pending_ = true;
  QTimer::singleShot(0, this, [this] {
    // Cleared before the reaction runs, so that a change made by the reaction itself schedules
    // another run instead of being dropped.
    pending_ = false;
    reaction_();
  });
}

ChangeCoalescer* reactToChanges(QObject* source, QObject* receiver, std::function<void()> reaction) {
  auto* c = new ChangeCoalescer(receiver, std::move(reaction));
  c->watch(source);
  return c;
}

}  // namespace app
