#pragma once
// Named sets of pictures for the screenshot program. A file under steps/ or road/
// adds one with
//   CORVANE_SHOTS(train) { ... shots.save(&window, "running"); ... }
// and `app_screenshots <folder> [set...]` writes <folder>/<set>-<name>.png
// for every set, or only the sets named. Each set builds its own workspace
// and window, so sets never depend on each other.
#include <QString>
#include <QWidget>

namespace apptest {

class Shots {
 public:
  Shots(QString outDir, QString set) : outDir_(std::move(outDir)), set_(std::move(set)) {}
  // Lets queued work settle, then writes the widget as <set>-<name>.png.
  void save(QWidget* widget, const QString& name);
  int written() const { return written_; }

 private:
  QString outDir_, set_;
  int written_ = 0;
};

using ShotSet = void (*)(Shots&);
int registerShots(const char* name, ShotSet set);

}  // namespace apptest

#define CORVANE_SHOTS(name)                                                        \
  static void corvaneShots_##name(apptest::Shots&);                                \
  [[maybe_unused]] static const int corvaneShotsRegistered_##name =                \
      apptest::registerShots(#name, corvaneShots_##name);                          \
  static void corvaneShots_##name(apptest::Shots& shots)
