/*
 * Draws the card that explains a finished evaluation in plain words. The panel holds no result of
 * its own: it reads the phase from the shared ResultsReview and builds one matching view, from an
 * invitation to run through to the full verdict. Both signals it listens to lead to the same full
 * rebuild, so the views are throwaway widgets and anything that must last has to live in a member.
 * Starting a reading is left to the callback given at construction, which the buttons here are
 * handed; the new state then comes back through the signals.
 */
#include "app/steps/score/ResultsPanel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "app/theme/ReviewParts.h"
#include "app/theme/Icons.h"
#include "app/theme/Lab.h"
#include "app/theme/PaintedBox.h"
#include "app/theme/TextBlock.h"

namespace app {

namespace {

using assistant::ResultsReview;
using assistant::ResultsVerdict;

QString q(const std::string& s) { return QString::fromStdString(s); }

// An icon set a few points down beside the top line of its text.
QWidget* iconDown(const QString& name, qreal size, const QColor& color, int down,
                  QFont::Weight weight = QFont::Normal) {
  // The top margin is what lowers the icon, so callers align the holder to the top of its row. The
  // offset is picked by eye for the text size: 3 beside the 12.5 point metric names, 2 beside the
  // 13 point advice.
  auto* holder = new QWidget;
  auto* l = new QVBoxLayout(holder);
  l->setContentsMargins(0, down, 0, 0);
  l->addWidget(new IconView(name, size, color, weight));
  return holder;
}

// The list doesn't work out whether a change is good or bad: the caller says so through the title,
// colour and icon. It expects at least one delta, since the heading is drawn even for an empty
// list.
QWidget* deltaList(const QString& title, const std::vector<ResultsVerdict::Delta>& deltas, const QColor& color,
                   const QString& icon) {
  QVBoxLayout* l = nullptr;
  QWidget* w = review::column(5, &l);
  QLabel* heading = plainLabel(title.toUpper(), Lab::mono(9.5, QFont::Medium), Lab::taupe);
  // The heading is drawn in capitals, "WHAT GOT WORSE", while assistive tools are given the title
  // as it was written.
  heading->setAccessibleName(title);
  l->addWidget(heading);
  for (const auto& delta : deltas) {
    QBoxLayout* r = nullptr;
    QWidget* deltaRow = review::row(8, &r);
    deltaRow->setObjectName(QStringLiteral("results.delta"));
    r->addWidget(iconDown(icon, 10, color, 3, QFont::Bold), 0, Qt::AlignTop);
    // The stretch of 1 gives the metric name the spare width, which keeps the change at the right
    // end of the row.
    r->addWidget(review::text(q(delta.metric), Lab::system(12.5), Lab::textHi), 1, Qt::AlignTop);
    r->addSpacing(6);
    // Both values arrive as text and are shown as they are, with no rounding or subtraction: from
    // "0.91" and to "0.84" give "0.91 → 0.84".
    QLabel* change = plainLabel(q(delta.from) + QStringLiteral(" \u2192 ") + q(delta.to),
                                Lab::mono(11, QFont::Medium), color);
    change->setObjectName(QStringLiteral("results.change"));
    r->addWidget(change, 0, Qt::AlignTop);
    l->addWidget(deltaRow);
  }
  return w;
}

}  // namespace

// Advice keyed by the raw name of a lever. The keys must match those names letter for letter,
// because a name that isn't found here shows no advice card at all. The map is built on the first
// call and lives until the program ends, so the returned reference stays valid.
const std::map<std::string, QString>& ResultsPanel::leverAdvice() {
  static const std::map<std::string, QString> advice = {
      {"fix_protocol_mismatch",
       QStringLiteral("The way it's being asked at test time doesn't match the way it was taught. Fix that before "
                      "touching any of the training settings \u2014 it's the most common cause of a model that "
                      "scores worse after training.")},
      {"add_abstention_examples",
       QStringLiteral("Add examples where the right answer is blank \u2014 where the document simply doesn't say. "
                      "Without them it will keep filling every field in, whether or not the answer is there.")},
      {"add_negatives",
       QStringLiteral("Add examples that look like a job for the model but aren't, labelled as such. It can't learn "
                      "to decline something it has never been shown.")},
      {"add_phrasing_diversity",
       QStringLiteral("Add the same requests said in genuinely different ways. Right now it has learned your "
                      "phrasing rather than the task.")},
      {"more_rows", QStringLiteral("Collect more examples. There isn't enough here yet for the pattern to stick.")},
      {"hand_write_eval_set",
       QStringLiteral("Write a small test set by hand, from real inputs, before the next run \u2014 and never train "
                      "on it. It's the only number worth trusting.")},
      {"more_steps", QStringLiteral("Train for longer. It hadn't finished learning when the run stopped.")},
      {"fewer_steps",
       QStringLiteral("Train for less time. It went past learning the task and started memorising your examples.")},
      {"raise_rank",
       QStringLiteral("Give the model a little more room to change. The task has more variety than it can "
                      "currently hold.")},
      {"lower_lr", QStringLiteral("Slow the training down \u2014 it's changing too fast and losing its footing.")},
      {"more_layers",
       QStringLiteral("Change more of the model. The task needs more than the last few layers can carry.")},
      {"none_ship_it", QStringLiteral("Nothing to change \u2014 this is ready.")},
  };
  return advice;
}

ResultsPanel::ResultsPanel(std::shared_ptr<ResultsReview> review, std::function<void()> onRun, QWidget* parent)
    : Panel(QStringLiteral("Is this good enough to ship?"), parent),
      review_(std::move(review)),
      onRun_(std::move(onRun)) {
  setObjectName(QStringLiteral("review.results"));
  // Connects through the member because the parameter was moved from above and is now null. With
  // this panel as the receiver, Qt drops both connections when the panel is destroyed, even if the
  // shared review lives on.
  connect(review_.get(), &ResultsReview::stateChanged, this, &ResultsPanel::rebuild);
  connect(review_.get(), &ResultsReview::feedbackGivenChanged, this, &ResultsPanel::rebuild);
  // The signals report later changes, so the first view has to be drawn here, once onRun_ is set
  // for its buttons.
  rebuild();
}

void ResultsPanel::rebuild() {
  const ResultsReview::State& state = review_->state();
  QWidget* next = nullptr;
  // There is no default case: a phase added later needs its own view here, or next stays null when
  // it is handed on.
  switch (state.phase) {
    case ResultsReview::State::Phase::idle: next = idleView(); break;
    case ResultsReview::State::Phase::running:
      next = review::runningRow(QStringLiteral("Reading your results\u2026"));
      break;
    case ResultsReview::State::Phase::failed: next = failedView(q(state.message)); break;
    case ResultsReview::State::Phase::done:
      // A reading can finish without a verdict; it is then shown as a failure, with a message and
      // a way to try again, and the missing verdict is never dereferenced.
      next = state.verdict ? verdictBody(*state.verdict) : failedView(q(ResultsReview::kUnreadable));
      break;
  }
  // Called from the card's own buttons too: the old content outlives their
  // handlers.
  review::replaceContent(this, content_, next);
}

QWidget* ResultsPanel::idleView() {
  QVBoxLayout* l = nullptr;
  QWidget* w = review::column(9, &l);
  w->setObjectName(QStringLiteral("results.idle"));
  l->addWidget(review::text(QStringLiteral("The numbers above say what happened. This says what they mean \u2014 "
                                           "including whether anything got worse while the headline went up."),
                            Lab::system(12.5), Lab::textLow, 3));
  l->addWidget(new GhostButton(QStringLiteral("Read my results"), QStringLiteral("sparkle"), Lab::accentHi,
                               std::nullopt, onRun_),
               0, Qt::AlignLeft);
  return w;
}

QWidget* ResultsPanel::failedView(const QString& message) {
  QVBoxLayout* l = nullptr;
  QWidget* w = review::column(8, &l);
  w->setObjectName(QStringLiteral("results.failed"));
  l->addWidget(review::text(message, Lab::system(12), Lab::accentHi));
  l->addWidget(new GhostButton(QStringLiteral("Try again"), QStringLiteral("arrow.clockwise"), Lab::accentHi,
                               std::nullopt, onRun_),
               0, Qt::AlignLeft);
  return w;
}

QWidget* ResultsPanel::verdictBody(const ResultsVerdict& verdict) {
  QVBoxLayout* l = nullptr;
  QWidget* w = review::column(13, &l);
  w->setObjectName(QStringLiteral("results.verdict"));

  QString label;
  QColor color;
  // Each verdict sets the chip's label and colour together. One without a case would leave the
  // label empty and the colour invalid.
  switch (verdict.verdict) {
    case ResultsVerdict::Verdict::ship: label = QStringLiteral("Good to ship"), color = Lab::green; break;
    case ResultsVerdict::Verdict::iterate:
      label = QStringLiteral("Nearly \u2014 worth another pass"), color = Lab::taupe;
      break;
    case ResultsVerdict::Verdict::dontShip: label = QStringLiteral("Don't ship this yet"), color = Lab::accentHi; break;
    case ResultsVerdict::Verdict::unknown: label = QStringLiteral("Had a look"), color = Lab::taupe; break;
  }
  QBoxLayout* header = nullptr;
  QWidget* headerRow = review::row(9, &header);
  header->addWidget(review::chip(label, color, withAlpha(color, 0.13)), 0, Qt::AlignVCenter);
  // Needs an explicit true: an optional left unset compares unequal, so a verdict silent on noise
  // makes no claim about it.
  if (verdict.gainWithinNoise == true) {
    QLabel* noise = plainLabel(QStringLiteral("difference is within the noise"), Lab::system(11.5), Lab::taupe);
    noise->setObjectName(QStringLiteral("results.noise"));
    header->addWidget(noise, 0, Qt::AlignVCenter);
  }
  header->addStretch(1);
  header->addWidget(new GhostButton(QStringLiteral("Again"), QStringLiteral("arrow.clockwise"), Lab::taupe,
                                    std::nullopt, onRun_),
                    0, Qt::AlignVCenter);
  l->addWidget(headerRow);

  TextBlock* headline = review::text(q(verdict.headline), Lab::system(14.5), Lab::textHi, 3);
  headline->setObjectName(QStringLiteral("results.headline"));
  l->addWidget(headline);

  // Losses come before gains, so a regression isn't hidden under good news. A missing list and an
  // empty one are both skipped, which avoids a heading with no rows.
  if (verdict.whatRegressed && !verdict.whatRegressed->empty()) {
    QWidget* list = deltaList(QStringLiteral("What got worse"), *verdict.whatRegressed, Lab::accent,
                              QStringLiteral("arrow.down.right"));
    list->setObjectName(QStringLiteral("results.regressed"));
    l->addWidget(list);
  }
  if (verdict.whatImproved && !verdict.whatImproved->empty()) {
    QWidget* list = deltaList(QStringLiteral("What got better"), *verdict.whatImproved, Lab::green,
                              QStringLiteral("arrow.up.right"));
    list->setObjectName(QStringLiteral("results.improved"));
    l->addWidget(list);
  }
  if (verdict.why && !verdict.why->empty()) {
    TextBlock* why = review::text(q(*verdict.why), Lab::system(12.5), Lab::textMid, 3.5);
    why->setObjectName(QStringLiteral("results.why"));
    l->addWidget(why);
  }
  if (verdict.nextLever) {
    const auto& advice = leverAdvice();
    // A lever this table doesn't know is passed over without showing its raw name; "more_rows",
    // for one, is found and shows the advice to collect more examples.
    if (auto found = advice.find(verdict.nextLever->raw()); found != advice.end()) {
      auto* card = new PaintedBox(
          [](QPainter& p, const QRectF& r) { p.fillPath(Lab::roundedRect(r, 10), Lab::accentSoft); });
      card->setObjectName(QStringLiteral("results.advice"));
      auto* r = new QHBoxLayout(card);
      r->setContentsMargins(12, 12, 12, 12);
      r->setSpacing(9);
      r->addWidget(iconDown(QStringLiteral("arrow.turn.down.right"), 12, Lab::accent, 2), 0, Qt::AlignTop);
      r->addWidget(review::text(found->second, Lab::system(13), Lab::textHi, 3), 1, Qt::AlignTop);
      l->addWidget(card);
    }
  }
  // Shown for an explicit false, not for an unset value, so the caution appears when the verdict
  // really doubts the test set.
  if (verdict.evalTrustworthy == false) {
    TextBlock* caution = review::text(
        QStringLiteral("Worth knowing: the set these numbers came from may flatter the model. Numbers from data "
                       "that looks like the training data usually do."),
        Lab::system(11.5), Lab::taupe);
    caution->setObjectName(QStringLiteral("results.untrusted"));
    l->addWidget(caution);
  }
  l->addWidget(feedback());
  return w;
}

QWidget* ResultsPanel::feedback() {
  // The note and whether it is being written are kept in the panel, because a rebuild replaces the
  // widgets that show them. The callback captures this, so it must not be called after the panel
  // is gone.
  return review::ratingBlock(*review_, 50, note_, writingNote_, [this] { rebuild(); });
}

}  // namespace app
