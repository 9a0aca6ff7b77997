// The Score step against the real engine, runtime, core tool and trainer on
// the shipped tiny model (trained once for the whole program), and its result
// panels built from scorecards with the figures each case needs.
#include <gtest/gtest.h>

#include <fstream>

#include <cmath>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>

#include "AppTestSupport.h"
#include "ModelFixtures.h"
#include "app/steps/score/ScorePanels.h"
#include "app/steps/score/ScoreStep.h"
#include "app/theme/ScoreWidgets.h"
#include "steps/TrainedEngineSuite.h"
#include "app/shell/ContentView.h"
#include "app/shell/FeatureFlags.h"
#include "app/theme/Lab.h"
#include "app/theme/LabControls.h"
#include "app/shell/NavigationRules.h"
#include "app/shell/TrainedModelsView.h"
#include "app/theme/StepWidgets.h"
#include "app/theme/TextBlock.h"
#include "assistant/AssistantLog.h"
#include "assistant/ResultsReview.h"

using namespace app;
using namespace apptest;

namespace {

// Searches the children of `root` at any depth, not `root` itself, and gives null when no child
// has both the name and the type. Many tests read that null as the widget being absent, so a
// renamed widget makes an EXPECT_FALSE(find(...)) pass without testing anything.
template <class T = QWidget>
T* find(QWidget* root, const QString& name) {
  return root->findChild<T*>(name);
}
// A missing block yields a placeholder with its name instead of a null dereference, so the
// comparison fails with a message that says which widget was not there.
QString textOf(QWidget* root, const QString& name) {
  auto* t = find<TextBlock>(root, name);
  return t ? t->text() : QStringLiteral("<missing %1>").arg(name);
}
// The value line of every tile under `root` whose name starts with `prefix`.
QString tileValue(QWidget* root, const QString& tileName) {
  // The tile is looked up first and its value inside it, because tiles that stand side by side use
  // the same child names, "tile.value" and "tile.caption"; a search from the panel would stop at
  // the first one it met.
  QWidget* tile = find(root, tileName);
  if (!tile) return "<no tile " + tileName + ">";
  return textOf(tile, "tile.value");
}
QString tileCaption(QWidget* root, const QString& tileName) {
  QWidget* tile = find(root, tileName);
  return tile ? textOf(tile, "tile.caption") : "<no tile " + tileName + ">";
}
// Qt counts a widget as visible only when its ancestors are shown too, which is why the tests show
// the screen first. A null widget counts as not visible, so a negative check passes both for a
// hidden panel and for one that was never built.
bool visible(QWidget* w) { return w && w->isVisible(); }

// A review backend that takes every request and never answers, so a review
// stays running with its key recorded.
struct SilentBackend : assistant::AssistantBackend {
  // The counter and the last prompt sit behind shared pointers, so a copy of the backend would go
  // on counting into the same place that the test reads.
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  std::shared_ptr<std::string> lastUser = std::make_shared<std::string>();
  std::string id() const override { return "silent"; }
  // The callback has no name because it is dropped on purpose: no answer ever comes back, and what
  // the tests examine is the number of requests and the text of the latest one.
  void complete(const assistant::AssistantRequest& request, assistant::Callback<assistant::AssistantRawResponse>) override {
    ++*calls;
    *lastUser = request.user;
  }
};

// `text` is escaped as a JSON string, so a line break in it stays within one line of the file.
// `expected` is pasted in as it is and must already be valid JSON, such as
// {"vendor":"Shell","total":12}.
std::string structuredLine(const std::string& text, const std::string& expected) {
  return "{\"text\":" + nlohmann::json(text).dump() + ",\"expected\":" + expected + "}\n";
}

// Inputs differ by their number while the expected answer stays the same. A shorter set is the
// beginning of a longer one: rowsOf(1) and rowsOf(2) both start with the "Shop 0" row, so joining
// them repeats an input. Zero rows give an empty string.
std::string rowsOf(int n) {
  std::string rows;
  for (int i = 0; i < n; ++i) rows += chatRow("Shop " + std::to_string(i) + "\nTOTAL $1", "{\"vendor\":\"Shop\"}") + "\n";
  return rows;
}

// The trained engine is shared by the tests of the suite, while the wizard, the backend and the
// review are made anew for each test. Whatever a test leaves in the engine, such as scores or a
// run still going, is there for the next one, so tests wait for their runs and compare against
// counts they took themselves.
class ScoreStepTest : public TrainedEngineSuite<3> {
 protected:
  void SetUp() override {
    TrainedEngineSuite::SetUp();
    // A skip inside the base SetUp only returns from that function, so this one has to look for
    // itself before it builds on what the base prepared.
    if (IsSkipped()) return;
    wizard = std::make_unique<WizardModel>(resourcesCLI(), commands.commands());
    backend = std::make_shared<SilentBackend>();
    // The lambda captures a local copy of the shared pointer rather than the fixture, so the
    // review keeps its backend alive on its own.
    auto b = backend;
    review = std::make_shared<assistant::ResultsReview>(
        [b] { return b; }, std::make_shared<assistant::AssistantLog>(workspace->dir() / "assistant.jsonl"));
  }
  void TearDown() override {
    // The engine outlives the test, so a run left going would still be there when the next test
    // starts. Cancelling is only a request; the wait covers the evaluation and the held-out loss,
    // since either can be the last to end. The null check covers a suite that has no engine.
    if (engine) {
      engine->cancelEval();
      waitUntil([] { return !engine->evalRunning() && !engine->heldOutLossRunning(); }, 120000);
    }
  }
  std::unique_ptr<ScoreStep> screen() {
    auto s = std::make_unique<ScoreStep>(*wizard, *engine, review);
    // The screen gets a size and is shown because visibility checks fail on a widget that was
    // never shown. It comes back with its first read finished; a test that needs the state before
    // that read has to build the step itself.
    s->resize(900, 1400);
    s->show();
    readRows(*s);
    return s;
  }
  // The rows are read off the GUI thread after each change of file: waits
  // for the read a change started, and says what the screen showed if it
  // never ends.
  static void readRows(ScoreStep& s) {
    // Settling first gives a change that was just made the chance to start its read; without it
    // the wait could find readingRows false and return at once. Settling again afterwards lets the
    // widgets take up the rows that arrived.
    settle();
    EXPECT_TRUE(waitUntil([&] { return !s.readingRows(); }, 5000))
        << "still reading: " << s.countText().toStdString();
    settle();
  }
  bool waitForRuns() {
    // One press of Score it leads to an evaluation and a held-out loss measurement, and the screen
    // refuses a new score until both are over, so both flags are awaited. False means the time ran
    // out, which callers assert on before they read results.
    return waitUntil([] { return !engine->evalRunning() && !engine->heldOutLossRunning(); }, 300000);
  }

  ScriptedCommands commands;
  std::unique_ptr<WizardModel> wizard;
  std::shared_ptr<SilentBackend> backend;
  std::shared_ptr<assistant::ResultsReview> review;
};

}  // namespace

// ---- the switch ---------------------------------------------------------------------

TEST(FeatureFlagsTest, OnValuesAndTheBuildSwitch) {
  // Only 1, true, on and yes switch the feature on, in upper or lower case. Surrounding spaces, a
  // tab and a no-break space are ignored, but a trailing line break is not: "\ton" is on and
  // "on\n" is off. Other words that sound positive, such as "enabled" or "y", stay off.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"", false}, {"0", false}, {"false", false}, {"no", false}, {"off", false},
      {"2", false}, {"y", false}, {"enabled", false}, {"on\n", false}, {"1", true}, {"TRUE", true},
      {"On", true}, {"  yes  ", true}, {"\ton", true}, {"\u00a0on", true}};
  for (const auto& [value, on] : cases) EXPECT_EQ(FeatureFlags::isOn(value), on) << value.value_or("<absent>");
  // Both conditions have to hold: the variable cannot turn the panel on when the first argument is
  // false, and with that argument true an absent variable still leaves it off.
  EXPECT_TRUE(FeatureFlags::judgedPanelEnabled(true, {{"CORVANE_JUDGED_PANEL", "1"}}));
  EXPECT_FALSE(FeatureFlags::judgedPanelEnabled(false, {{"CORVANE_JUDGED_PANEL", "1"}}));
  EXPECT_FALSE(FeatureFlags::judgedPanelEnabled(true, {}));
}

