/*
 * Turns finished scorecards and the engine's current run state into widget trees for the Score
 * screen: structured fields, prose replies and a judge's comparison of two models.
 * structuredResults and proseResults stack titled panels, and the builders below them fill one
 * panel each from a card and, where there is one, the base model's card. Widgets show the values
 * as they stood when built and nothing here refreshes them, so a caller must build again after the
 * engine changes. A comparison is shown only when both sides cover the same number of rows or
 * pairs. The only path back into the engine is the "Ask a judge" button.
 */
#include "app/steps/score/ScorePanels.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include <QFontMetricsF>

#include "app/theme/ScoreWidgets.h"
#include "app/theme/Icons.h"
#include "app/theme/Lab.h"
#include "app/theme/LabControls.h"
#include "app/theme/StepWidgets.h"
#include "app/theme/TextBlock.h"
#include "engine/Engine.h"

namespace app::ScorePanels {

using inference::JudgedScorecard;
using inference::ProseScorecard;
using inference::Scorecard;

namespace {

// Plain digits with no grouping, whatever the user's locale: 12345 reads "12345". The parameter is
// signed, so size_t values are cast by the caller before they get here.
QString n(int64_t v) { return QString::number(v); }

// The widget has no parent yet; it gets an owner when the caller adds it to a layout or panel. The
// layout handed back through the pointer belongs to the widget, so callers add to it but must not
// delete it. Margins are zero because the surrounding panel or row supplies the space.
QWidget* column(int spacing, QVBoxLayout** layout = nullptr) {
  auto* w = new QWidget;
  auto* c = new QVBoxLayout(w);
  c->setContentsMargins(0, 0, 0, 0);
  c->setSpacing(spacing);
  if (layout) *layout = c;
  return w;
}

// A row of blocks packed to the left and aligned at their tops.
QHBoxLayout* topRow(QWidget* host, int spacing) {
  // Constructing the layout with a host installs it there, so the host must be a fresh widget with
  // no layout of its own.
  auto* r = new QHBoxLayout(host);
  r->setContentsMargins(0, 0, 0, 0);
  r->setSpacing(spacing);
  r->setAlignment(Qt::AlignTop);
  return r;
}

TextBlock* heading(const QString& text, const QColor& color, const QString& id = {}) {
  return textLine(text, Lab::display(15, QFont::DemiBold), color, id);
}

// An icon, a verdict and its counts on one line, then optional extras.
QWidget* verdictRow(bool good, const QString& verdict, const QString& counts, const QString& id) {
  // One id reaches three widgets: the row carries it as it is, and the two texts add ".verdict"
  // and ".counts". Renaming an id at a call site therefore renames all three.
  auto* w = new QWidget;
  w->setObjectName(id);
  auto* r = new QHBoxLayout(w);
  r->setContentsMargins(0, 0, 0, 0);
  r->setSpacing(8);
  r->addWidget(new IconView(good ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("exclamationmark.triangle.fill"),
                            11, good ? Lab::green : Lab::accent),
               0, Qt::AlignTop);
  // The verdict must stay whole on its line, so it gets no stretch, and the counts beside it take
  // whatever width is left.
  auto* v = textLine(verdict, Lab::system(11.5, QFont::DemiBold), Lab::ink, id + QStringLiteral(".verdict"));
  keepOnOneLine(v);
  r->addWidget(v, 0, Qt::AlignTop);
  r->addWidget(textLine(counts, Lab::mono(10.5, QFont::Medium), Lab::textLow, id + QStringLiteral(".counts")), 1,
               Qt::AlignTop);
  // The row is read out as a single sentence, because the icon alone carries the good or bad
  // colour and says nothing to a screen reader.
  w->setAccessibleName(verdict + QStringLiteral(": ") + counts);
  return w;
}

// The conversion to double comes before the division; in integers 3 of 4 would give 0 instead of
// 0.75. A field that was never counted gives 0.0 rather than a division by zero, and the "0/0"
// printed beside it tells it apart from a field that was always wrong.
double fieldRate(const inference::FieldCount& c) { return c.total == 0 ? 0.0 : double(c.correct) / double(c.total); }

Panel* panel(const QString& label, QWidget* content) {
  auto* p = new Panel(label);
  p->addWidget(content);
  return p;
}

}  // namespace

// ---- structured ------------------------------------------------------------------

QWidget* headline(const Scorecard& card, const std::optional<Scorecard>& base) {
  // The tuned model's number always appears; the base number and the difference are added only
  // when a base card exists. The stretch at the end keeps the numbers packed to the left instead
  // of spread over the card.
  auto* w = new QWidget;
  w->setObjectName(QStringLiteral("score.headline"));
  auto* r = topRow(w, 26);
  r->addWidget(bigNumber(QStringLiteral("Your model"), card.accuracy(), Lab::green,
                         n(card.fieldsCorrect()) + " of " + n(card.fieldsTotal()) + " fields"));
  if (base) {
    r->addWidget(bigNumber(QStringLiteral("Base + prompt"), base->accuracy(), Lab::taupe,
                           n(base->fieldsCorrect()) + " of " + n(base->fieldsTotal()) + " fields"));
    // Two cards over different rows (a stop in between) are not comparable.
    if (base->rows == card.rows) {
      // Yours minus the base, so a gain is positive: 0.90 against 0.75 passes 0.15. Swapping the
      // two would report an improvement as a loss.
      r->addWidget(delta(ScoreFormat::points(card.accuracy() - base->accuracy())));
    } else {
      auto* why = note(QStringLiteral("No difference shown: the base model answered ") + n(base->rows) +
                           " rows and yours " + n(card.rows) + ", so the two are not over the same rows.",
                       10.5, Lab::taupe, QStringLiteral("score.differenceWithheld"));
      // Without a cap this long sentence would compete with the two big numbers for the row's
      // width; at 240 pixels it wraps beside them.
      why->setMaximumWidth(240);
      r->addWidget(why, 0, Qt::AlignTop);
    }
  }
  r->addStretch(1);
  return w;
}

// The tuned card decides which rows exist and in what order. A field that only the base card has
// gets no row, and a field the base lacks is shown without a bar behind it.
QWidget* fieldTable(const Scorecard& card, const std::optional<Scorecard>& base) {
  QVBoxLayout* c;
  QWidget* w = column(0, &c);
  w->setObjectName(QStringLiteral("score.fieldTable"));
  const std::vector<std::string> names = fieldRows(card);
  // The names' column is as wide as the longest name, up to a cap; a name
  // past the cap loses its middle, so names sharing a start still differ.
  const QFont nameFont = Lab::mono(11.5, QFont::Medium);
  const QFontMetricsF nameMetrics(nameFont);
  qreal widest = 0;
  // Measured with the same font the labels use below; a different font here would make the column
  // too narrow or too wide for its names.
  for (const std::string& name : names) widest = std::max(widest, nameMetrics.horizontalAdvance(QString::fromStdString(name)));
  constexpr int kMostNameWidth = 240;
  // Rounded up with two spare pixels, then held between 110 and 240. A widest name of 131.4 gives
  // 132 + 2 = 134, one of 60.2 gives 110, and one of 300 gives 240 and is elided.
  const int nameWidth = std::min(kMostNameWidth, std::max(110, int(std::ceil(widest)) + 2));
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    // at() throws on an unknown name, but fieldRows returns only names it found in this same map.
    const inference::FieldCount& counts = card.perField.at(name);
    std::optional<double> baseRate;
    if (base) {
      auto it = base->perField.find(name);
      // An absent base field leaves baseRate empty, which is different from 0.0: empty means there
      // is nothing to compare with, and zero means the base got every one wrong or had none to
      // get.
      if (it != base->perField.end()) baseRate = fieldRate(it->second);
    }
    const double rate = fieldRate(counts);
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("field.") + QString::fromStdString(name));
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 7, 0, 7);
    h->setSpacing(10);
    auto* label = textLine(QString::fromStdString(name), nameFont, Lab::textMid);
    keepOnOneLine(label);
    label->setElideMode(Qt::ElideMiddle);
    // Each row has its own layout, so nothing but equal fixed widths lines the columns up from row
    // to row. The name, the percentage and the counts are all fixed, and the bar takes the rest,
    // which makes bar lengths comparable down the table.
    label->setFixedWidth(nameWidth);
    h->addWidget(label);
    h->addWidget(new FieldBar(rate, baseRate), 1, Qt::AlignVCenter);
    auto* pct = textLine(ScoreFormat::percent(rate), Lab::mono(11.5, QFont::DemiBold), Lab::ink,
                         QStringLiteral("field.rate"));
    keepOnOneLine(pct);
    pct->setAlignment(Qt::AlignRight);
    pct->setFixedWidth(46);
    h->addWidget(pct);
    auto* cnt = textLine(n(counts.correct) + "/" + n(counts.total), Lab::mono(10, QFont::Medium), Lab::taupe,
                         QStringLiteral("field.counts"));
    keepOnOneLine(cnt);
    cnt->setAlignment(Qt::AlignRight);
    cnt->setFixedWidth(52);
    h->addWidget(cnt);
    row->setAccessibleName(QString::fromStdString(name) + ": " + ScoreFormat::percent(rate) + ", " +
                           n(counts.correct) + " of " + n(counts.total));
    c->addWidget(row);
    // Rules go between rows only, so the last row has none under it. The test adds to i instead of
    // subtracting from size(), which is unsigned.
    if (i + 1 < names.size()) c->addWidget(hairlineRule());
  }
  if (base) {
    c->addSpacing(8);
    c->addWidget(note(QStringLiteral("The faint bar behind each is the untrained model with your prompt."), 10.5,
                      Lab::taupe, QStringLiteral("score.fieldTable.baseCaption")));
  }
  return w;
}

