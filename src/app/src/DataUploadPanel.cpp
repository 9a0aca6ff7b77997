// Placeholder until this panel lands.
#include "DataStep.h"

#include "app/TextBlock.h"
#include "app/Lab.h"
#include "assistant/ExampleGenerationModel.h"

namespace app {

namespace {
// Takes Latin-1 text, since the bytes go through fromLatin1; a literal with other characters would
// come out garbled. The result is a fresh widget on each call, so callers can put it in separate
// layouts.
QWidget* notYet(const char* what) {
  return new TextBlock(QString::fromLatin1(what) + QStringLiteral(" is not built yet."), Lab::system(12), Lab::textLow);
}
}  // namespace

QWidget* DataStep::customDatasetPanel() { return notYet("The dataset panel"); }
QWidget* DataStep::uploadedDatasetStatus() { return notYet("The dataset status"); }
void DataStep::adoptExamples(const std::string&) {}
void DataStep::useGeneratedExamples() {}
void DataStep::runReview(bool) {}

}  // namespace app