// ---- panels from scorecards --------------------------------------------------------

TEST(ScorePanelsTest, HeadlineDifferenceRoundsAndNeedsEqualRows) {
  // With a single field the accuracy is simply correct / total. `rows` is set apart from `total`,
  // so a card can claim 4 rows and still carry a finely graded share such as 1015 of 2000.
  auto card = [](int64_t rows, int64_t correct, int64_t total) {
    inference::Scorecard c;
    c.rows = rows;
    c.perField["vendor"] = {correct, total};
    return c;
  };
  // Without a base card there is nothing to compare with, so neither the base tile nor the
  // difference is built. The trained model's 3 of 4 fields read as 75%.
  std::unique_ptr<QWidget> alone(ScorePanels::headline(card(4, 3, 4), std::nullopt));
  EXPECT_EQ(tileValue(alone.get(), "bigNumber.Your model"), "75%");
  EXPECT_EQ(tileCaption(alone.get(), "bigNumber.Your model"), "3 of 4 fields");
  EXPECT_FALSE(find(alone.get(), "bigNumber.Base + prompt"));
  EXPECT_FALSE(find(alone.get(), "delta"));

  struct Case {
    inference::Scorecard base;
    QString value, caption;
  };
  // Against 51%: 50.5% is half a point; 50.75% a quarter; 0.4975 vs 0.5 rounds to -0 with its sign kept.
  const Case cases[] = {{card(4, 101, 200), "+1 pts", "training helped"},
                        {card(4, 1015, 2000), "+0 pts", "no difference"},
                        {card(4, 599, 1000), "-9 pts", "training hurt"}};
  const inference::Scorecard mine = card(4, 1020, 2000);  // 51%
  // The caption follows the rounded figure, not the raw difference. 101/200 leaves 0.5 points,
  // which rounds away from zero to +1 and counts as help; 1015/2000 leaves 0.25, which rounds to
  // +0 and reads as no difference; 599/1000 leaves -8.9, shown as -9.
  for (const Case& c : cases) {
    std::unique_ptr<QWidget> w(ScorePanels::headline(mine, c.base));
    EXPECT_EQ(tileValue(w.get(), "delta"), c.value);
    EXPECT_EQ(tileCaption(w.get(), "delta"), c.caption);
  }
  std::unique_ptr<QWidget> negativeZero(ScorePanels::headline(card(4, 995, 2000), card(4, 1000, 2000)));
  EXPECT_EQ(tileValue(negativeZero.get(), "delta"), "-0 pts");

  // Both accuracies can still be shown, 2 of 3 and 2 of 5, but a difference between them would
  // compare different examples. A note takes the place of the delta tile, so its absence is
  // explained on the screen.
  std::unique_ptr<QWidget> unequal(ScorePanels::headline(card(3, 2, 3), card(5, 2, 5)));
  EXPECT_TRUE(find(unequal.get(), "bigNumber.Base + prompt"));
  EXPECT_FALSE(find(unequal.get(), "delta")) << "a stopped run's two cards cover different rows";
  EXPECT_TRUE(find(unequal.get(), "score.differenceWithheld"));
}

TEST(ScorePanelsTest, FieldTableListsTheFixedOrderThenTheContractsOtherFieldsSorted) {
  inference::Scorecard card;
  // "vendor" and "total" belong to the fixed order and lead in that order; "alpha" and "zeta" do
  // not, and follow alphabetically. The shares also pick the bar colours checked below: 0.9 gets
  // green, 0.6 the brighter accent and 0.5 the plain accent.
  card.perField = {{"total", {9, 10}}, {"zeta", {6, 10}}, {"vendor", {5, 10}}, {"alpha", {0, 2}}};
  EXPECT_EQ(ScorePanels::fieldRows(card), (std::vector<std::string>{"vendor", "total", "alpha", "zeta"}));
  inference::Scorecard base;
  base.perField = {{"vendor", {2, 10}}};
  std::unique_ptr<QWidget> table(ScorePanels::fieldTable(card, base));
  // The row has to exist: its pointer goes straight into a second search that dereferences it. The
  // bar is looked up inside the row because the name "fieldBar" is the same in each row.
  auto bar = [&](const char* field) { return find<FieldBar>(find(table.get(), QString("field.") + field), "fieldBar"); };
  EXPECT_EQ(bar("total")->barColor(), Lab::green);
  EXPECT_EQ(bar("zeta")->barColor(), Lab::accentHi);
  EXPECT_EQ(bar("vendor")->barColor(), Lab::accent);
  // An exact comparison of doubles works here because 2 divided by 10 gives the double nearest to
  // 0.2, the same value as the literal.
  EXPECT_EQ(bar("vendor")->baseRate(), 0.2);
  EXPECT_FALSE(bar("total")->baseRate()) << "the base card has no total";
  EXPECT_EQ(textOf(find(table.get(), "field.alpha"), "field.counts"), "0/2");
  EXPECT_EQ(textOf(find(table.get(), "field.total"), "field.rate"), "90%");
  EXPECT_TRUE(find(table.get(), "score.fieldTable.baseCaption"));
  std::unique_ptr<QWidget> noBase(ScorePanels::fieldTable(card, std::nullopt));
  EXPECT_FALSE(find(noBase.get(), "score.fieldTable.baseCaption"));
}

// Field names show whole in "Field by field" up to a wide column; two long
// names that share a start still read apart, their ends kept.
TEST(ScorePanelsTest, FieldNamesShowWholeAndLongOnesKeepTheirEnds) {
  // The two names differ only in their last character, so cutting them at the end would make them
  // look identical. That makes them the hardest case for a shortened label.
  const std::string longA = "shipping_destination_address_second_line_for_the_courier_a";
  const std::string longB = "shipping_destination_address_second_line_for_the_courier_b";
  inference::Scorecard card;
  card.perField = {{"customer_phone", {1, 2}}, {"delivery_address", {1, 2}}, {"delivery_addressee", {2, 2}},
                   {longA, {0, 2}}, {longB, {1, 2}}};
  std::unique_ptr<QWidget> table(ScorePanels::fieldTable(card, std::nullopt));
  // Shortening depends on the width the layout hands out, so the table needs a size, must be shown
  // and has to settle before the displayed text means anything.
  table->resize(900, 600);
  table->show();
  apptest::settle();
  // Reads what is drawn after shortening, not the full text held by the block. It relies on the
  // name being the first TextBlock found in the row; a block placed before it would be read
  // instead.
  auto shown = [&](const std::string& field) {
    QWidget* row = find(table.get(), QString("field.") + QString::fromStdString(field));
    auto* name = row ? row->findChild<TextBlock*>() : nullptr;
    return name ? name->displayedText().toStdString() : std::string("<missing>");
  };
  for (const char* whole : {"customer_phone", "delivery_address", "delivery_addressee"})
    EXPECT_EQ(shown(whole), whole);
  // Different texts alone would not show which part survived, so the next check looks at the last
  // character: it must be the name's own 'a' and not an ellipsis.
  EXPECT_NE(shown(longA), shown(longB));
  EXPECT_EQ(shown(longA).back(), 'a') << shown(longA);
}

TEST(ScorePanelsTest, TrustTilesJudgeStrictlyAboveAndBelowTheirLines) {
  struct Case {
    int64_t fabricated, opportunities, rows, valid, dates;
    bool madeUpBad, jsonBad, datesBad;
  };
  // The first case is an empty card: no opportunity to make something up is not bad, but no usable
  // reply is. The second sits on the limits, 2/40 = 5% made up and 99/100 = 99% usable, and both
  // still pass. The third crosses them with 7.5% and 96%, and a single impossible date is enough
  // to turn that tile bad.
  const Case cases[] = {{0, 0, 0, 0, 0, false, true, false},
                        {2, 40, 100, 99, 0, false, false, false},
                        {3, 40, 25, 24, 1, true, true, true}};
  for (const Case& c : cases) {
    inference::Scorecard card;
    card.fabricated = c.fabricated;
    card.fabricationOpportunities = c.opportunities;
    card.rows = c.rows;
    card.jsonValid = c.valid;
    card.invalidDates = c.dates;
    std::unique_ptr<QWidget> row(ScorePanels::trustRow(card));
    // A property that does not exist also reads as false in Qt, so it is the cases expecting true
    // that prove the tiles really set "bad".
    EXPECT_EQ(find(row.get(), "trustTile.Made-up answers")->property("bad").toBool(), c.madeUpBad);
    EXPECT_EQ(find(row.get(), "trustTile.Usable JSON")->property("bad").toBool(), c.jsonBad);
    EXPECT_EQ(find(row.get(), "trustTile.Impossible dates")->property("bad").toBool(), c.datesBad);
  }
}

