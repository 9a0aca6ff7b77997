// Placeholder until this panel lands.
#include "DataStep.h"

#include "app/TextBlock.h"
#include "app/Lab.h"
#include "assistant/ExampleGenerationModel.h"

namespace app {

namespace {
// The unnamed namespace gives this helper internal linkage, so functions of the same name in other
// source files do not clash at link time.
QWidget* notYet(const char* what) {
  return new TextBlock(QString::fromLatin1(what) + QStringLiteral(" is not built yet."), Lab::system(12), Lab::textLow);
}
}  // namespace

QWidget* DataStep::seedGenerationPanel() { return notYet("The seed examples panel"); }
void DataStep::acceptSeedExamples() {}

}  // namespace app