// Three tiles that each judge the reply from a different side, with thresholds set here rather
// than on the card. The last argument of a tile is the condition under which it is flagged.
QWidget* trustRow(const Scorecard& card) {
  QVBoxLayout* c;
  QWidget* w = column(10, &c);
  auto* tiles = new QWidget;
  auto* r = topRow(tiles, 12);
  // A share of no field at all is no figure: no answer had a field to leave
  // empty. Expected nulls are scored as the value null, which a reader of
  // the file would otherwise take for the empty fields.
  const QString noneEmpty =
      card.expectedNulls == 0 ? QStringLiteral("no field here should have been empty")
      : card.expectedNulls == 1
          ? QStringLiteral("no expected field is empty: the one null is scored as a value")
          : "no expected field is empty: the " + n(card.expectedNulls) + " nulls are scored as values";
  // With no opportunity the tile shows a dash, the explanation and a neutral colour, so that "0%"
  // cannot be mistaken for a good result. Otherwise the flag goes up strictly above 5%: 2 of 50 is
  // 4% and stays plain, 3 of 50 is 6% and is flagged.
  r->addWidget(card.fabricationOpportunities == 0
                   ? trustTile(QStringLiteral("Made-up answers"), QStringLiteral("\u2014"), noneEmpty, Lab::textMid)
                   : trustTile(QStringLiteral("Made-up answers"), ScoreFormat::percent(card.fabricationRate()),
                               n(card.fabricated) + " of " + n(card.fabricationOpportunities) +
                                   " fields that should have been empty",
                               card.fabricationRate() > 0.05),
               1);
  // No rows at all is flagged too, whatever the rate says, because nothing was shown to parse.
  // Past that the bar is 99%: 199 of 200 stays plain and 98 of 100 is flagged.
  r->addWidget(trustTile(QStringLiteral("Usable JSON"), ScoreFormat::percent(card.jsonValidRate()),
                         n(card.jsonValid) + " of " + n(card.rows) + (card.rows == 1 ? " reply parsed" : " replies parsed"),
                         card.rows == 0 || card.jsonValidRate() < 0.99),
               1);
  // A count with no rate, since a single impossible date is enough to flag the tile.
  r->addWidget(trustTile(QStringLiteral("Impossible dates"), n(card.invalidDates),
                         QStringLiteral("well-formed, but no such day"), card.invalidDates > 0),
               1);
  c->addWidget(tiles);
  c->addWidget(note(QStringLiteral("A made-up answer is worse than a missing one: it looks right and no format check "
                                   "can catch it.")));
  return w;
}