// A share of no field at all is no figure, neither good nor bad.
TEST(ScorePanelsTest, MadeUpAnswersOfNoFieldQuoteNoShare) {
  // The fabrication counts stay at zero, so the share would be 0 / 0. Rows and valid replies are
  // filled in to leave the made-up tile as the only one without a figure.
  inference::Scorecard card;
  card.rows = 4;
  card.jsonValid = 4;
  std::unique_ptr<QWidget> row(ScorePanels::trustRow(card));
  EXPECT_EQ(tileValue(row.get(), "trustTile.Made-up answers"), "\u2014");
  EXPECT_EQ(tileCaption(row.get(), "trustTile.Made-up answers"), "no field here should have been empty");
  // The accessible name is checked as well, so that a screen reader does not announce a perfect 0%
  // where the eye sees a dash.
  EXPECT_FALSE(find(row.get(), "trustTile.Made-up answers")->accessibleName().contains("0%"));
}

// Expected nulls are scored as the value null, not as fields to leave
// empty: the tile says so instead of that no field should have been empty.
TEST(ScorePanelsTest, MadeUpAnswersSayWhatExpectedNullsAre) {
  // The answer is JSON text carried inside a JSON string, so it is dumped once more to escape its
  // quotes. The result is one chat row with its line break.
  auto row = [](const std::string& answer) {
    return "{\"messages\":[{\"role\":\"user\",\"content\":\"Parcel 1000\"},{\"role\":\"assistant\",\"content\":" +
           nlohmann::json(answer).dump() + "}]}\n";
  };
  struct Case {
    const char* name;
    std::string file;
    std::string value, caption;
  };
  // Nulls are added up over the rows: one in each of two rows gives "the 2 nulls". In the last
  // case the empty carrier is a field that should stay empty, so there is a real share, 0 of 1,
  // and the null beside it no longer needs a mention.
  const Case cases[] = {
      {"no null", row("{\"carrier\":\"FedEx\"}"), "\u2014", "no field here should have been empty"},
      {"one null", row("{\"carrier\":\"FedEx\",\"note\":null}"), "\u2014",
       "no expected field is empty: the one null is scored as a value"},
      {"two nulls", row("{\"carrier\":null}") + row("{\"carrier\":\"UPS\",\"note\":null}"), "\u2014",
       "no expected field is empty: the 2 nulls are scored as values"},
      {"nulls beside an empty field", row("{\"carrier\":\"\",\"note\":null}"), "0%",
       "0 of 1 fields that should have been empty"},
  };
  // Each row is parsed and scored against the reply "{}", which fills in nothing, so no answer can
  // be made up. What differs between the cases is only what the expected answers hold.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<inference::RowResult> results;
    for (const inference::EvalRow& r : inference::EvalRow::parse(c.file))
      results.push_back(inference::Scoring::score(r, "{}"));
    std::unique_ptr<QWidget> tiles(ScorePanels::trustRow(inference::Scoring::summarize(results)));
    EXPECT_EQ(tileValue(tiles.get(), "trustTile.Made-up answers"), QString::fromStdString(c.value));
    EXPECT_EQ(tileCaption(tiles.get(), "trustTile.Made-up answers"), QString::fromStdString(c.caption));
  }
}

TEST(ScorePanelsTest, HeldOutLossStates) {
  // The figures are rows, answer tokens, the base model's loss and the trained model's loss. Lower
  // is better, so the difference is trained minus base: 1.5 - 2.0 = -0.500 counts as an
  // improvement.
  training::HeldOutLossReport better{24, 318, 2.0, 1.5};
  std::unique_ptr<QWidget> p(ScorePanels::heldOutLossPanel(false, std::nullopt, better));
  EXPECT_EQ(tileValue(p.get(), "bigNumber.Your model"), "1.500");
  EXPECT_EQ(tileCaption(p.get(), "bigNumber.Your model"), "24 rows, 318 answer tokens");
  EXPECT_EQ(tileValue(p.get(), "bigNumber.Base model"), "2.000");
  EXPECT_EQ(tileValue(p.get(), "heldOutLoss.difference"), "-0.500");
  EXPECT_EQ(tileCaption(p.get(), "heldOutLoss.difference"), "training improved the fit");

  // Equal losses print as "-0.000", sign included, while the caption says there is no difference.
  // Three decimals are kept, so 1.23456 shows as 1.235.
  std::unique_ptr<QWidget> same(ScorePanels::heldOutLossPanel(false, std::nullopt, training::HeldOutLossReport{1, 1, 1.23456, 1.23456}));
  EXPECT_EQ(tileValue(same.get(), "heldOutLoss.difference"), "-0.000");
  EXPECT_EQ(tileCaption(same.get(), "heldOutLoss.difference"), "no difference");
  EXPECT_EQ(tileValue(same.get(), "bigNumber.Base model"), "1.235");

  // The trained model's loss is optional. Without it the tile shows a dash and the difference is
  // left out, as there is nothing to subtract.
  std::unique_ptr<QWidget> untrained(ScorePanels::heldOutLossPanel(false, std::nullopt, training::HeldOutLossReport{1, 1, 2.0, std::nullopt}));
  EXPECT_EQ(tileValue(untrained.get(), "bigNumber.Your model"), "—");
  EXPECT_FALSE(find(untrained.get(), "heldOutLoss.difference"));

  // The states have an order of precedence. An error hides a report that is also present, and a
  // measurement in progress is announced even when an old error and an old report are still
  // around.
  std::unique_ptr<QWidget> failed(ScorePanels::heldOutLossPanel(false, std::string("the trainer exited with 3"), better));
  EXPECT_EQ(textOf(failed.get(), "heldOutLoss.error"), "the trainer exited with 3");
  EXPECT_FALSE(find(failed.get(), "heldOutLoss.report"));
  std::unique_ptr<QWidget> running(ScorePanels::heldOutLossPanel(true, std::string("old"), better));
  EXPECT_TRUE(find(running.get(), "heldOutLoss.running"));
  std::unique_ptr<QWidget> none(ScorePanels::heldOutLossPanel(false, std::nullopt, std::nullopt));
  EXPECT_EQ(textOf(none.get(), "heldOutLoss.none"), "Not measured yet. Score the model to run it.");
  // The fourth argument tells a stopped measurement from one never made. Both come without a
  // report or an error, so without that flag they would read the same.
  std::unique_ptr<QWidget> stopped(ScorePanels::heldOutLossPanel(false, std::nullopt, std::nullopt, true));
  EXPECT_EQ(textOf(stopped.get(), "heldOutLoss.stopped"),
            "Stopped before it finished, so nothing was measured. Score the model again to measure it.");
  EXPECT_FALSE(find(stopped.get(), "heldOutLoss.error"));
}

// The loss line says how many of the file's rows it measured and why the
// rest were left out, in the check's words.
TEST(ScorePanelsTest, HeldOutLossSaysTheRowsItLeftOut) {
  training::HeldOutLossReport report{12, 969, 2.0, 0.823};
  // The last two arguments are the number of rows in the file and the reason for leaving some out.
  // With 12 measured out of 14 the caption names both numbers; when the counts agree and the
  // reason is empty, as further down, it falls back to "12 rows" and the extra line is not built.
  std::unique_ptr<QWidget> p(ScorePanels::heldOutLossPanel(
      false, std::nullopt, report, false, 14, "2 rows are left out: their answers would start past token 256."));
  EXPECT_EQ(tileCaption(p.get(), "bigNumber.Your model"), "12 of 14 rows, 969 answer tokens");
  EXPECT_EQ(textOf(p.get(), "heldOutLoss.leftOut"), "2 rows are left out: their answers would start past token 256.");
  std::unique_ptr<QWidget> all(ScorePanels::heldOutLossPanel(false, std::nullopt, report, false, 12, ""));
  EXPECT_EQ(tileCaption(all.get(), "bigNumber.Your model"), "12 rows, 969 answer tokens");
  EXPECT_FALSE(find(all.get(), "heldOutLoss.leftOut"));
}

