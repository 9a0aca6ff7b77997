// The root view's rules as tables: a wizard state and the engine's published
// state in, ticks, the forward button, the moves of Next and Back and the
// footer's status out. No widgets.
#include <gtest/gtest.h>

#include <functional>

#include "AppTestSupport.h"
#include "app/shell/NavigationRules.h"
#include "app/shell/WizardModel.h"

using namespace app;
using apptest::report;

namespace {

// Each test or table row gets its own wizard and engine state here. Tests set wizard values
// through setters and write engine fields directly, then ask rules, which was built once and must
// see those later changes.
struct Fixture {
  apptest::ScopedWorkspace workspace;
  apptest::ScriptedCommands commands;
  // Members are built in declaration order, so workspace and commands must stay above wizard,
  // which takes both, and wizard and engine above rules. Reordering them would hand a constructor
  // an object that does not exist yet.
  WizardModel wizard{apptest::fakeCLI(workspace.dir()), commands.commands()};
  EngineState engine;
  NavigationRules rules{wizard, engine};

  // The destructor body runs before any member is destroyed, so the release happens while commands
  // and wizard are both still alive.
  ~Fixture() { commands.releaseAll(); }

  // A catalogue whose model "m" is ready (or not), selected.
  void selectModel(bool ready) {
    // ready is captured by value because the callback is stored and may run after selectModel's
    // argument has gone.
    commands.setCatalog([ready] {
      return apptest::catalogOf({apptest::modelEntry("m", true, ready ? "ready" : "coming-soon")}, "m");
    });
    wizard.loadCatalog();
    // The catalogue loads asynchronously, so the selection below waits for it to finish. On a
    // timeout ASSERT_TRUE returns from this helper only: the failure is recorded, the model stays
    // unselected, and the calling test carries on.
    ASSERT_TRUE(apptest::waitUntil([&] { return !wizard.loadingCatalog(); }));
    wizard.setSelectedModelID("m");
  }
  // Started is switched on every time, so a test that has gone back to the welcome screen can call
  // this again to re-enter the road at any step. The part is set even for steps outside Data, and
  // defaults to understand.
  void at(Step step, DataStepPart part = DataStepPart::understand) {
    wizard.setStarted(true);
    wizard.setStep(step);
    wizard.setDataStepPart(part);
  }
  // Not passing here means no report at all, rather than a report that failed. Rows that need a
  // failing report call setValidation themselves. Both approvals default to false, so a row has to
  // ask for them.
  void examples(DatasetOrigin origin, bool passing, bool approved = false, bool reviewed = false) {
    wizard.setDatasetOrigin(origin);
    wizard.setValidation(passing ? std::optional(report(12, true)) : std::nullopt);
    wizard.setGeneratedDatasetApproved(approved);
    wizard.setFinalDatasetReviewed(reviewed);
  }
};

// A row's setup runs on a fresh Fixture, and name is what a failure prints to tell the rows apart.
struct Case {
  const char* name;
  std::function<void(Fixture&)> setup;
  bool canAdvance;
};

}  // namespace