// ---- prose -----------------------------------------------------------------------

QWidget* ablation(const ProseScorecard& card, const std::optional<ProseScorecard>& base) {
  // Three outcomes, not two: yes, no, and no value when the check could not be made. The last one
  // returns the card's own reason, so a check that never ran is not shown as a model that ignores
  // its instruction.
  const std::optional<bool> reads = card.readsTheInstruction();
  if (!reads)
    return note(QString::fromStdString(card.ablationUnavailable.value_or("")), 11.5, Lab::textMid,
                QStringLiteral("prose.ablationUnavailable"));
  QVBoxLayout* c;
  QWidget* w = column(8, &c);
  QWidget* row = verdictRow(*reads, *reads ? QStringLiteral("Notices its instruction")
                                           : QStringLiteral("Is not noticing its instruction"),
                            n(card.ablationChanged) + " of " + n(card.ablationInputs) +
                                " inputs answered differently with the instruction removed",
                            QStringLiteral("prose.readsTheInstruction"));
  // A base card can exist without any ablation inputs, and then "base 0/0" would say nothing, so
  // it is left out.
  if (base && base->ablationInputs >= 1) {
    auto* b = textLine("base " + n(base->ablationChanged) + "/" + n(base->ablationInputs),
                       Lab::mono(10.5, QFont::Medium), Lab::taupe, QStringLiteral("prose.readsTheInstruction.base"));
    keepOnOneLine(b);
    // The static cast relies on verdictRow building its row with a QHBoxLayout. If that layout
    // type changes, this line has to change with it, because the compiler cannot catch the
    // mismatch.
    static_cast<QHBoxLayout*>(row->layout())->addWidget(b, 0, Qt::AlignTop);
  }
  c->addWidget(row);
  c->addWidget(note(QStringLiteral("Mechanical: it compares the answer with and without the instruction as text, and "
                                   "never reads what the instruction asked for. It says the instruction reached the "
                                   "model. It does not say the answer did what the instruction asked."),
                    11, Lab::taupe, QStringLiteral("prose.noticesInstructionMethod")));
  c->addWidget(note(QStringLiteral(
      "This is a check, not a score, and it is here for what a failure would mean. If most inputs came back the same "
      "with the instruction removed, the model is not reading it — and every other number on this screen would be "
      "describing a model that is not listening. Passing is the ordinary case and is not an achievement: your model "
      "trained on rows that all carried the instruction, so running it without one is outside what it was taught, and "
      "the answer would change for that reason alone.")));
  return w;
}

