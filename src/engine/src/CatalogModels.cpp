/*
 * Reads the core tool's catalog and validate documents into typed records, writes those records
 * back as JSON, and works out from a validate report what a training run would do with the
 * dataset's rows. Each fromJson runs inside strictly(), so a missing or wrongly typed field ends
 * as a DocumentError and no half-read record gets out. Optional values stay empty when their key
 * is absent, and toJson leaves such keys out again. That difference matters later: runRows()
 * counts exactly when the report lists row places and falls back to plain totals when it does not.
 */
#include "engine/CatalogModels.h"

#include <algorithm>
#include <set>
#include <QLocale>
#include <QString>

#include "JsonFields.h"
#include "base/TrainingSplit.h"

namespace engine {

using namespace jsonfields;

// Joins only what is known: params "1B" with a sizeMB of 700 and no ctxMax gives "1B · 700 MB".
// The context length goes through the default locale, so 32768 reads as 32,768 in an English one.
std::string ModelEntry::specLine() const {
  std::string line = params;
  if (sizeMB) line += " \u00b7 " + std::to_string(*sizeMB) + " MB";
  if (ctxMax)
    line += " \u00b7 " + QLocale().toString(static_cast<qlonglong>(*ctxMax)).toStdString() + " tokens of context";
  return line;
}

namespace {

// p is the place of this object in the document, such as "models[2]", handed to every reader along
// with the key. The req readers insist on their key, while the opt readers may leave the field
// empty.
ModelEntry modelFromJson(const json& o, const std::string& p) {
  requireObject(o, p);
  ModelEntry m;
  m.id = reqString(o, "id", p);
  m.displayName = reqString(o, "display_name", p);
  m.arch = reqString(o, "arch", p);
  m.params = reqString(o, "params", p);
  m.quant = reqString(o, "quant", p);
  m.hfRepo = reqString(o, "hf_repo", p);
  m.mlxRuntime = reqString(o, "mlx_runtime", p);
  m.ctxMax = optInteger(o, "ctx_max", p);
  m.localPath = optString(o, "local_path", p);
  m.sizeMB = optInteger(o, "size_mb", p);
  m.layers = optInteger(o, "layers", p);
  m.modelClass = reqString(o, "class", p);
  m.supported = reqBool(o, "supported", p);
  m.status = reqString(o, "status", p);
  m.summary = reqString(o, "summary", p);
  m.goodAt = reqStringList(o, "good_at", p);
  m.limits = reqStringList(o, "limits", p);
  m.notes = reqString(o, "notes", p);
  // An absent section leaves m.training empty. A section that is there but holds none of these
  // keys still sets it, with every field empty.
  if (const json* t = find(o, "training")) {
    const std::string q = join(p, "training");
    requireObject(*t, q);
    ModelTraining training;
    training.seqMax = optInteger(*t, "seq_max", q);
    training.lr = optNumber(*t, "lr", q);
    training.rank = optInteger(*t, "rank", q);
    training.adaptedLayers = optInteger(*t, "adapted_layers", q);
    training.maxRows = optInteger(*t, "max_rows", q);
    training.roundsPerExample = optNumber(*t, "rounds_per_example", q);
    training.roundsPerSecond = optNumber(*t, "rounds_per_second", q);
    m.training = training;
  }
  return m;
}

// The counterpart of modelFromJson: a key added to one has to be added to the other, or it is lost
// when a catalog is read and written back.
json modelToJson(const ModelEntry& m) {
  json o = {{"id", m.id},         {"display_name", m.displayName}, {"arch", m.arch},
            {"params", m.params}, {"quant", m.quant},              {"hf_repo", m.hfRepo},
            {"mlx_runtime", m.mlxRuntime}, {"class", m.modelClass}, {"supported", m.supported},
            {"status", m.status}, {"summary", m.summary},          {"good_at", m.goodAt},
            {"limits", m.limits}, {"notes", m.notes}};
  if (m.ctxMax) o["ctx_max"] = *m.ctxMax;
  if (m.localPath) o["local_path"] = *m.localPath;
  if (m.sizeMB) o["size_mb"] = *m.sizeMB;
  if (m.layers) o["layers"] = *m.layers;
  if (m.training) {
    // Made an object from the start, because a default json value is null and a training section
    // without any set field would otherwise be written as null.
    json t = json::object();
    const ModelTraining& s = *m.training;
    if (s.seqMax) t["seq_max"] = *s.seqMax;
    if (s.lr) t["lr"] = *s.lr;
    if (s.rank) t["rank"] = *s.rank;
    if (s.adaptedLayers) t["adapted_layers"] = *s.adaptedLayers;
    if (s.maxRows) t["max_rows"] = *s.maxRows;
    if (s.roundsPerExample) t["rounds_per_example"] = *s.roundsPerExample;
    if (s.roundsPerSecond) t["rounds_per_second"] = *s.roundsPerSecond;
    o["training"] = t;
  }
  return o;
}

// Runs a reader and passes on its result, turning the field readers' FieldError into the
// DocumentError that CoreCLI::decode catches. Other exceptions go through unchanged.
template <class F>
auto strictly(F&& read) {
  try {
    return read();
  } catch (const FieldError& e) {
    throw DocumentError(e.what());
  }
}

}  // namespace

CatalogResponse CatalogResponse::fromJson(const json& d) {
  return strictly([&] {
    requireObject(d, "");
    CatalogResponse c;
    const json& models = reqArray(d, "models", "");
    for (size_t i = 0; i < models.size(); ++i)
      c.models.push_back(modelFromJson(models[i], "models[" + std::to_string(i) + "]"));
    const json& r = required(d, "recommended", "");
    requireObject(r, "recommended");
    c.recommended.id = reqString(r, "id", "recommended");
    c.recommended.tradeoff = reqString(r, "tradeoff", "recommended");
    const json& alternatives = reqArray(r, "alternatives", "recommended");
    // Each alternative is itself a list of strings, whose length is not checked here. A wrong
    // entry is named by both positions, as in "recommended.alternatives[0][1]".
    for (size_t i = 0; i < alternatives.size(); ++i) {
      std::string where = "recommended.alternatives[" + std::to_string(i) + "]";
      // Checked before the inner loop, since size() of a JSON null is 0 and a null would pass for
      // an empty choice, while a number would raise the library's own error instead of a
      // FieldError.
      if (!alternatives[i].is_array()) wrongKind(where, "an array", alternatives[i]);
      std::vector<std::string> choice;
      for (size_t j = 0; j < alternatives[i].size(); ++j)
        choice.push_back(asString(alternatives[i][j], where + "[" + std::to_string(j) + "]"));
      c.recommended.alternatives.push_back(std::move(choice));
    }
    return c;
  });
}

json CatalogResponse::toJson() const {
  json list = json::array();
  for (const auto& m : models) list.push_back(modelToJson(m));
  return {{"models", list},
          {"recommended",
           {{"id", recommended.id}, {"tradeoff", recommended.tradeoff}, {"alternatives", recommended.alternatives}}}};
}

ValidateResponse ValidateResponse::fromJson(const json& d) {
  return strictly([&] {
    requireObject(d, "");
    ValidateResponse v;
    v.dataset = reqString(d, "dataset", "");
    v.total = reqInteger(d, "total", "");
    v.valid = reqInteger(d, "valid", "");
    v.roles = reqIntegerMap(d, "roles", "");
    v.maxChars = reqInteger(d, "max_chars", "");
    v.seqMax = reqInteger(d, "seq_max", "");
    v.overSeqHeuristic = reqInteger(d, "over_seq_heuristic", "");
    v.dropped = reqIntegerMap(d, "dropped", "");
    v.ok = reqBool(d, "ok", "");
    v.warning = optString(d, "warning", "");
    if (const json* s = find(d, "schema")) {
      requireObject(*s, "schema");
      SchemaReport r;
      r.summary = reqString(*s, "summary", "schema");
      r.conforms = reqBool(*s, "conforms", "schema");
      r.problems = reqStringList(*s, "problems", "schema");
      v.schema = std::move(r);
    }
    v.tokensMax = optInteger(d, "tokens_max", "");
    v.tokensMaxInContext = optInteger(d, "tokens_max_in_context", "");
    v.answersCut = optInteger(d, "answers_cut", "");
    // An empty list is not the same as no list: the first tells runRows() that no answer was cut,
    // the second that the places are unknown.
    if (const json* cut = find(d, "answers_cut_rows")) {
      if (!cut->is_array()) throw DocumentError("\"answers_cut_rows\" is not a list");
      std::vector<int64_t> places;
      for (const json& p : *cut) {
        // Without this check get<int64_t>() would quietly turn 2.5 into 2 and point at another
        // row.
        if (!p.is_number_integer()) throw DocumentError("\"answers_cut_rows\" holds a value that is not a whole number");
        places.push_back(p.get<int64_t>());
      }
      v.answersCutRows = std::move(places);
    }
    if (const json* left = find(d, "left_out_rows")) {
      if (!left->is_object()) throw DocumentError("\"left_out_rows\" is not an object");
      std::map<std::string, std::vector<int64_t>> byReason;
      for (const auto& [reason, places] : left->items()) {
        if (!places.is_array()) throw DocumentError("\"left_out_rows\" holds a value that is not a list");
        // Looked up before the places are read, so a reason with an empty list keeps its entry.
        auto& kept = byReason[reason];
        for (const json& p : places) {
          if (!p.is_number_integer())
            throw DocumentError("\"left_out_rows\" holds a value that is not a whole number");
          kept.push_back(p.get<int64_t>());
        }
      }
      v.leftOutRows = std::move(byReason);
    }
    v.ctxMax = optInteger(d, "ctx_max", "");
    return v;
  });
}

json ValidateResponse::toJson() const {
  json o = {{"dataset", dataset},   {"total", total},     {"valid", valid},
            {"roles", roles},       {"max_chars", maxChars}, {"seq_max", seqMax},
            {"over_seq_heuristic", overSeqHeuristic}, {"dropped", dropped}, {"ok", ok}};
  if (warning) o["warning"] = *warning;
  if (schema) o["schema"] = {{"summary", schema->summary}, {"conforms", schema->conforms}, {"problems", schema->problems}};
  if (tokensMax) o["tokens_max"] = *tokensMax;
  if (tokensMaxInContext) o["tokens_max_in_context"] = *tokensMaxInContext;
  if (answersCut) o["answers_cut"] = *answersCut;
  if (answersCutRows) o["answers_cut_rows"] = *answersCutRows;
  if (leftOutRows) o["left_out_rows"] = *leftOutRows;
  if (ctxMax) o["ctx_max"] = *ctxMax;
  return o;
}

int64_t ValidateResponse::RunRows::leftOutCount() const {
  int64_t n = 0;
  for (const auto& [reason, count] : leftOut) n += count;
  return n;
}

// Splits the rows that were read the way training does and counts only the cut or left-out places
// that fall in the trained part. The places must use the same zero-based numbering as splitRows.
ValidateResponse::RunRows ValidateResponse::runRows(int64_t maxRows, bool holdBack) const {
  RunRows rows;
  const base::RowSplit split = base::splitRows(size_t(std::max<int64_t>(rowsRead(), 0)), maxRows, holdBack);
  // The sign is tested first because a negative place cast to size_t would become a huge number.
  // The binary search needs split.trained in ascending order.
  auto inTrainedPart = [&split](int64_t place) {
    return place >= 0 && std::binary_search(split.trained.begin(), split.trained.end(), size_t(place));
  };
  if (answersCutRows)
    for (int64_t place : *answersCutRows) rows.cut += inTrainedPart(place);
  else
    rows.cut = answersCut.value_or(0);
  if (!leftOutRows) {
    // Without places the split is made over a count of usable rows: 90 valid and 5 cut answers
    // give 95. Nothing can be said per reason, so leftOut stays empty.
    const int64_t usable = std::max<int64_t>(0, valid + answersCut.value_or(0));
    rows.trained = int64_t(base::splitTrainingRows(size_t(usable), maxRows, holdBack).trained);
    return rows;
  }
  for (const auto& [reason, places] : *leftOutRows) {
    int64_t n = 0;
    for (int64_t place : places) n += inTrainedPart(place);
    // Reasons that touch only rows outside the trained part are not reported for this run.
    if (n > 0) rows.leftOut[reason] = n;
  }
  // A trained part of 80 rows with 3 and 2 left out trains on 75. The floor of 0 covers a place
  // listed under several reasons, which is subtracted once for each.
  rows.trained = std::max<int64_t>(0, int64_t(split.trained.size()) - rows.leftOutCount());
  return rows;
}

// With a total of 100, 6 dropped as "too_short" and 4 under a reason outside the set, the result
// is 96: the 6 were read as rows and still take up places in the split.
int64_t ValidateResponse::rowsRead() const {
  // The reasons the check gives rows that read as rows with turns and were
  // then measured: every other reason is a line that never read as a row.
  static const std::set<std::string, std::less<>> measured = {"answer_cut",     "answer_past_limit", "too_short",
                                                              "template_error", "past_context",      "no_answer_tokens"};
  int64_t dropped = 0;
  for (const auto& [reason, count] : this->dropped)
    if (!measured.contains(reason)) dropped += count;
  return std::max<int64_t>(0, total - dropped);
}

}  // namespace engine