// Rows are mostly paired so that one input differs between a true and a false result. When a rule
// changes, keep both halves of its pair, or the condition is no longer pinned from both sides.
TEST(NavigationRules, ForwardButtonIsEnabledOnlyWhenItsStepAllows) {
  const std::vector<Case> cases = {
      {"goal never", [](Fixture& f) { f.at(Step::goal); }, false},
      {"model without a catalogue", [](Fixture& f) { f.at(Step::model); }, false},
      {"model ready on disk", [](Fixture& f) { f.selectModel(true); f.at(Step::model); }, true},
      {"model not ready", [](Fixture& f) { f.selectModel(false); f.at(Step::model); }, false},
      {"understand, contract not approved", [](Fixture& f) { f.at(Step::data); }, false},
      {"understand, contract approved",
       [](Fixture& f) { f.at(Step::data); f.wizard.setOutputSchemaApproved(true); }, true},
      {"add, uploaded and ready",
       [](Fixture& f) { f.at(Step::data, DataStepPart::add); f.examples(DatasetOrigin::uploaded, true); }, true},
      {"add, uploaded, no passing report",
       [](Fixture& f) { f.at(Step::data, DataStepPart::add); f.examples(DatasetOrigin::uploaded, false); }, false},
      {"add, seed with a contract path",
       [](Fixture& f) { f.at(Step::data, DataStepPart::add); f.examples(DatasetOrigin::generatedSeed, false); }, true},
      {"add, seed without a contract path",
       [](Fixture& f) {
         f.at(Step::data, DataStepPart::add);
         f.examples(DatasetOrigin::generatedSeed, false);
         // The row above advances without setting any path, so a new wizard already has a contract
         // path. Clearing it is the only difference between the two rows.
         f.wizard.setSchemaPath("");
       },
       false},
      {"add, starter passing",
       [](Fixture& f) { f.at(Step::data, DataStepPart::add); f.examples(DatasetOrigin::starter, true); }, false},
      {"add, recovered passing",
       [](Fixture& f) { f.at(Step::data, DataStepPart::add); f.examples(DatasetOrigin::recovered, true); }, false},
      {"check, starter passing",
       [](Fixture& f) { f.at(Step::data, DataStepPart::check); f.examples(DatasetOrigin::starter, true); }, false},
      {"check, seed passing",
       [](Fixture& f) { f.at(Step::data, DataStepPart::check); f.examples(DatasetOrigin::generatedSeed, true, true, true); },
       false},
      {"check, full set passing and both approvals",
       [](Fixture& f) { f.at(Step::data, DataStepPart::check); f.examples(DatasetOrigin::generatedFull, true, true, true); },
       true},
      {"check, full set passing, not reviewed",
       [](Fixture& f) { f.at(Step::data, DataStepPart::check); f.examples(DatasetOrigin::generatedFull, true, true, false); },
       false},
      {"check, full set approved but failing its contract",
       [](Fixture& f) {
         f.at(Step::data, DataStepPart::check);
         f.examples(DatasetOrigin::generatedFull, true, true, true);
         // This must follow examples(), which has just stored a passing report. The replacement
         // has the same count of 12 and differs only in its third argument, so the contract result
         // alone turns the button off.
         f.wizard.setValidation(report(12, true, false));
       },
       false},
      {"check, recovered passing",
       [](Fixture& f) { f.at(Step::data, DataStepPart::check); f.examples(DatasetOrigin::recovered, true); }, true},
      {"train while training", [](Fixture& f) { f.at(Step::train); f.engine.phase = "training"; }, false},
      {"train done, this wizard's run", [](Fixture& f) { f.at(Step::train); f.wizard.setOwnsEngineRun(true); f.engine.phase = "done"; }, true},
      {"train done, a run from before", [](Fixture& f) { f.at(Step::train); f.engine.phase = "done"; }, false},
      {"train, phase compared exactly", [](Fixture& f) { f.at(Step::train); f.engine.phase = "Done"; }, false},
      {"score always", [](Fixture& f) { f.at(Step::score); }, true},
      {"result always", [](Fixture& f) { f.at(Step::result); }, true},
      {"ship without a package", [](Fixture& f) { f.at(Step::export_); }, false},
      {"ship with a package", [](Fixture& f) { f.at(Step::export_); f.engine.exportedPackage = "/out/RuvodivIza"; }, true},
  };
  for (const auto& c : cases) {
    Fixture f;
    c.setup(f);
    EXPECT_EQ(f.rules.canAdvance(), c.canAdvance) << c.name;
  }
}

// One fixture is used throughout and each block adds to the state before it, so the order matters:
// the Result tick, for instance, is checked as false before an output is set.
TEST(NavigationRules, StepTicksFollowTheirOwnConditions) {
  Fixture f;
  f.at(Step::goal);
  for (Step s : allSteps) EXPECT_FALSE(f.rules.isDone(s)) << rawValue(s);

  f.wizard.setGoalDescription("Read receipts");
  EXPECT_FALSE(f.rules.isDone(Step::goal)) << "a description without a contract";
  // Setting a contract is enough for the Goal tick. No approval has been given at this point,
  // unlike the understand part of Data, where approval counts.
  f.wizard.setOutputSchema(assistant::GuidePlan::OutputSchema::blankStarter());
  EXPECT_TRUE(f.rules.isDone(Step::goal));

  f.selectModel(true);
  EXPECT_TRUE(f.rules.isDone(Step::model));
  f.examples(DatasetOrigin::uploaded, true);
  EXPECT_TRUE(f.rules.isDone(Step::data));

  // The Train tick needs both lines: the engine's phase must be done and the run must belong to
  // this wizard.
  f.wizard.setOwnsEngineRun(true);
  f.engine.phase = "done";
  EXPECT_TRUE(f.rules.isDone(Step::train));
  EXPECT_FALSE(f.rules.isDone(Step::result)) << "no answer yet";
  f.engine.output = "{}";
  EXPECT_TRUE(f.rules.isDone(Step::result));
  // Zero is deliberate: a model that got nothing right has still been scored, so the tick depends
  // on a score being present and not on its size.
  f.engine.evalAccuracy = 0.0;
  EXPECT_TRUE(f.rules.isDone(Step::score));
  f.engine.exportedPackage = "/p";
  EXPECT_TRUE(f.rules.isDone(Step::export_));
}