// Shows two independent checks. The flip needs inputs that appear under more than one instruction;
// the ablation does not depend on that and is added below in either case, so a set without a flip
// still gets an answer about the instruction.
QWidget* flipPanel(const ProseScorecard& card, const std::optional<ProseScorecard>& base) {
  QVBoxLayout* c;
  QWidget* w = column(14, &c);
  if (std::optional<double> rate = card.flipRate()) {
    auto* tiles = new QWidget;
    tiles->setObjectName(QStringLiteral("prose.flip"));
    auto* r = topRow(tiles, 26);
    r->addWidget(bigNumber(QStringLiteral("Your model"), *rate, Lab::green,
                           n(card.inputsAnsweredDifferently) + " of " + n(card.comparableInputs) + " inputs"));
    // The base needs its own flip rate, not merely a card, because a base run can have no
    // comparable inputs even when the tuned run has some.
    if (base && base->flipRate()) {
      r->addWidget(bigNumber(QStringLiteral("Base + instruction"), *base->flipRate(), Lab::taupe,
                             n(base->inputsAnsweredDifferently) + " of " + n(base->comparableInputs) + " inputs"));
      // When the row counts differ both rates stay on screen and only their difference is dropped,
      // by the same test headline() uses.
      if (base->rows == card.rows) r->addWidget(delta(ScoreFormat::points(*rate - *base->flipRate())));
    }
    r->addStretch(1);
    c->addWidget(tiles);
    c->addWidget(note("Counted over the " + n(card.comparableInputs) + " inputs that appear under two or more of the " +
                      n(card.distinctInstructions) +
                      " instructions in this set. An input counts when its answers were not all identical. This says "
                      "the instruction reached the model — not that the answer was right."));
  } else {
    c->addWidget(heading(QStringLiteral("The flip is not available for this set."), Lab::accentHi,
                         QStringLiteral("prose.flipUnavailable")));
    c->addWidget(note(QString::fromStdString(card.flipUnavailable.value_or("")), 11.5, Lab::textMid,
                      QStringLiteral("prose.flipUnavailable.reason")));
  }
  c->addWidget(hairlineRule());
  c->addWidget(ablation(card, base));
  return w;
}

QWidget* identicalReplies(const engine::Engine& engine) {
  QVBoxLayout* c;
  QWidget* w = column(10, &c);
  // Either list may be empty, for example when the untrained model was not scored. Returning here
  // keeps "0 of 0" from appearing as if it were a finding.
  if (engine.proseBaseResults().empty() || engine.proseResults().empty()) {
    c->addWidget(textLine(QStringLiteral("Not counted: only one model has answered."),
                          Lab::system(11.5, QFont::DemiBold), Lab::ink, QStringLiteral("prose.identicalRepliesNone")));
    c->addWidget(note(QStringLiteral("This counts the paired rows where your model and the base model gave the same "
                                     "answer, so it needs both arms. Tick “Also score the untrained model” above and "
                                     "score again."),
                      11, Lab::taupe, QStringLiteral("prose.identicalRepliesAbsent")));
    return w;
  }
  // The counts are worked out from the engine's current rows each time this is built, with the
  // base first and the tuned rows second. judgedMatchesResults makes the same call in the same
  // order, which is what lets a judged card be checked against this number.
  const inference::IdenticalReplies same =
      inference::ProseScoring::identicalReplies(engine.proseBaseResults(), engine.proseResults());
  auto* row = new QWidget;
  row->setObjectName(QStringLiteral("prose.identicalReplies"));
  auto* r = topRow(row, 12);
  // The flag means more than half, tested in integers so no rounding is involved: 6 of 10 gives 12
  // > 10 and is flagged, 5 of 10 gives 10 > 10 and is not. With no pairs it is 0 > 0, so the tile
  // stays plain.
  QWidget* tile = trustTile(QStringLiteral("Same answer as the base model"), n(same.identical),
                            "of " + n(same.compared) + " paired rows, word for word the same from your model and the "
                                                       "untrained one",
                            2 * same.identical > same.compared);
  tile->setMaximumWidth(320);
  r->addWidget(tile, 1);
  r->addStretch(1);
  c->addWidget(row);
  c->addWidget(note(QStringLiteral(
      "A high count here means the adapter changed nothing on those rows. It matters because anything that compares "
      "the two answers has nothing to compare: a judge shown two identical answers ties, so the ties are arithmetic "
      "and not a verdict that the two models are equally good.")));
  c->addWidget(note(QStringLiteral("A low count is not the opposite finding. It rules out one thing only — that "
                                   "training did nothing — and says nothing about whether what changed was better. "
                                   "Two models can answer differently on most rows and still be judged the same "
                                   "quality. This number answers “did anything change”, not “did it help”."),
                    11, Lab::taupe, QStringLiteral("prose.identicalRepliesLowIsNotGood")));
  c->addWidget(note("Counted over the " + n(same.compared) +
                    " rows that could be paired between the two runs — matched by their instruction and their input, "
                    "so an answer is only ever compared with the other model’s answer to the same question. It is "
                    "the same pairing the judge uses, so this is the same number the judged comparison counts."));
  c->addWidget(note(QStringLiteral(
                        "Two limits worth knowing. Answers count as the same once blank space is tidied — the ends "
                        "trimmed and runs of spaces inside collapsed to one — and nothing else is changed, so a "
                        "difference in punctuation or capitals still counts as changed. And it counts rows, not "
                        "words: two answers that differ by a single word count as changed, the same as two that "
                        "share nothing."),
                    11, Lab::taupe, QStringLiteral("prose.identicalRepliesLimits")));
  return w;
}

