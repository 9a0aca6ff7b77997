#pragma once
// The uploaded examples panel of the add sub-part: a file of the user's own
// examples and what its local check found.
#include <QWidget>

#include <string>

#include "app/steps/data/DataFrame.h"

namespace app {

QWidget* customDatasetPanel(DataFrame& step);
QWidget* uploadedDatasetStatus(DataFrame& step);
void adoptExamples(DataFrame& step, const std::string& path);
void useGeneratedExamples(DataFrame& step);

}  // namespace app
