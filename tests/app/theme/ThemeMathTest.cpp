// The pure parts of the theme and the shell: the wrapping layout's measuring
// and placing, the background grain, the stepper's clamping, the package
// name of a reopened run, the example card's flattening, the step model, and
// how much a text block holds.
#include <gtest/gtest.h>

#include "app/theme/FlowWrap.h"
#include "app/shell/PickFile.h"
#include "app/theme/LabControls.h"
#include "app/shell/Step.h"
#include "app/theme/StepWidgets.h"
#include "app/theme/TextBlock.h"
#include "app/shell/TrainedModelsView.h"
#include "app/steps/ship/ShipStep.h"

using namespace app;

TEST(FlowWrap, MeasuresAgainstTheProposedWidth) {
  const std::vector<QSizeF> three = {{30, 10}, {40, 20}, {50, 15}};
  struct Row {
    const char* name;
    std::vector<QSizeF> sizes;
    std::optional<qreal> width;
    QSizeF expected;
  };
  const std::vector<Row> rows = {
      {"no children, no width", {}, std::nullopt, {0, 0}},
      {"no children, a width", {}, 200, {200, 0}},
      {"unbounded: one line, a spacing after each child", three, std::nullopt, {30 + 40 + 50 + 3 * 6, 20}},
      {"width 0: one child per line", three, 0, {0, 10 + 20 + 15 + 2 * 6}},
      {"a finite width is claimed in full", three, 500, {500, 20}},
      {"third child wraps", three, 100, {100, 20 + 6 + 15}},
  };
  for (const auto& r : rows) EXPECT_EQ(FlowWrap::measure(r.sizes, 6, r.width), r.expected) << r.name;
}

TEST(FlowWrap, PlacesLinesFromTheLeftWithTopEdgesShared) {
  const auto places = FlowWrap::place({{30, 10}, {40, 20}, {50, 15}}, 6, QRectF(5, 7, 100, 300));
  ASSERT_EQ(places.size(), 3u);
  EXPECT_EQ(places[0], QRectF(5, 7, 30, 10));
  EXPECT_EQ(places[1], QRectF(41, 7, 40, 20)) << "a shorter neighbour is not centred";
  EXPECT_EQ(places[2], QRectF(5, 7 + 20 + 6, 50, 15)) << "next line: tallest child plus spacing";

  const auto exact = FlowWrap::place({{47, 10}, {47, 10}}, 6, QRectF(0, 0, 100, 50));
  EXPECT_EQ(exact[1].topLeft(), QPointF(53, 0)) << "ending exactly at the right edge stays on the line";

  const auto wide = FlowWrap::place({{150, 10}, {20, 10}}, 6, QRectF(0, 0, 100, 50));
  EXPECT_EQ(wide[0], QRectF(0, 0, 150, 10)) << "a first child wider than the bounds keeps its width";
  EXPECT_EQ(wide[1].topLeft(), QPointF(0, 16));
}

TEST(LabGrain, DotsFollowTheAreaAndAFixedSeed) {
  EXPECT_EQ(LabGrain::dots(1000, 700).size(), 636u);
  EXPECT_TRUE(LabGrain::dots(30, 36).empty()) << "under 1,100 square points";
  const auto a = LabGrain::dots(400, 300), b = LabGrain::dots(400, 300);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].x, b[i].x);
    EXPECT_EQ(a[i].opacity, b[i].opacity);
  }
  const auto small = LabGrain::dots(100, 50), large = LabGrain::dots(1000, 500);
  EXPECT_DOUBLE_EQ(small[0].x / 100, large[0].x / 1000) << "the first dot sits at the same relative place";
  EXPECT_DOUBLE_EQ(small[0].y / 50, large[0].y / 500);
  for (const auto& d : large) {
    EXPECT_GE(d.opacity, 0.04);
    EXPECT_LE(d.opacity, 0.14);
  }
}