QWidget* proseSupportingRow(const engine::Engine& engine, const ProseScorecard& card) {
  QVBoxLayout* c;
  QWidget* w = column(12, &c);
  auto* tiles = new QWidget;
  auto* r = topRow(tiles, 12);
  // Never flagged, however low, because a correct answer in other words also counts as a miss; a
  // warning here would blame the model for its phrasing.
  r->addWidget(trustTile(QStringLiteral("Word-for-word match"), ScoreFormat::percent(card.exactMatchRate()),
                         n(card.exactMatches) + " of " + n(card.rows) +
                             " replies identical to the held-out answer. Strict: a right answer worded differently "
                             "counts here as a miss.",
                         false),
               1);
  r->addWidget(trustTile(QStringLiteral("Mean reply length"), n(card.meanReplyCharacters()),
                         "characters, over " + n(card.rows) + " replies", false),
               1);
  r->addWidget(trustTile(QStringLiteral("Empty replies"), n(card.emptyReplies),
                         "of " + n(card.rows) + " replies had no text at all", card.emptyReplies > 0),
               1);
  c->addWidget(tiles);
  c->addWidget(note(QStringLiteral("None of these three says the answer did what the instruction asked. Deciding that "
                                   "needs a rule for your task, and counting cannot supply one — it takes something "
                                   "that reads the answer.")));
  c->addWidget(hairlineRule());
  // Takes the engine rather than the card because it needs the replies of both models, and a
  // scorecard covers only one of them.
  c->addWidget(identicalReplies(engine));
  return w;
}

QWidget* proseSamples(const engine::Engine& engine) {
  QVBoxLayout* c;
  QWidget* w = column(10, &c);
  const auto& results = engine.proseResults();
  // The first two results in run order, not a selection of good or bad ones. With one result there
  // is one block, and with none the column is empty; proseResults leaves the whole panel out in
  // that case.
  for (size_t i = 0; i < results.size() && i < 2; ++i) {
    const inference::ProseRowResult& r = results[i];
    QVBoxLayout* b;
    QWidget* block = column(3, &b);
    block->setObjectName(QStringLiteral("prose.sample"));
    auto* system = textLine(QString::fromStdString(r.row.system), Lab::mono(10, QFont::Medium), Lab::taupe);
    // Instructions can be long and often repeat from row to row, so they are cut at two lines to
    // leave the room to the input and the reply.
    system->setMaxLines(2);
    b->addWidget(system);
    b->addWidget(textLine(QString::fromStdString(r.row.text), Lab::system(11.5), Lab::textMid));
    b->addWidget(textLine(QString::fromStdString(r.reply), Lab::system(12), Lab::ink, QStringLiteral("prose.sample.reply")));
    // Present only when something was recorded about how the reply ended; it sits directly under
    // the reply so that a cut-off text is not read as the model's full answer.
    if (r.stopNote)
      b->addWidget(textLine(QString::fromStdString("(" + *r.stopNote + ")"), Lab::system(11), Lab::textMid,
                            QStringLiteral("prose.sample.stopNote")));
    c->addWidget(block);
  }
  return w;
}

// ---- judged ----------------------------------------------------------------------

QWidget* positionBias(const JudgedScorecard& card) {
  QVBoxLayout* c;
  QWidget* w = column(8, &c);
  // A positive finding is the bad case here, so the value is negated before it becomes the row's
  // "good" argument. judgedNumbers calls this only after it has ruled out a run with no judged
  // pairs.
  const bool tracks = card.preferenceTracksPosition().value_or(false);
  // The share of first-slot choices sits near half for a consistent judge because each pair is
  // judged in both orders: naming the same answer twice means choosing the first slot once and the
  // second slot once. Eight such pairs make 16 deciding calls, 8 of them on the first slot.
  c->addWidget(verdictRow(!tracks,
                          tracks ? QStringLiteral("The judge is picking by position")
                                 : QStringLiteral("The judge is not picking by position"),
                          "preference followed the order on " + n(card.followedPosition) + " of " +
                              n(card.pairsJudged) + " pairs · tied once and picked once on " +
                              n(card.partialAgreement) + " · first answer chosen on " + n(card.slotOnePreferred) +
                              " of " + n(card.decisiveCalls) +
                              " calls where it chose, which sits at about half whenever the judge is consistent",
                          QStringLiteral("prose.positionBias")));
  c->addWidget(note(QStringLiteral(
      "Every pair was judged twice, once in each order. A pair counts as following the order when the two runs named "
      "different answers — which means the judge picked the same slot both times. Measured, not assumed: with one "
      "order there is no way to tell a preference for the better answer from a preference for whichever answer came "
      "first.")));
  return w;
}