// One reply is one reply.
TEST(ScorePanelsTest, UsableJsonCountsOneReplyInTheSingular) {
  inference::Scorecard card;
  card.rows = 1;
  card.jsonValid = 1;
  std::unique_ptr<QWidget> row(ScorePanels::trustRow(card));
  EXPECT_EQ(tileCaption(row.get(), "trustTile.Usable JSON"), "1 of 1 reply parsed");
  card.rows = card.jsonValid = 2;
  std::unique_ptr<QWidget> two(ScorePanels::trustRow(card));
  EXPECT_EQ(tileCaption(two.get(), "trustTile.Usable JSON"), "2 of 2 replies parsed");
}

TEST(ScorePanelsTest, InstructionCheckPassesOnlyOnAStrictMajority) {
  // The check with the instruction removed stands on its own, so it gives a verdict even though
  // the flip cannot be done for this set. 5 of 10 is exactly half and fails; 6 of 10 passes.
  inference::ProseScorecard card;
  card.rows = 10;
  card.flipUnavailable = "These rows carry no instruction, so there is nothing to vary.";
  card.ablationInputs = 10;
  card.ablationChanged = 5;
  std::unique_ptr<QWidget> half(ScorePanels::flipPanel(card, std::nullopt));
  EXPECT_EQ(textOf(half.get(), "prose.flipUnavailable"), "The flip is not available for this set.");
  EXPECT_EQ(textOf(half.get(), "prose.flipUnavailable.reason"), "These rows carry no instruction, so there is nothing to vary.");
  EXPECT_EQ(textOf(half.get(), "prose.readsTheInstruction.verdict"), "Is not noticing its instruction");
  card.ablationChanged = 6;
  std::unique_ptr<QWidget> most(ScorePanels::flipPanel(card, std::nullopt));
  EXPECT_EQ(textOf(most.get(), "prose.readsTheInstruction.verdict"), "Notices its instruction");
  EXPECT_EQ(textOf(most.get(), "prose.readsTheInstruction.counts"),
            "6 of 10 inputs answered differently with the instruction removed");
}

TEST(ScorePanelsTest, JudgedNumbersPositionCheckAndPreference) {
  // With no pair judged in both orders there is nothing to rate, so the position check and the
  // judge's identity are left out as well.
  inference::JudgedScorecard none;
  none.pairs = 3;
  none.unavailableReason = "None of the 3 pairs came back from the judge in both orders.";
  std::unique_ptr<QWidget> empty(ScorePanels::judgedNumbers(none));
  EXPECT_EQ(textOf(empty.get(), "prose.judgedNone"), "No judged number from this run.");
  EXPECT_FALSE(find(empty.get(), "prose.positionBias"));
  EXPECT_FALSE(find(empty.get(), "prose.judgeIdentity"));

  // 2 of 4 choices following the position is what an even split gives, so the judge passes and the
  // preference is shown. At 3 of 4 the judge counts as picking by position, and the card's own
  // reason replaces the preference tiles. No judge is set here, which the identity line has to
  // admit.
  inference::JudgedScorecard card;
  card.pairs = card.pairsJudged = 4;
  card.followedPosition = 2;
  std::unique_ptr<QWidget> fair(ScorePanels::judgedNumbers(card));
  EXPECT_EQ(textOf(fair.get(), "prose.positionBias.verdict"), "The judge is not picking by position");
  EXPECT_TRUE(find(fair.get(), "prose.judgedPreferenceTiles"));
  EXPECT_EQ(textOf(fair.get(), "prose.judgeIdentity"), "Judged by a judge this run did not record");
  card.followedPosition = 3;
  std::unique_ptr<QWidget> biased(ScorePanels::judgedNumbers(card));
  EXPECT_EQ(textOf(biased.get(), "prose.positionBias.verdict"), "The judge is picking by position");
  EXPECT_FALSE(find(biased.get(), "prose.judgedPreferenceTiles"));
  EXPECT_EQ(textOf(biased.get(), "prose.preferenceWithheld"), QString::fromStdString(*card.preferenceWithheldReason()));

  // One of 8 for arm B against none for the other is 12.5 points, rounded up to +13. The position
  // count stays at zero, so the numbers are not withheld.
  inference::JudgedScorecard rates;
  rates.pairs = rates.pairsJudged = 8;
  rates.armBFollowed = 1;
  rates.judge = inference::JudgeIdentity{"codex", "m1", "3", "abc"};
  std::unique_ptr<QWidget> w(ScorePanels::judgedNumbers(rates));
  EXPECT_EQ(tileValue(w.get(), "delta"), "+13 pts");
  EXPECT_EQ(textOf(w.get(), "prose.judgeIdentity"), "Judged by m1 · packs 3 · prompt abc");
}

TEST(ScorePanelsTest, AJudgedCardOfOtherResultsIsNotShownAsTheseResults) {
  auto result = [](const std::string& input, const std::string& reply) {
    inference::ProseEvalRow row;
    row.system = "Tell a short story.";
    row.text = input;
    return inference::ProseScoring::score(row, reply);
  };
  // The replies for Tim agree and those for Sam differ, which is what the card below records: 2
  // compared, 1 identical. In the newer results the replies for Tim and Sam both agree and a third
  // row is added, so the card's counts no longer fit.
  const std::vector<inference::ProseRowResult> base = {result("Tim", "A dog."), result("Sam", "A cat.")};
  const std::vector<inference::ProseRowResult> tuned = {result("Tim", "A dog."), result("Sam", "A big cat.")};
  inference::JudgedScorecard card;
  card.pairs = 2;
  card.identicalReplies = 1;
  card.comparedReplies = 2;
  EXPECT_TRUE(ScorePanels::judgedMatchesResults(card, base, tuned));
  const std::vector<inference::ProseRowResult> newer = {result("Tim", "A dog."), result("Sam", "A cat."),
                                                        result("Mia", "A bird.")};
  EXPECT_FALSE(ScorePanels::judgedMatchesResults(card, base, newer)) << "a judge run that ended after a newer prose run";
}

// ---- the screen over the real engine -------------------------------------------------

TEST_F(ScoreStepTest, FindsTheHeldOutFileAndItsKindOfAnswers) {
  auto s = screen();
  // No file has been chosen yet, so this is the default: the rows the run held back for itself.
  EXPECT_EQ(s->provenance(), "held back from your examples — never trained on");
  EXPECT_FALSE(s->answersAreProse());
  EXPECT_EQ(textOf(s.get(), "score.count"),
            QString::number(s->loadedCount()) + " examples, none of them in your training data.");
  EXPECT_GT(s->loadedCount(), 0);

  // With no file to read the kind of answers is unknown, and the screen falls back to the prose
  // wording: the note is visible and the base model's label speaks of an instruction. The
  // unreadable file further down must not get that note.
  const fs::path missing = workspace->dir() / "nowhere.jsonl";
  wizard->setEvalPath(missing.string());
  readRows(*s);
  EXPECT_EQ(textOf(s.get(), "score.count"), "No eval file found.");
  EXPECT_EQ(s->provenance(), "your test file");
  EXPECT_TRUE(visible(find(s.get(), "score.proseNote")));
  EXPECT_EQ(textOf(s.get(), "score.includeBase.label"),
            "Also score the untrained model, given the same instruction");
  EXPECT_FALSE(find<QWidget>(s.get(), "Score it")->isEnabled());

  // A file that is there with no row to score is not called missing, and
  // its answers are not called sentences.
  const fs::path parts = workspace->dir() / "parts.jsonl";
  // The answer is a list of parts instead of a string. The row is valid JSON, yet holds no answer
  // written as text, so the file exists and still gives no row to score.
  writeFile(parts, R"({"messages":[{"role":"user","content":"q"},{"role":"assistant","content":[{"type":"text","text":"{}"}]}]})"
                   "\n");
  wizard->setEvalPath(parts.string());
  readRows(*s);
  EXPECT_EQ(textOf(s.get(), "score.count"),
            "No row of parts.jsonl can be scored: none holds an input and an answer written as text.");
  EXPECT_FALSE(visible(find(s.get(), "score.proseNote")));
  EXPECT_FALSE(find<QWidget>(s.get(), "Score it")->isEnabled());

  // Flat rows of text and expected fields are structured rows, not prose.
  const fs::path flat = workspace->dir() / "flat.jsonl";
  writeFile(flat, structuredLine("Lawson\nTOTAL 780", R"({"vendor":"Lawson","total":780})") +
                      structuredLine("Shell\nTOTAL 12", R"({"vendor":"Shell","total":12})"));
  wizard->setEvalPath(flat.string());
  readRows(*s);
  EXPECT_FALSE(s->answersAreProse());
  EXPECT_EQ(textOf(s.get(), "score.count"), "2 examples, none of them in your training data.");
  EXPECT_EQ(textOf(s.get(), "score.includeBase.label"), "Also score the untrained model, with your prompt");
  wizard->setEvalPath("");
}

