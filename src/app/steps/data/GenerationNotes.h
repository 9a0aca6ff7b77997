/*
 * Builds the widgets that explain a generation's outcome: the two notes return null when there is
 * nothing to tell, the failure panel never does.
 */
#pragma once
// Notes under a generation of examples.
#include <QString>
#include <QWidget>

#include <functional>

namespace assistant {
class ExampleGenerationModel;
}

namespace app {

QWidget* droppedRowsNote(const assistant::ExampleGenerationModel& model);
QWidget* thinFieldsNote(const assistant::ExampleGenerationModel& model);
QWidget* generationFailure(const QString& message, const assistant::ExampleGenerationModel& model,
                           std::function<void()> retry);

}  // namespace app