QWidget* judgedNumbers(const JudgedScorecard& card) {
  QVBoxLayout* c;
  QWidget* w = column(14, &c);
  // Every figure below has pairsJudged as its denominator, so a run without any stops here and
  // gives the card's reason instead of a row of zeros.
  if (card.pairsJudged == 0) {
    c->addWidget(heading(QStringLiteral("No judged number from this run."), Lab::accentHi,
                         QStringLiteral("prose.judgedNone")));
    c->addWidget(note(QString::fromStdString(card.unavailableReason.value_or("")), 11.5, Lab::textMid));
    return w;
  }
  // Arm B is the tuned model and arm A is the base, here and in the preference tiles below. Mixing
  // them up would compile and swap the two models' results. With b at 0.9 and a at 0.6 the
  // difference passed on is 0.3 in favour of training.
  const double b = card.armBFollowRate().value_or(0), a = card.armAFollowRate().value_or(0);
  auto* followed = new QWidget;
  followed->setObjectName(QStringLiteral("prose.judgedFollowed"));
  auto* r = topRow(followed, 26);
  r->addWidget(bigNumber(QStringLiteral("Your model did what the instruction asked"), b, Lab::green,
                         n(card.armBFollowed) + " of " + n(card.pairsJudged) + " answers"));
  r->addWidget(bigNumber(QStringLiteral("Base did what the instruction asked"), a, Lab::taupe,
                         n(card.armAFollowed) + " of " + n(card.pairsJudged) + " answers"));
  r->addWidget(delta(ScoreFormat::points(b - a)));
  r->addStretch(1);
  c->addWidget(followed);
  c->addWidget(note(QStringLiteral("A judge read each answer against its own instruction and said whether the answer "
                                   "did what the instruction asked. That is a different question from “Notices its "
                                   "instruction” above, which only compares two answers as text — the two can "
                                   "disagree on the same run, and a disagreement is not a contradiction."),
                    11, Lab::taupe, QStringLiteral("prose.judgedMethod")));
  c->addWidget(note("An answer counts only when the judge passed it in both orders. It disagreed with itself on " +
                    n(card.followedDisagreements) + " of " + n(card.pairsJudged) +
                    " pairs. If both columns read 100%, that is the result: the base model already follows this "
                    "instruction, and training did not buy instruction-following because there was none left to buy."));
  c->addWidget(hairlineRule());
  // Shown before the preference and regardless of whether that may be reported, since it is the
  // evidence for trusting or withholding it.
  c->addWidget(positionBias(card));
  // The card decides whether a preference may be quoted; the else branch prints its reason, so the
  // tiles never disappear without an explanation.
  if (card.preferenceReportable()) {
    auto* tiles = new QWidget;
    tiles->setObjectName(QStringLiteral("prose.judgedPreferenceTiles"));
    auto* t = topRow(tiles, 12);
    const QString of = "of " + n(card.pairsJudged) + " pairs";
    t->addWidget(trustTile(QStringLiteral("Preferred yours"), n(card.preferredArmB), of, false), 1);
    t->addWidget(trustTile(QStringLiteral("Preferred the base"), n(card.preferredArmA), of, false), 1);
    t->addWidget(trustTile(QStringLiteral("Called it a tie"), n(card.tied), of, false), 1);
    c->addWidget(tiles);
    // The sentence depends on five counts that together make up pairsJudged. For 20 pairs, 9 for
    // yours, 4 for the base and 3 ties make the 16 counted, and 3 that followed the order plus 1
    // partial agreement make the other 4. A new outcome on the card would have to be added here
    // too.
    c->addWidget(note("Counted only on the " + n(card.preferredArmA + card.preferredArmB + card.tied) +
                          " pairs where the judge named the same answer in both orders. A tie is a real verdict here, "
                          "not a missing one: two arms of the same base model usually do produce near-identical "
                          "replies, and a judge forced to pick a winner from two of those invents a difference. The "
                          "other " +
                          n(card.followedPosition + card.partialAgreement) +
                          " pairs are not silently dropped — they are the two counts on the line above, and they are "
                          "excluded because the judge did not give the same answer twice about them.",
                      11, Lab::taupe, QStringLiteral("prose.judgedPreference")));
  } else {
    c->addWidget(heading(QStringLiteral("No preference number from this run."), Lab::accentHi));
    c->addWidget(note(QString::fromStdString(card.preferenceWithheldReason().value_or("")), 11.5, Lab::textMid,
                      QStringLiteral("prose.preferenceWithheld")));
  }
  c->addWidget(note(QStringLiteral("This number is an opinion from a model, not a measurement. It read the answers; it "
                                   "did not know your customers, and it did not know which model wrote which answer. "
                                   "Quote it with its denominator, and do not quote it as accuracy.")));
  c->addWidget(textLine("Judged by " + (card.judge ? QString::fromStdString(card.judge->summary())
                                                   : QStringLiteral("a judge this run did not record")),
                        Lab::mono(10, QFont::Medium), Lab::textLow, QStringLiteral("prose.judgeIdentity")));
  return w;
}

// Built once on first use and kept for the life of the program, so returning a reference is fine.
// The list sets only the order of rows; a field missing from it is still shown, after these.
const std::vector<std::string>& fieldOrder() {
  static const std::vector<std::string> order = {"vendor", "date", "total", "currency", "category", "payment_last4"};
  return order;
}

// Known fields come first in their fixed order, then the rest by name. A card holding amount, date
// and vendor gives vendor, date, amount.
std::vector<std::string> fieldRows(const Scorecard& card) {
  std::vector<std::string> rows;
  for (const std::string& name : fieldOrder())
    if (card.perField.count(name)) rows.push_back(name);
  // The search skips names the first loop has already added, which would otherwise appear twice.
  for (const auto& [name, counts] : card.perField)  // a map: already sorted by name
    if (std::find(fieldOrder().begin(), fieldOrder().end(), name) == fieldOrder().end()) rows.push_back(name);
  return rows;
}

