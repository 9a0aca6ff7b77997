/*
 * Builds a fixed-width settings page whose palette background, header and one line of text are all
 * set up in the constructor.
 */
#include "app/interim/AssistantSettings.h"

#include <QVBoxLayout>

#include "app/Lab.h"
#include "app/StepWidgets.h"
#include "app/TextBlock.h"

namespace app {

AssistantSettings::AssistantSettings(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("assistantSettings"));
  setFixedWidth(480);
  // A plain child widget does not fill its own background, so without this the Window colour set
  // below would not show.
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Lab::bg);
  setPalette(pal);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(14);
  column->addWidget(stepHeader(QStringLiteral("Assistant"), QStringLiteral("Codex Account"),
                               QStringLiteral("Sign in with a ChatGPT account to let the assistant help.")));
  column->addWidget(new TextBlock(QStringLiteral("This screen is not built yet."), Lab::system(13), Lab::textLow));
}

}  // namespace app