TEST(NavigationRules, SubPartTicksFollowTheCurrentPartAndTheReport) {
  // origin and passing go into examples(), and the last three flags are the ticks expected for the
  // understand, add and check parts.
  struct Row {
    DataStepPart current;
    bool passing;
    DatasetOrigin origin;
    bool understand, add, check;
  };
  // Being on check with no report ticks add, which lies behind it, but not understand, as no
  // contract is approved. A passing starter set ticks understand and add but never check, while a
  // recovered set with the same report ticks all three.
  const std::vector<Row> rows = {
      {DataStepPart::understand, false, DatasetOrigin::starter, false, false, false},
      {DataStepPart::add, false, DatasetOrigin::starter, false, false, false},
      {DataStepPart::check, false, DatasetOrigin::starter, false, true, false},
      {DataStepPart::understand, true, DatasetOrigin::starter, true, true, false},
      {DataStepPart::understand, true, DatasetOrigin::recovered, true, true, true},
  };
  for (const auto& r : rows) {
    Fixture f;
    f.at(Step::data, r.current);
    f.examples(r.origin, r.passing);
    EXPECT_EQ(f.rules.dataPartDone(DataStepPart::understand), r.understand) << rawValue(r.current);
    EXPECT_EQ(f.rules.dataPartDone(DataStepPart::add), r.add) << rawValue(r.current);
    EXPECT_EQ(f.rules.dataPartDone(DataStepPart::check), r.check) << rawValue(r.current);
  }
}

// Item 9: an uploaded file that passes its check leaves the answer's page as
// it was (no contract shown, Next waiting): the rail's tick agrees with it,
// and ticks once a contract is approved there.
TEST(NavigationRules, TheAnswersTickAgreesWithItsPageAfterAnUpload) {
  Fixture f;
  f.at(Step::data, DataStepPart::understand);
  f.examples(DatasetOrigin::uploaded, true);
  // The whole Data step already counts as done here, which makes the next lines meaningful:
  // canAdvance judges the sub-part on screen, not the step's own tick.
  ASSERT_TRUE(f.wizard.dataDone());
  EXPECT_FALSE(f.rules.canAdvance());
  EXPECT_FALSE(f.rules.dataPartDone(DataStepPart::understand));
  EXPECT_TRUE(f.rules.dataPartDone(DataStepPart::add));
  f.wizard.setOutputSchema(assistant::GuidePlan::OutputSchema::blankStarter());
  f.wizard.setOutputSchemaApproved(true);
  EXPECT_TRUE(f.rules.canAdvance());
  EXPECT_TRUE(f.rules.dataPartDone(DataStepPart::understand));
}

// A tick says what this wizard has done: an answer it approved, a run it
// started or reopened since its task began; not a sub-part it passed through
// or a run the engine holds from before.
TEST(NavigationRules, TicksAreThisWizardsOwnWork) {
  Fixture f;
  // Standing on add means understand has been passed, which by itself must not tick it.
  f.at(Step::data, DataStepPart::add);
  EXPECT_FALSE(f.rules.dataPartDone(DataStepPart::understand)) << "left with no contract approved";
  f.wizard.setOutputSchema(assistant::GuidePlan::OutputSchema::blankStarter());
  f.wizard.setOutputSchemaApproved(true);
  EXPECT_TRUE(f.rules.dataPartDone(DataStepPart::understand));

  // The engine still holds a finished run, scored, answered and shipped.
  f.engine.phase = "done";
  f.engine.output = "{}";
  f.engine.evalAccuracy = 0.5;
  f.engine.exportedPackage = "/out/RuvodivIza";
  for (Step s : {Step::train, Step::score, Step::result, Step::export_})
    EXPECT_FALSE(f.rules.isDone(s)) << "not this wizard's run: " << rawValue(s);
  // Nothing but ownership changes between the two loops, so it is the one condition that was
  // holding back all four ticks.
  f.wizard.setOwnsEngineRun(true);
  for (Step s : {Step::train, Step::score, Step::result, Step::export_}) EXPECT_TRUE(f.rules.isDone(s)) << rawValue(s);
}