TEST(PMStepper, StaysWithinItsRange) {
  EXPECT_EQ(PMStepper::steppedUp(5, 100, 5), 10);
  EXPECT_EQ(PMStepper::steppedUp(98, 100, 5), 100);
  EXPECT_EQ(PMStepper::steppedDown(7, 5, 5), 5);
  EXPECT_EQ(PMStepper::steppedDown(100, 5, 5), 95);
}

TEST(TrainedModels, PackageNameTakesFourCapitalisedWords) {
  const std::vector<std::pair<const char*, const char*>> rows = {
      {"receipt parser v2", "ReceiptParserV2Kit"},
      {"a-b-c-d-e", "ABCDKit"},
      {"---", "ModelKit"},
      {"", "ModelKit"},
      {"already Capitalised", "AlreadyCapitalisedKit"},
      {"model-2026-01-05T10-11-12", "Model20260105T10Kit"},
      {"mIXed_case", "MIXedCaseKit"},
  };
  for (const auto& [name, expected] : rows)
    EXPECT_EQ(TrainedModelsView::packageName(QString::fromUtf8(name)).toStdString(), expected) << name;
}

// Two runs are never offered one package name: runs of one hour share their
// first four words and are told apart by the rest; a run shipped before is
// offered the name it was shipped under.
TEST(TrainedModels, EachReopenedRunIsOfferedANameOfItsOwn) {
  struct Run {
    const char* name;
    std::optional<std::string> shipped;
    const char* offered;
  };
  const Run runs[] = {
      {"model-2026-12-18T01-10-00Z", std::nullopt, "Model20261218T011000ZKit"},
      {"model-2026-12-18T01-40-00Z", std::nullopt, "Model20261218T014000ZKit"},
      {"model-2026-12-18T02-00-00Z", std::string("ParcelKit"), "ParcelKit"},
      {"model-2026-12-18T02-30-00Z", std::nullopt, "Model20261218T02Kit"},  // the other of its hour was shipped as ParcelKit
      {"model-2026-12-18T05-00-00Z", std::nullopt, "Model20261218T05Kit"},
  };
  std::vector<engine::TrainedModelRecord> records;
  for (const Run& r : runs) {
    engine::TrainedModelRecord record;
    record.name = r.name;
    record.runDirectory = std::string("/w/runs/") + r.name;
    record.record.shippedName = r.shipped;
    records.push_back(record);
  }
  for (size_t i = 0; i < records.size(); ++i)
    EXPECT_EQ(TrainedModelsView::packageName(records[i], records).toStdString(), runs[i].offered) << runs[i].name;
}

// The proposal is a name the Ship step takes as it stands: plain letters,
// digits, "_" and "-", starting with a letter.
TEST(TrainedModels, PackageNameIsOneTheShipStepAccepts) {
  const std::vector<std::pair<const char*, const char*>> rows = {
      {"2024 receipts", "Model2024ReceiptsKit"},
      {"re\u00E7u parser", "RecuParserKit"},
      {"\u00E9lan vital", "ElanVitalKit"},
      {"Cafe\u0301 menu", "CafeMenuKit"},  // a decomposed accent stays in its word
      {"\u6570\u636E model", "ModelKit"},  // no plain letters: the word goes
      {"\u6570\u636E", "ModelKit"},
      {"\uFB01le \uFF12", "File2Kit"},  // compatibility forms fold to their plain letters
      {"data", "DataKit"},
      {"adapter", "AdapterKit"},
  };
  for (const auto& [name, expected] : rows) {
    const std::string proposed = TrainedModelsView::packageName(QString::fromUtf8(name)).toStdString();
    EXPECT_EQ(proposed, expected) << name;
    EXPECT_TRUE(ShipStep::validPackageName(proposed)) << name << " -> " << proposed;
  }
}

TEST(ExamplePairCard, FlattensLineFeedsOnly) {
  EXPECT_EQ(ExamplePairCard::flattened("Shop\nTotal 4.20\n"), QStringLiteral("Shop \u00B7 Total 4.20 \u00B7 "));
  EXPECT_EQ(ExamplePairCard::flattened("  two  spaces "), QStringLiteral("  two  spaces "));
}

