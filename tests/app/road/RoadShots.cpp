// The whole road as pictures, in the order a user meets its screens: the
// welcome, the Task step, the model, the answer defined, the receipts
// uploaded and checked, a short real run, scoring, the reading and the
// export. A screen taller than the window gets a second picture of its end.
#include <QScrollArea>
#include <QScrollBar>

#include <cstdio>

#include "road/RoadDriver.h"
#include "Shots.h"

CORVANE_SHOTS(road) {
  apptest::ScopedWorkspace workspace;
  road::Road road(workspace.dir() / "home");
  int n = 0;
  road.onScreen = [&](const QString& name) {
    const QString numbered = QStringLiteral("%1-%2").arg(++n, 2, 10, QLatin1Char('0')).arg(name);
    shots.save(&road.window(), numbered);
    auto* scroll = road.window().findChild<QScrollArea*>(QStringLiteral("detail.scroll"));
    if (!scroll || !scroll->isVisible() || scroll->verticalScrollBar()->maximum() <= 0) return;
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    shots.save(&road.window(), numbered + QStringLiteral("-end"));
    scroll->verticalScrollBar()->setValue(0);
  };
  const std::function<std::string()> legs[] = {
      [&] { return road.welcome(); },        [&] { return road.skipTask(); },
      [&] { return road.chooseModel(); },    [&] { return road.defineAnswer(); },
      [&] { return road.uploadExamples(); }, [&] { return road.chooseHeldOut(); },
      [&] { return road.train(); },          [&] { return road.next(); },
      [&] { return road.score(); },          [&] { return road.next(); },
      [&] { return road.readSample(); },     [&] { return road.next(); },
      [&] { return road.ship(); },
  };
  for (const auto& leg : legs)
    if (std::string e = leg(); !e.empty()) {
      std::fprintf(stderr, "road: %s\n", e.c_str());
      return;
    }
}
