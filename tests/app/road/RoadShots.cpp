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

// The road a new user takes with the recommended preset and nothing else
// changed: "Train it" on the sample receipts, then Score on its default
// sample. Prints what the Score step says of the trained model's answers.
CORVANE_SHOTS(trainedroad) {
  apptest::ScopedWorkspace workspace;
  road::Road road(workspace.dir() / "home");
  const std::function<std::string()> legs[] = {
      [&] { return road.welcome(); },        [&] { return road.skipTask(); },
      [&] { return road.chooseModel(); },    [&] { return road.defineAnswer(); },
      [&] { return road.uploadExamples(); }, [&] { return road.chooseHeldOut(); },
  };
  for (const auto& leg : legs)
    if (std::string e = leg(); !e.empty()) {
      std::fprintf(stderr, "trained road: %s\n", e.c_str());
      return;
    }
  if (std::string e = road.press(QStringLiteral("train.preset.Train it")); !e.empty()) {
    std::fprintf(stderr, "trained road: %s\n", e.c_str());
    return;
  }
  const auto& cfg = road.wizard().trainConfig();
  std::fprintf(stderr, "trained road: rank %d, %d layers, lr %g, seq %d, max rows %d, %d rounds\n", cfg.rank, cfg.K,
               double(cfg.lr), cfg.seqMax, cfg.maxRows, cfg.steps);
  shots.save(&road.window(), QStringLiteral("01-train-it"));
  if (std::string e = road.press(QStringLiteral("Start training")); !e.empty()) {
    std::fprintf(stderr, "trained road: %s\n", e.c_str());
    return;
  }
  if (!apptest::waitUntil([&] { return !road.engine().training(); }, 600000) || road.engine().phase() != "done") {
    std::fprintf(stderr, "trained road: the run ended in %s\n", road.engine().phase().c_str());
    return;
  }
  apptest::settle();
  shots.save(&road.window(), QStringLiteral("02-trained"));
  road.wizard().setStep(app::Step::result);
  apptest::settle();
  shots.save(&road.window(), QStringLiteral("02b-result"));
  std::fprintf(stderr, "trained road: the adapter holds %lld steps, %zu loss points\n",
               static_cast<long long>(road.engine().trainedSteps().value_or(-1)), road.engine().lossPoints().size());
  road.wizard().setStep(app::Step::train);
  apptest::settle();
  if (std::string e = road.next(); !e.empty()) {
    std::fprintf(stderr, "trained road: %s\n", e.c_str());
    return;
  }
  if (std::string e = road.press(QStringLiteral("Score it")); !e.empty()) {
    std::fprintf(stderr, "trained road: %s\n", e.c_str());
    return;
  }
  apptest::waitUntil([&] { return road.engine().evalAdapted().has_value() && !road.engine().evalRunning(); }, 900000);
  apptest::settle();
  shots.save(&road.window(), QStringLiteral("03-scored"));
  if (const auto& card = road.engine().evalAdapted())
    std::fprintf(stderr, "trained road: usable JSON %.0f%% (%lld of %lld replies)\n", 100 * card->jsonValidRate(),
                 static_cast<long long>(card->jsonValid), static_cast<long long>(card->rows));
  else
    std::fprintf(stderr, "trained road: no score (%s)\n", road.engine().evalError().value_or("").c_str());
}
