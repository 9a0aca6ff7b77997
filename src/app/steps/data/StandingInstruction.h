#pragma once
#include <QWidget>

#include "app/steps/data/DataFrame.h"

namespace app {

// The standing instruction's panel: its editor writes the wizard's system
// prompt as the user types and follows it when it changes elsewhere, never
// under the user's hands; the note below says what the instruction does.
QWidget* systemPromptEditor(DataFrame& step);

}  // namespace app