// The rows are read off the GUI thread: until they are in, the count line
// says the file is being read and Score it cannot be pressed; a refresh does
// not read them again.
TEST_F(ScoreStepTest, ReadsTheRowsOffTheWindowsThreadAndSaysSo) {
  const fs::path file = workspace->dir() / "eval-three.jsonl";
  writeFile(file, rowsOf(3));
  wizard->setEvalPath(file.string());
  // Built by hand because screen() waits for the first read, and the state before that read is
  // what is checked here.
  auto s = std::make_unique<ScoreStep>(*wizard, *engine, review);
  s->resize(900, 1400);
  s->show();
  // Nothing read can have arrived before the event loop runs.
  EXPECT_TRUE(s->readingRows());
  EXPECT_EQ(textOf(s.get(), "score.count"), "Reading eval-three.jsonl\u2026");
  EXPECT_EQ(s->loadedCount(), 0);
  EXPECT_FALSE(s->canScore());
  readRows(*s);
  EXPECT_EQ(textOf(s.get(), "score.count"), "3 examples, none of them in your training data.");
  // A refresh (the sample stepper) shows what was read without reading again.
  writeFile(file, rowsOf(1));
  // The file now has one row instead of three. Changing the sample size refreshes the screen, so a
  // count that stays at 3 proves that the earlier rows were used again.
  s->setSampleSize(5);
  EXPECT_FALSE(s->readingRows());
  EXPECT_EQ(s->loadedCount(), 3);
  wizard->setEvalPath("");
}

// The rows scored are those the chosen base model can read: a row its chat
// template refuses is passed over, as held-out loss and the run pass over it,
// and choosing another model reads the file again.
TEST_F(ScoreStepTest, ScoresOnlyTheRowsTheChosenModelCanRead) {
  const fs::path strict = testsupport::alternatingTemplateModel(shippedModel(), workspace->dir() / "strict");
  // Both models are listed as ready and differ in the folder they point to, so changing the
  // selection changes the chat template that judges the same file.
  engine::ModelEntry shipped = modelEntry("stories260K", true, "ready");
  shipped.localPath = shippedModel().string();
  engine::ModelEntry other = modelEntry("strict", true, "ready");
  other.localPath = strict.string();
  commands.setCatalog([=] { return catalogOf({shipped, other}, "stories260K"); });
  wizard->loadCatalog();
  // The catalog arrives asynchronously, and the models have to be listed before one of them is
  // selected.
  ASSERT_TRUE(waitUntil([&] { return !wizard->loadingCatalog(); }));
  wizard->setSelectedModelID("stories260K");
  const fs::path file = workspace->dir() / "eval-four.jsonl";
  const std::string rows = rowsOf(3);
  // The first three rows suit both models; the extra one has two user turns. The shipped model
  // therefore reads 4 rows and the strict one 3.
  writeFile(file, rows + testsupport::withTwoUserTurns(rows));
  wizard->setEvalPath(file.string());
  auto s = screen();
  EXPECT_EQ(textOf(s.get(), "score.count"), "4 examples, none of them in your training data.");
  // Only the model changes here, not the path, so the new count can come only from the file being
  // read again for the other template.
  wizard->setSelectedModelID("strict");
  readRows(*s);
  EXPECT_EQ(s->loadedCount(), 3);
  EXPECT_EQ(textOf(s.get(), "score.count"), "3 examples, none of them in your training data.");
  wizard->setEvalPath("");
}

// The count line says how many held-out inputs the scored model was trained
// on; the promise of none stays only when none were.
TEST_F(ScoreStepTest, TheCountLineSaysHowManyHeldOutInputsWereTrainedOn) {
  // The inputs are taken from the training file of the run behind the scored model, so they are
  // certain to overlap with it. Blank lines are skipped and the line break that getline removes is
  // put back, which makes the rows ready to be joined into new files.
  const fs::path trainedRows = fs::path(engine->adapterRunDir()) / "data" / "train.jsonl";
  std::vector<std::string> trained;
  {
    std::ifstream in(trainedRows);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) trained.push_back(line + "\n");
  }
  // The cases index the first three rows directly, so a shorter file has to stop the test here.
  ASSERT_GE(trained.size(), 3u);
  const std::string novel = rowsOf(1);
  struct Case {
    const char* name;
    std::string rows;
    QString line;
  };
  // Each wording has a case: a part, the whole file, a single example and none. In the last one
  // "Shop 0" occurs twice and the line still says 3 examples, so rows are counted, not distinct
  // inputs.
  const Case cases[] = {
      {"some", trained[0] + novel + trained[1], "3 examples, 2 with inputs that also appear among the training rows."},
      {"all", trained[0] + trained[1] + trained[2], "3 examples, all with inputs that also appear among the training rows."},
      {"one", trained[2], "1 example, whose input also appears among the training rows."},
      {"none", novel + rowsOf(2), "3 examples, none of them in your training data."},
  };
  auto s = screen();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = workspace->dir() / (std::string("held-out-") + c.name + ".jsonl");
    writeFile(file, c.rows);
    wizard->setEvalPath(file.string());
    readRows(*s);
    EXPECT_EQ(textOf(s.get(), "score.count"), c.line);
  }
  wizard->setEvalPath("");
}

// The rows held back from the current model's own run are the default, not
// those of a newer run that failed on other data.
TEST_F(ScoreStepTest, TheDefaultHeldOutFileIsTheOneOfTheModelsOwnRun) {
  // A second engine recovers the model from disk, so that the failed run is put on this one and
  // the engine shared by the suite keeps its state.
  auto recovered = scoringEngine();
  recovered->recoverLastAdapter();
  ASSERT_TRUE(recovered->recoveredAdapter());
  const std::string modelRun = recovered->adapterRunDir();
  ASSERT_TRUE(fs::exists(modelRun + "/data/valid.jsonl"));
  // After this the last run and the run that made the adapter are two different folders. The
  // default file must come from the adapter's run, although the newer folder holds a valid.jsonl
  // too, with 7 rows to tell it apart.
  failNewerRun(*recovered, "model-newer-score");
  ASSERT_EQ(fs::path(recovered->lastRunDir()).filename(), "model-newer-score");
  // That run had held back rows of its own data before it failed.
  writeFile(fs::path(recovered->lastRunDir()) / "data/valid.jsonl", rowsOf(7));

  // screen() is tied to the suite's engine, so the step is built directly on the recovered one.
  ScoreStep s(*wizard, *recovered, review);
  s.resize(900, 1400);
  s.show();
  settle();
  EXPECT_EQ(s.resolvedEvalPath().path, modelRun + "/data/valid.jsonl");
  EXPECT_EQ(s.provenance(), "held back from your examples — never trained on");
  EXPECT_NE(s.loadedCount(), 7);
}

