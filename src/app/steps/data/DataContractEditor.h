#pragma once
// The answer contract editor of the Data step's first sub-part.
#include <QWidget>

#include <optional>
#include <string>

#include "app/steps/data/DataFrame.h"
#include "app/theme/LabControls.h"

namespace app {

// The editor: start a contract or have the assistant propose one, edit the
// record and its fields, approve it. It follows its values in place and is
// never rebuilt while being typed into.
QWidget* outputContractEditor(DataFrame& step);
QWidget* outputFieldCard(DataFrame& step, int position);

// The editor's bindings onto the wizard's `outputSchema`; every write sets
// `outputSchemaApproved` false. Writes aimed at a field that is no longer
// there are dropped.
enum class FieldText { name, type, description };
Binding<std::string> schemaNameBinding(DataFrame& step);
Binding<std::string> schemaDescriptionBinding(DataFrame& step);
Binding<std::string> fieldBinding(DataFrame& step, int position, FieldText property);
// The allowed values as one text, joined by ", "; a write splits at commas,
// trims spaces and tabs and drops empty pieces.
Binding<std::string> enumValuesBinding(DataFrame& step, int position);
std::optional<std::string> fieldType(DataFrame& step, int position);

// Approval writes the contract file and the task instruction.
void approveOutputSchema(DataFrame& step);
void suggestSchema(DataFrame& step);
// The suggestion offered beside a confirmed contract, taken or let go.
void takeOfferedSchema(DataFrame& step);
void dismissOfferedSchema(DataFrame& step);

}  // namespace app