// The card comes from the caller and the base from the engine, so both should belong to the same
// scoring run. The reference to the base is used only while the widgets are being built.
QWidget* structuredResults(const engine::Engine& engine, const Scorecard& card) {
  QVBoxLayout* c;
  QWidget* w = column(14, &c);
  w->setObjectName(QStringLiteral("score.structuredResults"));
  const std::optional<Scorecard>& base = engine.evalBase();
  c->addWidget(panel(QStringLiteral("How often it's right"), headline(card, base)));
  c->addWidget(heldOutLossPanel(engine));
  c->addWidget(panel(QStringLiteral("Field by field"), fieldTable(card, base)));
  c->addWidget(panel(QStringLiteral("Can you trust it"), trustRow(card)));
  return w;
}

// Unpacks the engine's state for the overload below, which works on plain values and can therefore
// build each state of the panel without an engine.
QWidget* heldOutLossPanel(const engine::Engine& engine) {
  return heldOutLossPanel(engine.heldOutLossRunning(), engine.heldOutLossError(), engine.heldOutLoss(),
                          engine.heldOutLossStopped(), engine.heldOutLossFileRows(), engine.heldOutLossLeftOut());
}

QWidget* heldOutLossPanel(bool running, const std::optional<std::string>& error,
                          const std::optional<training::HeldOutLossReport>& held, bool stopped, size_t fileRows,
                          const std::string& leftOut) {
  auto* p = new Panel(QStringLiteral("Does it fit the held-out answers better"));
  // The order of these branches is a ranking: running, then error, then stopped, then nothing
  // measured. A report from an earlier run may still be held, and it must not appear as the
  // outcome of a run that is in progress, failed or was stopped.
  if (running) {
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("heldOutLoss.running"));
    auto* r = new QHBoxLayout(row);
    r->setContentsMargins(0, 0, 0, 0);
    r->setSpacing(8);
    r->addWidget(new SmallSpinner, 0, Qt::AlignVCenter);
    r->addWidget(textLine(QStringLiteral("Scoring the held-out answers…"), Lab::system(12), Lab::textMid), 1,
                 Qt::AlignVCenter);
    p->addWidget(row);
  } else if (error) {
    p->addWidget(note(QString::fromStdString(*error), 11.5, Lab::accentHi, QStringLiteral("heldOutLoss.error")));
  } else if (stopped) {
    p->addWidget(note(QStringLiteral("Stopped before it finished, so nothing was measured. Score the model again to "
                                     "measure it."),
                      11.5, Lab::textLow, QStringLiteral("heldOutLoss.stopped")));
  } else if (!held) {
    p->addWidget(note(QStringLiteral("Not measured yet. Score the model to run it."), 11.5, Lab::textLow,
                      QStringLiteral("heldOutLoss.none")));
  } else {
    const training::HeldOutLossReport& report = *held;
    auto* tiles = new QWidget;
    tiles->setObjectName(QStringLiteral("heldOutLoss.report"));
    auto* r = topRow(tiles, 26);
    // The tuned figure is optional and falls back to a dash, while the base figure is always
    // there. When the file has more rows than were scored the caption says so: 180 scored out of
    // 200 reads "180 of 200 rows", and a full run reads just "200 rows".
    r->addWidget(bigNumberRaw(QStringLiteral("Your model"),
                              report.tuned ? ScoreFormat::number("%.3f", *report.tuned) : QStringLiteral("—"),
                              Lab::green,
                              (fileRows > size_t(report.rows) ? n(report.rows) + " of " + n(int64_t(fileRows)) +
                                                                    (fileRows == 1 ? " row, " : " rows, ")
                                                              : n(report.rows) + (report.rows == 1 ? " row, " : " rows, ")) +
                                  n(report.targetTokens) +
                                  (report.targetTokens == 1 ? " answer token" : " answer tokens")));
    r->addWidget(bigNumberRaw(QStringLiteral("Base model"), ScoreFormat::number("%.3f", report.base), Lab::taupe,
                              QStringLiteral("the same rows, the same prompts")));
    if (std::optional<double> improvement = report.improvement()) {
      // improvement() is positive when training helped, but the tiles show a loss, where lower is
      // better, so the sign is turned for display. An improvement of 0.250 appears as -0.250, in
      // green, with the words "training improved the fit". The colour and the words follow the
      // improvement, not the printed sign.
      const double change = -*improvement;
      const QColor tint = *improvement > 0 ? Lab::green : *improvement < 0 ? Lab::accent : Lab::taupe;
      const QString meaning = *improvement > 0   ? QStringLiteral("training improved the fit")
                              : *improvement < 0 ? QStringLiteral("training worsened the fit")
                                                 : QStringLiteral("no difference");
      QWidget* d = bigNumberRaw(QStringLiteral("Difference"), ScoreFormat::number("%+.3f", change), tint, meaning);
      d->setObjectName(QStringLiteral("heldOutLoss.difference"));
      r->addWidget(d);
    }
    r->addStretch(1);
    p->addWidget(tiles);
    if (!leftOut.empty())
      p->addWidget(note(QString::fromStdString(leftOut), 11.5, Lab::textMid, QStringLiteral("heldOutLoss.leftOut")));
    p->addWidget(note(QStringLiteral(
        "Lower is better. This is how surprised each model is by the answers a person actually wrote, on rows neither "
        "has seen, with the same prompt sent to both. It measures fit, not quality: a model that learned your house "
        "phrasing scores better here whether or not its facts improved, and nothing on this screen asks whether a "
        "customer would prefer the reply.")));
  }
  return p;
}

