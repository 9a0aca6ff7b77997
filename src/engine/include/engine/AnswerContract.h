#pragma once
// The answer contract as the core tool reads it: answer.schema.toml (the
// contract the user confirmed) and inferred.schema.toml (one built from an
// uploaded file's own answers), and which contract a dataset is checked against.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/GuidePlan.h"
#include "engine/DatasetOrigin.h"

namespace engine {

namespace ApprovedOutputSchema {
// Writes the contract atomically, creating missing parent folders. A contract
// without fields is refused with FileNotSavedError and nothing is written.
// Line feeds inside texts become spaces; "required", "normalization" and
// "evidence" are not part of the file.
void write(const assistant::GuidePlan::OutputSchema& schema, const std::filesystem::path& to);
}  // namespace ApprovedOutputSchema

namespace InferredExtractionSchema {
// Builds a contract from the answer (the last assistant turn) of every row
// that can be trained on (DatasetShape::forEachAnswer) whose answer is a JSON
// object, or a record inside a fence (base::contract::wrappedRecord), and writes
// it atomically to `to` (whose folder must exist). Other rows and answers are
// passed over: the check names them. The contract holds what most answers
// agree on: the fields more than half of them carry, each of the type most of
// its values are (base::contract::typeOf), so every answer of that shape fits
// and the answers that differ are the ones the check names. Returns the field
// names in the order written (code-point order). Throws base::FileError when
// the dataset cannot be read, CorruptFileError when no answer is an object or
// the answers share no field (saying which, with the first broken answer's
// line); nothing is written then.
std::vector<std::string> write(const std::filesystem::path& fromDataset, const std::filesystem::path& to);
}  // namespace InferredExtractionSchema

enum class ContractSource { approved, shipped, inferred, none };

// The name of the contract file built from a file's answers; a job naming a
// file of this name was checked against a contract nobody confirmed.
inline constexpr const char* kInferredContractFile = "inferred.schema.toml";

// The sentence of the Data step's validation report.
std::string_view sentence(ContractSource source);
// The same for a check that read `rowsRead` rows: with none read there were
// no answers to be records or prose.
std::string_view sentence(ContractSource source, int64_t rowsRead);
// The same, where `rowsWithoutAnswer` of the rows not read are rows that read
// but hold no assistant turn: with none read, the file was read and its rows
// have nothing to answer with, which is said for what it is.
std::string_view sentence(ContractSource source, int64_t rowsRead, int64_t rowsWithoutAnswer);

namespace AnswerContract {
// Which contract a dataset is validated against; never fails.
ContractSource source(const std::filesystem::path& datasetPath, DatasetOrigin origin, bool approved,
                      const std::string& schemaPath, const std::string& shippedSchemaPath);
// The same decision once the answers' shape is known: whether the file's
// answers are records (`answersAreRecords`, which reads the file).
ContractSource source(bool answersAreRecords, DatasetOrigin origin, bool approved, const std::string& schemaPath,
                      const std::string& shippedSchemaPath);
bool answersAreRecords(const std::filesystem::path& datasetPath);
}  // namespace AnswerContract

}  // namespace engine
