#include "engine/TrainDefaults.h"

#include <algorithm>
#include <cmath>

namespace engine {

namespace {

// Halves away from zero, as std::round does.
int rounded(double value) { return int(std::round(value)); }

const ModelTraining* trainingOf(const ModelEntry* model) {
  return model && model->training ? &*model->training : nullptr;
}

// A catalogue value only where it is one the Train step can hold.
template <class T, class V>
void take(T& field, const std::optional<V>& value, V lower) {
  if (value && *value >= lower) field = T(*value);
}

}  // namespace

int mostAdaptedLayers(const ModelEntry* model) {
  constexpr int most = 16;
  if (model && model->layers && *model->layers >= 1) return int(std::min<int64_t>(most, *model->layers));
  return most;
}

TrainSettings trainDefaults(const ModelEntry* model) {
  TrainSettings s;
  s.K = std::min(s.K, mostAdaptedLayers(model));
  const ModelTraining* t = trainingOf(model);
  if (!t) return s;
  take(s.seqMax, t->seqMax, int64_t(4));
  take(s.rank, t->rank, int64_t(1));
  take(s.K, t->adaptedLayers, int64_t(1));
  s.K = std::min(s.K, mostAdaptedLayers(model));
  take(s.maxRows, t->maxRows, int64_t(1));
  if (t->lr && *t->lr > 0 && *t->lr < 1) s.lr = float(*t->lr);
  // A context shorter than the sequence length would fail the run.
  if (model->ctxMax && *model->ctxMax >= 4) s.seqMax = int(std::min<int64_t>(s.seqMax, *model->ctxMax));
  return s;
}

int recommendedRounds(int n, bool prose, const ModelEntry* model) {
  if (prose) return std::min(2000, std::max(1, rounded(double(n) * 0.7)));
  const ModelTraining* t = trainingOf(model);
  if (t && t->roundsPerExample && *t->roundsPerExample > 0)
    return std::clamp(rounded(double(n) * *t->roundsPerExample), 400, 5000);
  return std::min(2000, std::max(400, 2 * n));
}

int minimumUsefulRounds(int n, bool prose, const ModelEntry* model) {
  if (prose) return std::max(1, rounded(double(n) * 0.35));
  const ModelTraining* t = trainingOf(model);
  if (t && t->roundsPerExample && *t->roundsPerExample > 0)
    return std::max(200, rounded(double(recommendedRounds(n, prose, model)) / 2));
  return std::max(200, n);
}

std::optional<int> fittingSequenceLength(const ValidateResponse& report, const ModelEntry* model, int current) {
  // Before a model is chosen, the context of the one the check measured with.
  const std::optional<int64_t> context = model && model->ctxMax ? model->ctxMax : report.ctxMax;
  if (report.cutAnswers() == 0 || !report.tokensMax || !context) return std::nullopt;
  // A row longer than the context fits no length; the rows the context holds
  // still get the length that holds them.
  std::optional<int64_t> longest = report.tokensMax;
  if (*longest > *context) longest = report.tokensMaxInContext;
  if (!longest || *longest > *context) return std::nullopt;
  // Whole multiples of the stepper's 32 read as chosen, not measured.
  const int64_t fit = std::min<int64_t>(*context, (*longest + 31) / 32 * 32);
  if (fit <= current) return std::nullopt;
  return int(fit);
}

std::optional<double> trainingSeconds(int rounds, const ModelEntry* model, std::optional<double> measured) {
  double pace = 0;
  if (measured && *measured > 0) pace = *measured;
  else if (const ModelTraining* t = trainingOf(model); t && t->roundsPerSecond && *t->roundsPerSecond > 0)
    pace = *t->roundsPerSecond;
  if (!(pace > 0) || rounds < 1) return std::nullopt;
  return double(rounds) / pace;
}

}  // namespace engine