// The engine is not const here only because the judged panel needs to start a run from its button.
// A caller that passes false for withJudgedPanel gets the same stack without that panel.
QWidget* proseResults(engine::Engine& engine, const ProseScorecard& card, bool withJudgedPanel) {
  QVBoxLayout* c;
  QWidget* w = column(14, &c);
  w->setObjectName(QStringLiteral("score.proseResults"));
  c->addWidget(panel(QStringLiteral("Did the instruction change the answer"), flipPanel(card, engine.proseBase())));
  c->addWidget(heldOutLossPanel(engine));
  if (withJudgedPanel) c->addWidget(judgedPanel(engine));
  c->addWidget(panel(QStringLiteral("The rest of what can be counted"), proseSupportingRow(engine, card)));
  if (!engine.proseResults().empty()) c->addWidget(panel(QStringLiteral("What it actually said"), proseSamples(engine)));
  return w;
}

bool judgedMatchesResults(const JudgedScorecard& card, const std::vector<inference::ProseRowResult>& base,
                          const std::vector<inference::ProseRowResult>& tuned) {
  // A judged card is matched to the rows now held by recomputing three of its counts from them. If
  // 50 pairs were judged and the models are then scored again on 40, the pair counts differ and
  // judgedPanel goes back to its invitation instead of showing a verdict about other answers.
  const inference::IdenticalReplies same = inference::ProseScoring::identicalReplies(base, tuned);
  return card.identicalReplies == same.identical && card.comparedReplies == same.compared &&
         card.pairs == static_cast<int64_t>(inference::ProseJudging::pairs(base, tuned).size());
}

QWidget* judgedPanel(engine::Engine& engine) {
  auto* p = new Panel(QStringLiteral("Did training make the answers better"));
  // The error sits above the other states and does not replace them, so after a failed attempt the
  // button, or an earlier verdict that still matches, remains below it.
  if (engine.judgeError()) p->addWidget(errorBox(QString::fromStdString(*engine.judgeError())));
  const bool haveBoth = !engine.proseBaseResults().empty() && !engine.proseResults().empty();
  const std::optional<JudgedScorecard>& judged = engine.judged();
  // Tested before the card, so that progress is shown during a new run even when an older verdict
  // is still held.
  if (engine.judgeRunning()) {
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("prose.judgeRunning"));
    auto* r = new QHBoxLayout(row);
    r->setContentsMargins(0, 0, 0, 0);
    r->setSpacing(8);
    r->addWidget(new SmallSpinner, 0, Qt::AlignVCenter);
    r->addWidget(textLine("Judging " + n(engine.judgeDone()) + " of " + n(engine.judgeTotal()) + " comparisons…",
                          Lab::system(12), Lab::textLow, QStringLiteral("prose.judgeProgress")),
                 1, Qt::AlignVCenter);
    p->addWidget(row);
  } else if (!judged || !judgedMatchesResults(*judged, engine.proseBaseResults(), engine.proseResults())) {
    // Reached both when no verdict exists and when the one held no longer matches the current
    // replies; in either case the remedy is to ask again.
    p->addWidget(heading(QStringLiteral("Nothing here is judged yet."), Lab::ink, QStringLiteral("prose.judgeInvitation")));
    p->addWidget(note(QStringLiteral(
                          "Every other number on this screen says whether the instruction reached the model. None of "
                          "them says the answer is any good. This one asks a judge to read both models’ answers to the "
                          "same held-out row, under the same instruction, without being told which model wrote which "
                          "— and it reads every pair twice, once in each order, so a judge that just prefers whichever "
                          "answer it sees first is caught rather than believed."),
                      11.5, Lab::textMid));
    // The click handler keeps this pointer, so the engine must outlive the button. The click only
    // starts the run; showing its progress and its verdict takes a rebuild by the caller.
    engine::Engine* e = &engine;
    auto* ask = new GlowButton(QStringLiteral("Ask a judge"), QStringLiteral("scalemass"), haveBoth, false,
                               std::nullopt, [e] { e->runProseJudge(std::nullopt); });
    ask->setObjectName(QStringLiteral("Ask a judge"));
    p->body()->addWidget(ask, 0, Qt::AlignLeft);
    if (engine.proseBaseResults().empty())
      p->addWidget(note(QStringLiteral("Score the base model alongside yours first — the judge compares two answers, "
                                       "and only one arm has answered."),
                        11, Lab::taupe, QStringLiteral("prose.judgeNeedsBase")));
  } else {
    // judged holds a card here, because the branch before it takes the empty case as well as the
    // mismatch.
    p->addWidget(judgedNumbers(*judged));
  }
  return p;
}

}  // namespace app::ScorePanels