// The wizard's run is the current one for the model and training file it
// was started with: another of either takes its ticks and Next away, and
// choosing them back gives them back.
TEST(NavigationRules, TheRunCountsOnlyForTheModelAndFileItWasTrainedOn) {
  Fixture f;
  f.selectModel(true);
  // Model and file are both chosen before setOwnsEngineRun(true) below, because the table expects
  // exactly this pair, "m" with mine.jsonl, to be the one the run belongs to.
  f.wizard.setDatasetPath("/data/mine.jsonl");
  f.at(Step::train);
  f.engine.phase = "done";
  f.engine.output = "{}";
  f.engine.evalAccuracy = 0.5;
  f.engine.exportedPackage = "/out/RuvodivIza";
  f.engine.trainStatus = "Done \u2014 your model is ready.";
  f.wizard.setOwnsEngineRun(true);
  int published = 0;
  // Connected after ownership was first claimed, so that first change is not counted and published
  // covers only the choices made in the loop.
  QObject::connect(&f.wizard, &WizardModel::ownsEngineRunChanged, [&] { ++published; });
  struct Choice {
    const char* what;
    std::string model, file;
    bool current;
  };
  // Rows run in sequence on the same fixture, each starting from the choice the row before left.
  // "n" is not in the fixture's catalogue, which does not matter as only the ID is compared.
  const std::vector<Choice> choices = {
      {"another file", "m", "/data/other.jsonl", false},
      {"the run's own file again", "m", "/data/mine.jsonl", true},
      {"another model", "n", "/data/mine.jsonl", false},
      {"another model and file", "n", "/data/other.jsonl", false},
      {"both back", "m", "/data/mine.jsonl", true},
  };
  for (const auto& c : choices) {
    // The model is set before the file, so a row can pass through a mixed pair. The last row goes
    // from "n" with other.jsonl to "m" with other.jsonl, still not the run's pair, and becomes
    // current only when the file is set.
    f.wizard.setSelectedModelID(c.model);
    f.wizard.setDatasetPath(c.file);
    EXPECT_EQ(f.wizard.ownsEngineRun(), c.current) << c.what;
    EXPECT_EQ(f.rules.canAdvance(), c.current) << c.what;
    for (Step s : {Step::train, Step::score, Step::result, Step::export_})
      EXPECT_EQ(f.rules.isDone(s), c.current) << c.what << ": " << rawValue(s);
    // For a choice that is not current this only requires that the footer shows something other
    // than the engine's finished message.
    EXPECT_EQ(f.rules.footerStatus() == "Done \u2014 your model is ready.", c.current) << c.what;
  }
  // Ownership starts true, then goes false, true, false in the first three rows. The fourth keeps
  // it false and publishes nothing, and the fifth makes it true again: four changes over five
  // rows.
  EXPECT_EQ(published, 4) << "each change of the answer is published, once";
}