// Item 1, the held-out set: with another model chosen, the page reads
// nothing of the earlier adapter's run, its held-back rows included; the
// run's own model chosen back brings them back.
TEST_F(ScoreStepTest, AnotherModelsRunLendsThePageNoHeldBackRows) {
  ASSERT_TRUE(engine->adapterJobInput());
  const std::string runModel = engine->adapterJobInput()->baseModelID;
  const std::string held = engine->adapterRunDir() + "/data/valid.jsonl";
  ASSERT_TRUE(fs::exists(held));
  // Starting from the run's own model shows that its rows are offered in the first place; without
  // this, their absence after the change would prove nothing.
  wizard->setSelectedModelID(runModel);
  auto s = screen();
  ASSERT_EQ(s->resolvedEvalPath().path, held);

  wizard->setSelectedModelID("another-model");
  readRows(*s);
  EXPECT_NE(s->resolvedEvalPath().path, held);
  EXPECT_NE(s->provenance(), "held back from your examples \u2014 never trained on");
  // What a screen reader says is held apart from the provenance string, so it is checked too: it
  // must not go on claiming that the rows were held back from the user's examples.
  QAccessibleInterface* line = QAccessible::queryAccessibleInterface(find(s.get(), "score.provenance"));
  ASSERT_TRUE(line);
  EXPECT_FALSE(line->text(QAccessible::Name).contains("held back from your examples"))
      << line->text(QAccessible::Name).toStdString();
  EXPECT_TRUE(visible(find(s.get(), "score.noAdapter")));

  wizard->setSelectedModelID(runModel);
  readRows(*s);
  EXPECT_EQ(s->resolvedEvalPath().path, held);
  EXPECT_EQ(s->provenance(), "held back from your examples \u2014 never trained on");
  wizard->setSelectedModelID(std::nullopt);
}

// A reopened run is scored on the rows it held out itself, named by the file
// they came from, whatever held-out file the wizard held for another task;
// and the run's held-out choice comes back with it, so that training again
// holds out the same way.
TEST_F(ScoreStepTest, AReopenedRunIsScoredOnTheRowsItHeldOut) {
  using namespace std::chrono_literals;
  auto e = scoringEngine();
  const auto now = std::chrono::system_clock::now();
  const fs::path parcelsEval = workspace->dir() / "parcels-eval.jsonl";
  const fs::path parcels = makeTrainedRun(workspace->root(), "model-parcels", now - 2h, 5, std::nullopt);
  {
    // The run's job is rewritten to name a held-out file of its own. The rows go to
    // data/eval.jsonl in the run folder and the original is deleted, so scoring can only work from
    // the copy, while the screen still names the original.
    auto job = nlohmann::json::parse(readFile(parcels / "job.resolved.json"));
    job["data"]["eval"] = parcelsEval.string();
    writeFile(parcels / "job.resolved.json", job.dump());
  }
  writeFile(parcels / "data/eval.jsonl", rowsOf(3));
  fs::remove(parcelsEval);  // the run keeps its copy of the rows
  const fs::path notes = makeTrainedRun(workspace->root(), "model-notes", now - 1h, 5, std::nullopt);
  writeFile(notes / "data/valid.jsonl", rowsOf(2));
  // The held-out file of the task the wizard was on.
  const fs::path otherTask = workspace->dir() / "other-task.jsonl";
  // Eight rows, against 3 and 2 in the two runs, so the count alone tells which file was read.
  writeFile(otherTask, rowsOf(8));

  struct Case {
    fs::path run;
    const char* rows;
    QString provenance;
    int count;
    std::string evalPath;  // the wizard's held-out choice after the open
  };
  // The first run was given a held-out file and brings that path back into the wizard, even though
  // the file is gone. The second held rows back from its own examples, so the wizard's choice must
  // end up empty and not keep the other task's file.
  const Case cases[] = {
      {parcels, "data/eval.jsonl", "your test file parcels-eval.jsonl", 3, parcelsEval.string()},
      {notes, "data/valid.jsonl", "held back from your examples \u2014 never trained on", 2, ""},
  };
  TrainedModelsView sheet(*wizard, *e);
  const auto records = e->trainedModels();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.run.filename().string());
    // Set again in each round, so that opening a run always has a foreign choice to replace.
    wizard->setEvalPath(otherTask.string());
    auto record = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.runDirectory == c.run; });
    ASSERT_NE(record, records.end());
    sheet.open(*record, Step::score);
    EXPECT_EQ(wizard->evalPath(), c.evalPath) << "the run's held-out choice";
    ScoreStep s(*wizard, *e, review);
    s.resize(900, 1400);
    s.show();
    readRows(s);
    EXPECT_EQ(s.resolvedEvalPath().path, (c.run / c.rows).string());
    EXPECT_EQ(s.provenance(), c.provenance);
    EXPECT_EQ(s.loadedCount(), c.count) << s.countText().toStdString();

    // Another file chosen: that file is scored.
    wizard->setEvalPath(otherTask.string());
    readRows(s);
    EXPECT_EQ(s.resolvedEvalPath().path, otherTask.string());
    EXPECT_EQ(s.loadedCount(), 8);
  }
}

namespace {
// WCAG's contrast ratio of a colour against the panel's surface.
double contrastOnSurface(const QColor& c) {
  auto linear = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  auto luminance = [&](const QColor& k) {
    return 0.2126 * linear(k.redF()) + 0.7152 * linear(k.greenF()) + 0.0722 * linear(k.blueF());
  };
  const double a = luminance(c), b = luminance(Lab::surface);
  // The lighter colour always goes on top, so the ratio is at least 1 and the function works for
  // light text on a dark surface as well as the reverse.
  return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}
}  // namespace

// "Use a different file" can always be pressed: its label must not be drawn
// as pale as a greyed-out one.
TEST_F(ScoreStepTest, UseADifferentFileLooksAsPressableAsItIs) {
  auto s = screen();
  auto* button = find<GhostButton>(s.get(), "Use a different file");
  ASSERT_NE(button, nullptr);
  EXPECT_TRUE(button->isEnabled());
  // Paler than text must be to be read (WCAG's 4.5:1) is how a greyed-out label looks.
  EXPECT_GE(contrastOnSurface(button->tint()), 4.5) << button->tint().name().toStdString() << " reads as disabled";
}

TEST_F(ScoreStepTest, SampleSizeFollowsTheFileAndOnlyEverDrops) {
  const fs::path twelve = workspace->dir() / "twelve.jsonl", three = workspace->dir() / "three.jsonl",
                 big = workspace->dir() / "big.jsonl", empty = workspace->dir() / "empty.jsonl";
  writeFile(twelve, rowsOf(12));
  writeFile(three, rowsOf(3));
  writeFile(big, rowsOf(200));
  writeFile(empty, "");
  // The path is set before the screen exists, so the sample has already been fitted to the 12 rows
  // when it is first looked at.
  wizard->setEvalPath(twelve.string());
  auto s = screen();
  auto* stepper = find<PMStepper>(s.get(), "score.sampleStepper");
  // Read out as what they change, not as their symbols.
  EXPECT_EQ(stepper->minusButton()->accessibleName(), "Fewer examples");
  EXPECT_EQ(stepper->plusButton()->accessibleName(), "More examples");
  EXPECT_EQ(s->sampleSize(), 12);
  EXPECT_TRUE(stepper->minusButton()->isEnabled());
  EXPECT_FALSE(stepper->plusButton()->isEnabled());
  // The stepper moves by 5, so 12 goes to 7. Pressing plus brings it back to 12, where the number
  // of rows stops it.
  stepper->minusButton()->click();
  EXPECT_EQ(s->sampleSize(), 7);
  EXPECT_EQ(textOf(s.get(), "score.sampleFigure"), "7");
  stepper->plusButton()->click();
  EXPECT_EQ(s->sampleSize(), 12);
  wizard->setEvalPath(big.string());
  readRows(*s);
  EXPECT_EQ(s->sampleSize(), 12) << "a larger file does not raise the sample again";
  wizard->setEvalPath(three.string());
  readRows(*s);
  // The sample does not drop below 5 even for a file of three rows; the figure shows what can
  // really be scored, the smaller of the two.
  EXPECT_EQ(s->sampleSize(), 5);
  EXPECT_EQ(textOf(s.get(), "score.sampleFigure"), "3");
  wizard->setEvalPath(empty.string());
  readRows(*s);
  EXPECT_EQ(s->sampleSize(), 5);
  // With no rows the figure stays at 1 rather than 0 and both buttons are off, since there is
  // nothing to step through.
  EXPECT_EQ(textOf(s.get(), "score.sampleFigure"), "1");
  EXPECT_FALSE(stepper->minusButton()->isEnabled());
  EXPECT_FALSE(stepper->plusButton()->isEnabled());
  wizard->setEvalPath("");
}

