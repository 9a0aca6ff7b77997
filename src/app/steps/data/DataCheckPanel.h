#pragma once
// The check sub-part's panels: the validation report, the full set made
// from the seed set, and the choice of the examples to test against.
#include <QWidget>

#include <string>

#include "app/steps/data/DataFrame.h"
#include "engine/CatalogModels.h"

namespace app {

// The content of the report; the caller places it on its card.
QWidget* report(DataFrame& step, const engine::ValidateResponse& response);
QWidget* expansionPanel(DataFrame& step);
QWidget* heldOutPanel(DataFrame& step);

void generateFullDataset(DataFrame& step);
// From an accepted full set that failed its check: the approvals are
// withdrawn and the full set is generated again.
void regenerateFullDataset(DataFrame& step);
void acceptFullDataset(DataFrame& step);
// The user's own file of examples to test against; refused (with the
// step's error) when it is the training file itself.
void chooseHeldOutFile(DataFrame& step, const std::string& path);

}  // namespace app