TEST(NavigationRules, NextAndBackMoveOneStepOrSubPart) {
  // The first four fields are the starting state, with ready deciding whether the examples have a
  // passing report. The rest are where Next and Back must each land from that same start.
  struct Move {
    Step step;
    DataStepPart part;
    DatasetOrigin origin;
    bool ready;
    Step nextStep;
    DataStepPart nextPart;
    Step backStep;
    DataStepPart backPart;
  };
  using S = Step;
  using P = DataStepPart;
  using O = DatasetOrigin;
  // Next from add skips check when an uploaded file is ready and goes straight to Train. The part
  // is kept on leaving Data, so Back from Train returns to add. goNext does not consult
  // canAdvance: the first row moves on from Model with no catalogue loaded.
  const std::vector<Move> moves = {
      {S::model, P::understand, O::starter, false, S::data, P::understand, S::goal, P::understand},
      {S::model, P::check, O::starter, false, S::data, P::check, S::goal, P::check},
      {S::data, P::understand, O::starter, false, S::data, P::add, S::model, P::understand},
      {S::data, P::add, O::generatedSeed, false, S::data, P::check, S::data, P::understand},
      {S::data, P::add, O::uploaded, true, S::train, P::add, S::data, P::understand},
      {S::data, P::add, O::uploaded, false, S::data, P::check, S::data, P::understand},
      {S::data, P::check, O::generatedFull, true, S::train, P::check, S::data, P::add},
      {S::train, P::add, O::uploaded, true, S::score, P::add, S::data, P::add},
      {S::score, P::understand, O::starter, false, S::result, P::understand, S::train, P::understand},
      {S::result, P::understand, O::starter, false, S::export_, P::understand, S::score, P::understand},
      {S::export_, P::understand, O::starter, false, S::export_, P::understand, S::result, P::understand},
  };
  for (const auto& m : moves) {
    for (bool forward : {true, false}) {
      // Built anew for each direction, so Back starts from the row's own position and not from
      // where Next ended.
      Fixture f;
      f.at(m.step, m.part);
      f.examples(m.origin, m.ready, true, true);
      if (forward) {
        f.rules.goNext();
        EXPECT_EQ(f.wizard.step(), m.nextStep) << rawValue(m.step) << "/" << rawValue(m.part) << " next";
        EXPECT_EQ(f.wizard.dataStepPart(), m.nextPart) << rawValue(m.step) << "/" << rawValue(m.part) << " next";
      } else {
        f.rules.goBack();
        EXPECT_EQ(f.wizard.step(), m.backStep) << rawValue(m.step) << "/" << rawValue(m.part) << " back";
        EXPECT_EQ(f.wizard.dataStepPart(), m.backPart) << rawValue(m.step) << "/" << rawValue(m.part) << " back";
      }
      // Every move in the table stays inside the road. Back from Goal is absent because it leaves
      // for the welcome screen, which the next test covers.
      EXPECT_TRUE(f.wizard.started());
    }
  }
}

TEST(NavigationRules, TheEndsOfTheRoadGoBackToTheWelcomeScreenKeepingEverything) {
  Fixture f;
  f.at(Step::goal);
  f.wizard.setGoalDescription("Read receipts");
  // No title means the Goal step offers no forward button in the footer.
  EXPECT_EQ(f.rules.forwardTitle(), std::nullopt);
  f.rules.goBack();
  EXPECT_FALSE(f.wizard.started());
  EXPECT_EQ(f.wizard.step(), Step::goal);
  EXPECT_EQ(f.wizard.goalDescription(), "Read receipts");

  // Going back cleared started, so at() is needed to enter the road again before Done can be
  // tried.
  f.at(Step::export_);
  f.engine.exportedPackage = "/out/RuvodivIza";
  EXPECT_EQ(f.rules.forwardTitle(), QStringLiteral("Done"));
  // forward() follows the button's title: at the last step it is Done and leaves the road, whereas
  // goNext() called there stays put. On Score, below, it moves on like Next.
  f.rules.forward();
  EXPECT_FALSE(f.wizard.started());
  EXPECT_EQ(f.wizard.step(), Step::export_) << "Done leaves the step where it was";

  f.at(Step::score);
  EXPECT_EQ(f.rules.forwardTitle(), QStringLiteral("Next"));
  f.rules.forward();
  EXPECT_EQ(f.wizard.step(), Step::result);
}