TEST_F(ScoreStepTest, ScoresBothModelsWithEveryPanelTheRailTickAndTheAutomaticReview) {
  auto s = screen();
  s->setSampleSize(5);
  ASSERT_TRUE(s->canScore());
  s->score();
  // The run has to be marked as started before score() returns, and the button disabled at once,
  // so that a second press cannot start another. The running panel is checked only after the
  // events have been handled.
  EXPECT_TRUE(engine->evalRunning());
  EXPECT_FALSE(find<QWidget>(s.get(), "Score it")->isEnabled());
  EXPECT_TRUE(visible(find(s.get(), "Stop")));
  settle();
  EXPECT_TRUE(visible(find(s.get(), "score.running")));
  ASSERT_TRUE(waitForRuns());
  settle();
  // Checked ahead of the results so that a failed run reports its own message instead of an empty
  // optional.
  ASSERT_FALSE(engine->evalError()) << *engine->evalError();
  // The test never asks for the base model, so this also shows that scoring it is the default.
  ASSERT_TRUE(engine->evalAdapted() && engine->evalBase());
  EXPECT_EQ(engine->evalAdapted()->rows, 5);
  EXPECT_FALSE(visible(find(s.get(), "score.running")));
  EXPECT_FALSE(visible(find(s.get(), "Stop")));
  for (const char* panel : {"panel.How often it's right", "panel.Does it fit the held-out answers better",
                            "panel.Field by field", "panel.Can you trust it"})
    EXPECT_TRUE(find(s.get(), panel)) << panel;
  EXPECT_EQ(tileValue(s.get(), "bigNumber.Your model"), ScoreFormat::percent(engine->evalAdapted()->accuracy()));
  EXPECT_TRUE(find(s.get(), "delta"));
  EXPECT_TRUE(find(s.get(), "field.vendor") && find(s.get(), "field.payment_last4"));
  ASSERT_TRUE(engine->heldOutLoss()) << engine->heldOutLossError().value_or("");
  EXPECT_TRUE(find(s.get(), "heldOutLoss.difference"));
  EXPECT_FALSE(visible(find(s.get(), "score.stopped")));
  // Text that can be seen must also have an accessible name. Hidden and empty blocks are passed
  // over.
  for (TextBlock* t : s->findChildren<TextBlock*>())
    if (t->isVisible() && !t->text().isEmpty()) {
      EXPECT_FALSE(t->accessibleName().isEmpty()) << t->text().toStdString();
    }

  // The rail's tick and the footer's line come from the engine's card.
  const EngineState state = engineStateOf(*engine, *wizard);
  ASSERT_TRUE(state.evalAccuracy);
  NavigationRules rules(*wizard, state);
  // The suite's run stands for one this wizard's Train step started.
  wizard->setOwnsEngineRun(true);
  EXPECT_TRUE(rules.isDone(Step::score));
  wizard->setStep(Step::score);
  EXPECT_EQ(rules.footerStatus(), ScoreFormat::percent(*state.evalAccuracy) + " of fields right on held-out examples");

  // The new numbers went to the assistant by themselves, once.
  EXPECT_TRUE(review->isRunning());
  EXPECT_TRUE(review->judged());
  EXPECT_EQ(*backend->calls, 1);
  // A new screen over the same engine and the same review object meets scores that were already
  // sent. The review remembers them, so reopening the page does not ask again.
  auto again = std::make_unique<ScoreStep>(*wizard, *engine, review);
  settle();
  EXPECT_EQ(*backend->calls, 1) << "the same numbers are not sent twice";
}

// The review describes the run that trained the scored model, not the
// settings the Train step holds now.
TEST_F(ScoreStepTest, TheReviewDescribesTheScoredRunsOwnSettings) {
  ASSERT_TRUE(engine->adapterJobInput());
  const engine::TrainSettings own = engine->adapterJobInput()->train;
  // The edit has to differ from the run in a way the prompt can show: 5000 steps, and a rank of 16
  // unless the run itself used 16, in which case 8.
  engine::TrainSettings edited = own;
  edited.steps = 5000;
  edited.rank = own.rank == 16 ? 8 : 16;
  wizard->setTrainConfig(edited);
  auto s = screen();
  s->setSampleSize(1);
  ASSERT_TRUE(s->canScore());
  s->score();
  ASSERT_TRUE(waitForRuns());
  ASSERT_TRUE(engine->evalAdapted());
  // The finished run may already have sent its automatic review, so the wait is for a count above
  // this one rather than for a fixed number.
  const int callsBefore = *backend->calls;
  s->runJudge(*engine->evalAdapted(), false);
  ASSERT_TRUE(waitUntil([&] { return *backend->calls > callsBefore; }, 10000)) << "no review was asked for";
  const std::string described =
      assistant::ResultsReview::describe(assistant::ResultsReview::Settings::of(own), 0, std::nullopt);
  // Only the line from "rounds: " to its end is compared. The rest of this description is built
  // with placeholder arguments and would not match the prompt that was sent.
  const size_t from = described.find("rounds: ");
  const std::string settingsLine = described.substr(from, described.find('\n', from) - from);
  EXPECT_NE(backend->lastUser->find(settingsLine), std::string::npos) << *backend->lastUser;
  EXPECT_EQ(backend->lastUser->find("rounds: 5000"), std::string::npos) << *backend->lastUser;
}

// A stopped run's review counts the steps its adapter holds, not the rounds
// that run asked for.
TEST_F(ScoreStepTest, TheReviewOfAStoppedRunCountsTheStepsItsAdapterHolds) {
  const fs::path record = fs::path(engine->adapterRunDir()) / ".corvane/train.json";
  ASSERT_TRUE(fs::exists(record));
  const std::string finished = readFile(record);
  // The record says the run was stopped only while the second engine recovers, and its old text is
  // written back straight afterwards: the suite's engine works on the same run folder, which the
  // check below confirms.
  writeFile(record, nlohmann::json{{"message", "stopped after step 2 of 3; the latest checkpoint is the adapter"}}.dump());
  auto recovered = scoringEngine();
  recovered->recoverLastAdapter();
  writeFile(record, finished);
  ASSERT_EQ(recovered->adapterRunDir(), engine->adapterRunDir());
  ASSERT_TRUE(recovered->adapterJobInput() && recovered->trainedSteps());
  const int asked = recovered->adapterJobInput()->train.steps;
  const int64_t held = *recovered->trainedSteps();
  // Without a gap between the steps held and the steps asked for, the two searches at the end
  // could not tell which number was used.
  ASSERT_LT(held, asked);

  ScoreStep s(*wizard, *recovered, review);
  const int callsBefore = *backend->calls;
  // An empty scorecard is enough, because only the settings part of the prompt is examined.
  s.runJudge(inference::Scorecard{}, false);
  ASSERT_TRUE(waitUntil([&] { return *backend->calls > callsBefore; }, 10000)) << "no review was asked for";
  // The comma after the number matters: without it "rounds: 2" would also be found inside "rounds:
  // 20".
  EXPECT_NE(backend->lastUser->find("rounds: " + std::to_string(held) + ","), std::string::npos) << *backend->lastUser;
  EXPECT_EQ(backend->lastUser->find("rounds: " + std::to_string(asked) + ","), std::string::npos) << *backend->lastUser;
}

