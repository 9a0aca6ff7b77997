#pragma once
// The seed examples panel of the add sub-part: twenty examples the assistant
// writes from the approved contract, edited in place and accepted as a set.
#include <QWidget>

#include "app/steps/data/DataFrame.h"

namespace app {

QWidget* seedGenerationPanel(DataFrame& step);
// The second opinion on the accepted seed set, read only on request.
QWidget* seedReviewPanel(DataFrame& step);
void acceptSeedExamples(DataFrame& step);

}  // namespace app
