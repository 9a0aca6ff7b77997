#pragma once
// Stand-in for the assistant's sign-in view until it lands: the whole content
// of the "Codex Account" window, 480 wide, its height following its content.
#include <QWidget>

namespace app {

class AssistantSettings : public QWidget {
  Q_OBJECT
 public:
  explicit AssistantSettings(QWidget* parent = nullptr);
};

}  // namespace app