TEST_F(ScoreStepTest, AStoppedRunSaysSoComparesNoUnequalRowsAndIsNotReviewed) {
  auto s = screen();
  s->setSampleSize(25);
  s->setIncludeBase(true);
  const int callsBefore = *backend->calls;
  s->score();
  // Stopped once your model has answered a couple of the rows the base answered.
  ASSERT_GE(engine->evalTotal(), 8);
  ASSERT_TRUE(waitUntil([] { return engine->evalDone() >= engine->evalTotal() / 2 + 2 || !engine->evalRunning(); },
                        120000));
  find<QAbstractButton>(s.get(), "Stop")->click();
  ASSERT_TRUE(waitForRuns());
  settle();
  // Shows that the stop arrived in time. A run that got to its end would have equal rows, and the
  // checks below would be about something else.
  ASSERT_EQ(engine->evalPhase(), "Stopped.");
  ASSERT_TRUE(engine->evalAdapted() && engine->evalBase());
  ASSERT_NE(engine->evalAdapted()->rows, engine->evalBase()->rows);
  ASSERT_GT(engine->evalAdapted()->rows, 0);
  EXPECT_TRUE(visible(find(s.get(), "score.stopped")));
  EXPECT_FALSE(find(s.get(), "delta"));
  EXPECT_TRUE(find(s.get(), "score.differenceWithheld"));
  EXPECT_EQ(*backend->calls, callsBefore) << "a stopped run is not sent for review";
  EXPECT_FALSE(visible(find(s.get(), "panel.Is this good enough to ship?"))) << "no earlier verdict beside a part run";
}

// Stopped before any answer: the screen says so and shows no figures of
// nothing, and the held-out loss it also stopped is no failure.
TEST_F(ScoreStepTest, AStopBeforeTheFirstAnswerShowsNoScoresOfNothing) {
  auto s = screen();
  s->setSampleSize(5);
  s->setIncludeBase(true);
  s->score();
  // Stopped while the untrained model answers: the trained one has answered nothing.
  ASSERT_TRUE(waitUntil([] { return engine->evalDone() >= 1 || !engine->evalRunning(); }, 120000));
  find<QAbstractButton>(s.get(), "Stop")->click();
  ASSERT_TRUE(waitForRuns());
  settle();
  ASSERT_EQ(engine->evalPhase(), "Stopped.");
  ASSERT_TRUE(engine->evalAdapted());
  ASSERT_EQ(engine->evalAdapted()->rows, 0) << "the stop came after your model's first answer";
  EXPECT_TRUE(visible(find(s.get(), "score.stopped")));
  EXPECT_EQ(textOf(s.get(), "score.stopped.text"),
            "Stopped before your model answered any example, so it has no scores yet. Press Score it to score the "
            "sample.");
  for (const char* shown : {"panel.How often it's right", "panel.Field by field", "panel.Can you trust it",
                            "trustTile.Usable JSON", "heldOutLoss.error"})
    EXPECT_FALSE(visible(find(s.get(), shown))) << shown;
  EXPECT_FALSE(engine->heldOutLossError()) << *engine->heldOutLossError();
  EXPECT_TRUE(engine->heldOutLossStopped());
  // Nor do the step's tick and the footer quote a figure of nothing.
  EXPECT_FALSE(engineStateOf(*engine, *wizard).evalAccuracy) << "a score of no answered rows";
}

TEST_F(ScoreStepTest, ScoreItWaitsForAHeldOutLossMeasurementAndClearsAnEarlierRefusal) {
  auto s = screen();
  // A file that does not exist is refused at once and leaves an error behind, which the next
  // measurement has to clear when it starts.
  engine->runHeldOutLoss(wizard->cli(), (workspace->dir() / "absent.jsonl").string(), 128);
  ASSERT_EQ(engine->heldOutLossError(), "No held-out file to score.");
  engine->runHeldOutLoss(wizard->cli(), s->resolvedEvalPath().path, 128);
  settle();
  EXPECT_FALSE(engine->heldOutLossError()) << "a measurement that starts clears the earlier refusal";
  EXPECT_FALSE(engine->evalRunning());
  // No evaluation is running at this point, so it is the held-out loss alone that blocks scoring.
  EXPECT_FALSE(s->canScore());
  EXPECT_FALSE(find<QWidget>(s.get(), "Score it")->isEnabled());
  ASSERT_TRUE(waitForRuns());
  settle();
  EXPECT_TRUE(find<QWidget>(s.get(), "Score it")->isEnabled());
}

// The figure belongs to the scored model: an edit of the sequence length
// made after its training changes the next run, not this measurement.
TEST_F(ScoreStepTest, TheHeldOutLossIsMeasuredAtTheScoredRunsOwnLength) {
  auto s = screen();
  ASSERT_TRUE(engine->adapterJobInput());
  const int trainedAt = engine->adapterJobInput()->train.seqMax;
  // The reference is measured directly at the length the model was trained with. It is copied out
  // below because the engine's report is replaced by the next measurement.
  engine->runHeldOutLoss(wizard->cli(), s->resolvedEvalPath().path, trainedAt);
  ASSERT_TRUE(waitForRuns());
  ASSERT_TRUE(engine->heldOutLoss()) << engine->heldOutLossError().value_or("");
  const training::HeldOutLossReport own = *engine->heldOutLoss();

  auto cfg = wizard->trainConfig();
  // Picks a length that is sure to differ from the trained one: 64 if that was 32, otherwise 32.
  cfg.seqMax = trainedAt == 32 ? 64 : 32;
  wizard->setTrainConfig(cfg);
  s->setSampleSize(1);
  ASSERT_TRUE(s->canScore());
  s->score();
  ASSERT_TRUE(waitForRuns());
  ASSERT_TRUE(engine->heldOutLoss()) << engine->heldOutLossError().value_or("");
  // The number of answer tokens gives away the length used, as a different limit can cut or drop
  // answers. Equal row counts also show that the loss covers the whole file, although the sample
  // for scoring was set to 1.
  EXPECT_EQ(engine->heldOutLoss()->targetTokens, own.targetTokens) << "measured at " << cfg.seqMax;
  EXPECT_EQ(engine->heldOutLoss()->rows, own.rows);
}

TEST_F(ScoreStepTest, ProseFileShowsTheProsePanelsAndTheJudgedOneOnlyWhereSwitchedOn) {
  std::string rows;
  // Sentences under the instruction the model was trained with.
  for (const char* name : {"Tim", "Lily", "Sam"})
    for (const char* instruction : {"Receipt to JSON."}) {
      // The answers are plain sentences and not JSON, and that is what makes the screen treat the
      // file as prose.
      nlohmann::json row = {{"messages",
                             {{{"role", "system"}, {"content", instruction}},
                              {{"role", "user"}, {"content", std::string("A story about ") + name + "."}},
                              {{"role", "assistant"}, {"content", std::string(name) + " had a dog."}}}}};
      rows += row.dump() + "\n";
    }
  const fs::path prose = workspace->dir() / "prose.jsonl";
  writeFile(prose, rows);
  wizard->setEvalPath(prose.string());
  auto s = screen();
  ASSERT_TRUE(s->answersAreProse());
  EXPECT_EQ(s->loadedCount(), 3);
  s->score();
  ASSERT_TRUE(waitForRuns());
  settle();
  ASSERT_TRUE(engine->proseAdapted()) << engine->evalError().value_or("");
  for (const char* panel : {"panel.Did the instruction change the answer", "panel.Does it fit the held-out answers better",
                            "panel.The rest of what can be counted", "panel.What it actually said"})
    EXPECT_TRUE(find(s.get(), panel)) << panel;
  // The panel's presence is compared with the switch itself, so the test holds in builds and
  // environments where it is on as well as where it is off.
  EXPECT_EQ(find(s.get(), "panel.Did training make the answers better") != nullptr, FeatureFlags::judgedPanel());
  EXPECT_TRUE(find(s.get(), "prose.identicalReplies"));
  // Three rows were answered, but only two samples are laid out.
  EXPECT_EQ(s->findChildren<QWidget*>("prose.sample").size(), 2);
  EXPECT_FALSE(visible(find(s.get(), "panel.Your results"))) << "prose results are not reviewed";
  EXPECT_EQ(*backend->calls, 0);

  // The judged panel, where it is switched on, offers the judge once both arms answered.
  std::unique_ptr<QWidget> judged(ScorePanels::judgedPanel(*engine));
  EXPECT_TRUE(find<QWidget>(judged.get(), "Ask a judge")->isEnabled());
  EXPECT_FALSE(find(judged.get(), "prose.judgeNeedsBase"));
  wizard->setEvalPath("");
}