TEST(StepModel, StepsPartsAndReadiness) {
  const std::vector<std::tuple<Step, const char*, const char*, const char*>> steps = {
      {Step::goal, "Task", "Describe the job", "text.bubble"},
      {Step::model, "Model", "Choose a base", "cpu"},
      {Step::data, "Data", "Check examples", "list.bullet"},
      {Step::train, "Train", "Teach it", "chart.line.uptrend.xyaxis"},
      {Step::score, "Score", "Measure it", "checklist"},
      {Step::result, "Result", "Try your model", "cube"},
      {Step::export_, "Ship", "Ship it", "shippingbox"},
  };
  for (const auto& [step, t, s, icon] : steps) {
    EXPECT_EQ(title(step).toStdString(), t);
    EXPECT_EQ(subtitle(step).toStdString(), s);
    EXPECT_EQ(systemImage(step).toStdString(), icon);
  }
  EXPECT_EQ(stepFromRaw(7), std::nullopt);
  EXPECT_EQ(stepFromRaw(-1), std::nullopt);
  EXPECT_EQ(dataStepPartFromRaw(3), std::nullopt);
  EXPECT_EQ(partsFor(DatasetOrigin::uploaded).size(), 2u);
  EXPECT_EQ(heldOutPickerPart(DatasetOrigin::uploaded), DataStepPart::add);
  EXPECT_EQ(heldOutPickerPart(DatasetOrigin::recovered), DataStepPart::check);

  using O = DatasetOrigin;
  struct Row {
    O origin;
    bool passes, approved, reviewed, ready;
  };
  const std::vector<Row> rows = {
      {O::uploaded, false, true, true, false}, {O::starter, true, true, true, false},
      {O::generatedSeed, true, true, true, false}, {O::generatedFull, true, true, false, false},
      {O::generatedFull, true, true, true, true}, {O::uploaded, true, false, false, true},
      {O::recovered, true, false, false, true},
  };
  for (const auto& r : rows)
    EXPECT_EQ(isReady(r.origin, r.passes, r.approved, r.reviewed), r.ready) << int(r.origin);
}

TEST(PickFile, OffersTheGivenExtensionsOrAnyFile) {
  EXPECT_EQ(pickFileFilters({"jsonl", "json"}), (QStringList{"Allowed files (*.jsonl *.json)", "All files (*)"}));
  EXPECT_TRUE(pickFileFilters({}).isEmpty()) << "no list: any file";
  EXPECT_TRUE(pickFileFilters({"", "a/b"}).isEmpty()) << "nothing usable: any file";
}

TEST(TextBlock, HoldsAtMostItsLongestTextWhateverItIsGiven) {
  // Every layout pass lays the whole text out on the GUI thread: a block
  // given a megabyte keeps the start of it, ended with "…", in every way in.
  const QString huge(1000000, QLatin1Char('a'));
  const QString held = QString(TextBlock::kLongestText, QLatin1Char('a')) + QChar(0x2026);
  TextBlock made(huge, QFont(), Qt::black);
  EXPECT_EQ(made.text(), held);
  EXPECT_EQ(made.accessibleName(), held);
  TextBlock set(QString(), QFont(), Qt::black);
  set.setText(huge);
  EXPECT_EQ(set.text(), held);
  set.setRuns({{huge, Qt::red, true}, {QStringLiteral("tail"), Qt::blue, false}});
  EXPECT_EQ(set.text(), held);
  EXPECT_GT(set.heightForWidth(400), 0);
  // Never half a character: a cut inside a surrogate pair keeps the pair whole or not at all.
  const QString pairs = QString(TextBlock::kLongestText - 1, QLatin1Char('a')) + QString::fromUtf8("\U0001F600\U0001F600");
  TextBlock emoji(pairs, QFont(), Qt::black);
  EXPECT_EQ(emoji.text(), QString(TextBlock::kLongestText - 1, QLatin1Char('a')) + QChar(0x2026));
  const QString whole(TextBlock::kLongestText, QLatin1Char('b'));
  EXPECT_EQ(TextBlock(whole, QFont(), Qt::black).text(), whole) << "a text of exactly the limit is kept whole";
}