TEST(NavigationRules, FooterStatusWordsEachPosition) {
  struct Row {
    const char* expected;
    std::function<void(Fixture&)> setup;
  };
  // Accuracy is shown as a percentage, so 45.0 / 50 = 0.9 reads 90%, and 0.0 reads 0% instead of
  // the unscored wording. A package is named by its last folder, with or without a trailing slash.
  const std::vector<Row> rows = {
      {"Describe the task before choosing any model", [](Fixture& f) { f.at(Step::goal); }},
      {"Choose a base", [](Fixture& f) { f.at(Step::model); }},
      {"Base: Model m \u00B7 ready", [](Fixture& f) { f.selectModel(false); f.at(Step::model); }},
      {"Confirm exactly what the model should return", [](Fixture& f) { f.at(Step::data); }},
      // Item 9: once the contract is confirmed the footer no longer asks for it.
      {"Answer confirmed \u00B7 next, add your examples",
       [](Fixture& f) {
         f.at(Step::data);
         f.wizard.setOutputSchemaApproved(true);
       }},
      {"Validate your uploaded input-and-answer pairs",
       [](Fixture& f) { f.at(Step::data, DataStepPart::add); f.examples(DatasetOrigin::uploaded, false); }},
      {"Create input-and-answer pairs from the approved contract",
       [](Fixture& f) {
         f.at(Step::data, DataStepPart::add);
         f.wizard.setOutputSchemaApproved(true);
       }},
      {"Create input-and-answer pairs from an approved contract",
       [](Fixture& f) { f.at(Step::data, DataStepPart::add); }},
      {"Check your examples", [](Fixture& f) { f.at(Step::data, DataStepPart::check); }},
      {"12 examples \u00B7 all valid",
       [](Fixture& f) { f.at(Step::data, DataStepPart::check); f.examples(DatasetOrigin::starter, true); }},
      {"9 examples \u00B7 not all valid",
       [](Fixture& f) { f.at(Step::data, DataStepPart::check); f.wizard.setValidation(report(9, true, false)); }},
      {"9 examples \u00B7 not all valid",
       [](Fixture& f) { f.at(Step::data, DataStepPart::check); f.wizard.setValidation(report(9, false)); }},
      {"Personalizing your base", [](Fixture& f) { f.at(Step::train); }},
      {"Personalizing Model m", [](Fixture& f) { f.selectModel(true); f.at(Step::train); }},
      {"Step 3/15 \u00B7 loss 1.2",
       [](Fixture& f) {
         f.at(Step::train);
         // While a run is going its status line is shown word for word, even though this row never
         // claims ownership of the run.
         f.engine.training = true;
         f.engine.trainStatus = "Step 3/15 \u00B7 loss 1.2";
       }},
      {"Done \u2014 your model is ready.",
       [](Fixture& f) {
         f.at(Step::train);
         // Once training is over the engine's message is shown only for this wizard's own run. The
         // row after this one has the same message without ownership and falls back to the general
         // wording.
         f.wizard.setOwnsEngineRun(true);
         f.engine.trainStatus = "Done \u2014 your model is ready.";
       }},
      // What the engine says of a run from before, or of another model or file, is not this step's.
      {"Personalizing your base",
       [](Fixture& f) {
         f.at(Step::train);
         f.engine.trainStatus = "Done \u2014 your model is ready.";
       }},
      {"Score it on examples it hasn't seen", [](Fixture& f) { f.at(Step::score); }},
      {"90% of fields right on held-out examples", [](Fixture& f) { f.at(Step::score); f.engine.evalAccuracy = 45.0 / 50; }},
      {"0% of fields right on held-out examples", [](Fixture& f) { f.at(Step::score); f.engine.evalAccuracy = 0.0; }},
      {"Train to see a result", [](Fixture& f) { f.at(Step::result); }},
      {"Your model is ready to export",
       [](Fixture& f) {
         f.at(Step::result);
         // A final loss counts only together with ownership: the next row has the same loss
         // without it and still asks the user to train.
         f.wizard.setOwnsEngineRun(true);
         f.engine.finalLoss = 0.4;
       }},
      {"Train to see a result", [](Fixture& f) { f.at(Step::result); f.engine.finalLoss = 0.4; }},
      // A model opened from the library: no loss of this session, a model all the same.
      {"Your model is ready to export", [](Fixture& f) { f.at(Step::result); f.engine.hasTrainedModel = true; }},
      {"Package it for an app", [](Fixture& f) { f.at(Step::export_); }},
      {"Package ready \u00B7 RuvodivIza",
       [](Fixture& f) { f.at(Step::export_); f.engine.exportedPackage = "/home/u/Pkgs/RuvodivIza"; }},
      {"Package ready \u00B7 RuvodivIza",
       [](Fixture& f) { f.at(Step::export_); f.engine.exportedPackage = "/home/u/Pkgs/RuvodivIza/"; }},
  };
  for (const auto& r : rows) {
    Fixture f;
    r.setup(f);
    // Converted to UTF-8 so that the dots and dashes compare with the narrow literals by content,
    // and a mismatch prints as readable text.
    EXPECT_EQ(f.rules.footerStatus().toStdString(), r.expected);
  }
}
