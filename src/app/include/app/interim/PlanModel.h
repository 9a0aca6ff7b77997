#pragma once
// Stand-in for the Task step's planning model until the planning
// conversation lands: the root view makes one and keeps it for its life.
#include <QObject>

namespace app {

class PlanModel : public QObject {
  Q_OBJECT
 public:
  explicit PlanModel(QObject* parent = nullptr) : QObject(parent) {}
};

}  // namespace app
