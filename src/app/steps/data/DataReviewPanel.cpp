/*
 * Draws the review model as a card and passes button clicks back through `onRun_`, so the card
 * starts no review itself. Three signals of the model lead to `rebuild`, which picks one view for
 * the current phase and swaps it in for the old one. A finished review has either a quality
 * verdict or a validity verdict, and a reply with neither gets a view of its own. Both verdict
 * views share a header and a rating block, and the rating works on a note that the screen can hand
 * from one card to the next.
 */
#include "app/steps/data/DataReviewPanel.h"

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

using assistant::DataQualityVerdict;
using assistant::DataReview;
using assistant::DataValidityVerdict;
using assistant::Severity;

QString q(const std::string& s) { return QString::fromStdString(s); }

// A finding without a severity, a medium one and an unknown one share taupe, so only high and low
// stand out.
QColor severityColor(const std::optional<Severity>& severity) {
  if (!severity) return Lab::taupe;
  switch (severity->value()) {
    case Severity::high: return Lab::accent;
    case Severity::low: return Lab::green;
    case Severity::medium:
    case Severity::unknown: break;
  }
  return Lab::taupe;
}

QString examplesRead(int64_t n) {
  return n == 1 ? QStringLiteral("read 1 example") : QStringLiteral("read %1 examples").arg(n);
}

// A dot beside a main line over a smaller line, then free space.
QWidget* findingRow(const QColor& color, QWidget* main, QWidget* detail) {
  QBoxLayout* l = nullptr;
  QWidget* w = review::row(9, &l);
  l->addWidget(review::dot(color), 0, Qt::AlignTop);
  QVBoxLayout* texts = nullptr;
  QWidget* textColumn = review::column(3, &texts);
  texts->addWidget(main);
  // `detail` may be null; the row then has its main line alone.
  if (detail) texts->addWidget(detail);
  l->addWidget(textColumn, 1, Qt::AlignTop);
  return w;
}

}  // namespace

// `review` must not be null, since the constructor connects to it and reads its state at once; a
// caller without a model makes no card. A null `note` is replaced by a fresh one, so later code
// can use `note_` without testing it.
CriticPanel::CriticPanel(std::shared_ptr<DataReview> review, std::function<void()> onRun,
                         std::shared_ptr<ReviewNote> note, std::optional<DataReview::Kind> offers,
                         QWidget* parent)
    : Panel(QStringLiteral("A second opinion on your examples"), parent),
      review_(std::move(review)),
      onRun_(std::move(onRun)),
      note_(note ? std::move(note) : std::make_shared<ReviewNote>()),
      offers_(offers) {
  setObjectName(QStringLiteral("review.data"));
  // The card is the receiver of these connections, so they end with it even when the shared model
  // lives on and finishes its review later.
  connect(review_.get(), &DataReview::stateChanged, this, &CriticPanel::rebuild);
  connect(review_.get(), &DataReview::kindChanged, this, &CriticPanel::rebuild);
  connect(review_.get(), &DataReview::feedbackGivenChanged, this, &CriticPanel::rebuild);
  // The model may already be running or hold a verdict when the card is made, so the first view is
  // drawn without waiting for a signal.
  rebuild();
}

// Builds the view for the current phase from scratch, so nothing kept in the old widgets survives.
// Anything that must last, such as the note being typed, has to live outside them.
void CriticPanel::rebuild() {
  const DataReview::State& state = review_->state();
  QWidget* next = nullptr;
  switch (state.phase) {
    case DataReview::State::Phase::idle: next = idleView(); break;
    case DataReview::State::Phase::running:
      next = review::runningRow(QStringLiteral("Reading your examples\u2026"));
      break;
    case DataReview::State::Phase::failed: next = failedView(q(state.message)); break;
    case DataReview::State::Phase::done:
      // The quality verdict is looked for first, then the validity one. With neither, the review
      // did finish but its reply could not be read, which is shown apart from the failed phase.
      if (const auto* quality = review_->verdict())
        next = verdictBody(*quality);
      else if (const auto* validity = review_->validity())
        next = validityBody(*validity);
      else
        next = unreadableView();
      break;
  }
  // Called from the card's own buttons too: the old content outlives their
  // handlers.
  review::replaceContent(this, content_, next);
}

QWidget* CriticPanel::idleView() {
  QVBoxLayout* l = nullptr;
  QWidget* w = review::column(10, &l);
  w->setObjectName(QStringLiteral("review.idle"));
  const QString explanation =
      offers_.value_or(review_->kind()) == DataReview::Kind::seed
          ? QStringLiteral("The checks above tell you the file loads. This reads each example and tells you whether "
                           "the answer is actually right for the input it is paired with.")
          : QStringLiteral("The checks above tell you the file loads. This reads the examples themselves and tells "
                           "you whether there are enough of the right kind \u2014 and how they'd let you down "
                           "once real inputs arrive.");
  l->addWidget(review::text(explanation, Lab::system(12.5), Lab::textLow, 3));
  l->addWidget(new GhostButton(QStringLiteral("Read my examples"), QStringLiteral("sparkle"), Lab::accentHi,
                               std::nullopt, onRun_),
               0, Qt::AlignLeft);
  l->addWidget(plainLabel(QStringLiteral("Sends a sample through your signed-in ChatGPT Codex account."),
                          Lab::system(11), Lab::taupe));
  return w;
}

QWidget* CriticPanel::failedView(const QString& message) {
  QVBoxLayout* l = nullptr;
  QWidget* w = review::column(8, &l);
  w->setObjectName(QStringLiteral("review.failed"));
  l->addWidget(review::text(message, Lab::system(12), Lab::accentHi));
  l->addWidget(new GhostButton(QStringLiteral("Try again"), QStringLiteral("arrow.clockwise"), Lab::accentHi,
                               QStringLiteral("review.retry"), onRun_),
               0, Qt::AlignLeft);
  return w;
}

// There is no message from the model to show here, unlike in the failed view, so the text is
// fixed. The retry button has its own object name to tell the two views' buttons apart.
QWidget* CriticPanel::unreadableView() {
  QVBoxLayout* l = nullptr;
  QWidget* w = review::column(6, &l);
  w->setObjectName(QStringLiteral("review.unparsed"));
  l->addWidget(review::text(QStringLiteral("The reply came back in a shape we couldn't read. It's been logged."),
                            Lab::system(12), Lab::textMid));
  l->addWidget(new GhostButton(QStringLiteral("Try again"), QStringLiteral("arrow.clockwise"), Lab::accentHi,
                               QStringLiteral("review.retryUnparsed"), onRun_),
               0, Qt::AlignLeft);
  return w;
}

// Without a count the label is left out instead of showing zero; a count of 1 reads "read 1
// example". "Check again" calls the same `onRun_` as the offer and the retry buttons, so the owner
// of the card decides what is sent.
QWidget* CriticPanel::headerRow(QWidget* chip, std::optional<int64_t> read) {
  QBoxLayout* l = nullptr;
  QWidget* w = review::row(9, &l);
  l->addWidget(chip, 0, Qt::AlignVCenter);
  if (read) {
    QLabel* count = plainLabel(examplesRead(*read), Lab::system(11.5), Lab::taupe);
    count->setObjectName(QStringLiteral("review.readCount"));
    l->addWidget(count, 0, Qt::AlignVCenter);
  }
  l->addStretch(1);
  l->addWidget(new GhostButton(QStringLiteral("Check again"), QStringLiteral("arrow.clockwise"), Lab::taupe,
                               std::nullopt, onRun_),
               0, Qt::AlignVCenter);
  return w;
}

QWidget* CriticPanel::verdictBody(const DataQualityVerdict& verdict) {
  QVBoxLayout* l = nullptr;
  QWidget* w = review::column(12, &l);
  w->setObjectName(QStringLiteral("review.quality"));
  // Any verdict other than `train` takes the "Worth fixing first" chip, so a value added to the
  // enum later would land there too.
  const bool train = verdict.verdict == DataQualityVerdict::Verdict::train;
  l->addWidget(headerRow(train ? review::chip(QStringLiteral("Good enough to train on"), Lab::green,
                                              withAlpha(Lab::green, 0.12))
                               : review::chip(QStringLiteral("Worth fixing first"), Lab::accentHi, Lab::accentSoft),
                         verdict.rowsSeen));

  // An empty risk text counts as none, so no empty tinted box appears.
  if (verdict.fallFlatRisk && !verdict.fallFlatRisk->empty()) {
    auto* box = new PaintedBox(
        [](QPainter& p, const QRectF& r) { p.fillPath(Lab::roundedRect(r, 10), Lab::accentSoft); });
    box->setObjectName(QStringLiteral("review.risk"));
    auto* boxRow = new QHBoxLayout(box);
    boxRow->setContentsMargins(12, 12, 12, 12);
    boxRow->setSpacing(9);
    auto* iconHolder = new QWidget;
    auto* iconColumn = new QVBoxLayout(iconHolder);
    // The margin of 2 above the icon moves it down towards the middle of the first text line, as
    // both are aligned to the top.
    iconColumn->setContentsMargins(0, 2, 0, 0);
    iconColumn->addWidget(new IconView(QStringLiteral("exclamationmark.triangle.fill"), 12, Lab::accent));
    boxRow->addWidget(iconHolder, 0, Qt::AlignTop);
    boxRow->addWidget(review::text(q(*verdict.fallFlatRisk), Lab::system(13), Lab::textHi, 3), 1, Qt::AlignTop);
    l->addWidget(box);
  }

  // The rows keep the order that `ranked` returns. The evidence is the main line and the fix the
  // smaller one below it.
  for (const auto& issue : verdict.ranked()) {
    QWidget* issueRow =
        findingRow(severityColor(issue.severity), review::text(q(issue.evidence), Lab::system(12.5), Lab::textHi, 2.5),
                   review::text(q(issue.fix), Lab::system(11.5), Lab::textLow, 2.5));
    issueRow->setObjectName(QStringLiteral("review.issue"));
    l->addWidget(issueRow);
  }

  // An absent list and an empty one are treated alike, so the column and its spacing appear only
  // when there is a strength to show.
  if (verdict.strengths && !verdict.strengths->empty()) {
    QVBoxLayout* strengths = nullptr;
    QWidget* strengthsColumn = review::column(5, &strengths);
    strengthsColumn->setObjectName(QStringLiteral("review.strengths"));
    for (const std::string& strength : *verdict.strengths) {
      QBoxLayout* r = nullptr;
      QWidget* strengthRow = review::row(7, &r);
      auto* iconHolder = new QWidget;
      auto* iconColumn = new QVBoxLayout(iconHolder);
      iconColumn->setContentsMargins(0, 3, 0, 0);
      iconColumn->addWidget(new IconView(QStringLiteral("checkmark"), 9, Lab::green, QFont::Bold));
      r->addWidget(iconHolder, 0, Qt::AlignTop);
      r->addWidget(review::text(q(strength), Lab::system(11.5), Lab::textLow), 1, Qt::AlignTop);
      strengths->addWidget(strengthRow);
    }
    l->addWidget(strengthsColumn);
  }

  l->addWidget(feedback());
  return w;
}

// `ok` alone decides the chip and the closing line, while the problems are listed whatever it
// says.
QWidget* CriticPanel::validityBody(const DataValidityVerdict& verdict) {
  QVBoxLayout* l = nullptr;
  QWidget* w = review::column(12, &l);
  w->setObjectName(QStringLiteral("review.validity"));
  l->addWidget(headerRow(verdict.ok ? review::chip(QStringLiteral("Every example checks out"), Lab::green,
                                                   withAlpha(Lab::green, 0.12))
                                    : review::chip(QStringLiteral("Some examples need fixing"), Lab::accentHi,
                                                   Lab::accentSoft),
                         verdict.checked));
  if (verdict.note && !verdict.note->empty()) {
    TextBlock* note = review::text(q(*verdict.note), Lab::system(12.5), Lab::textLow, 3);
    note->setObjectName(QStringLiteral("review.validityNote"));
    l->addWidget(note);
  }
  for (const auto& problem : verdict.problems) {
    QStringList detail;
    // Rows count from zero and readers from one: row 0 with the field `total` reads "example 1 ·
    // field total". Either part may be missing; with both missing there is no detail line.
    if (problem.row) detail << QStringLiteral("example %1").arg(*problem.row + 1);
    if (problem.field) detail << QStringLiteral("field ") + q(*problem.field);
    QWidget* detailLine = nullptr;
    if (!detail.isEmpty()) {
      detailLine = review::text(detail.join(QStringLiteral(" \u00b7 ")), Lab::mono(10, QFont::Medium), Lab::taupe);
      detailLine->setObjectName(QStringLiteral("review.problemDetail"));
    }
    QWidget* problemRow = findingRow(severityColor(problem.severity),
                                     review::text(q(problem.issue), Lab::system(12.5), Lab::textHi, 2.5), detailLine);
    problemRow->setObjectName(QStringLiteral("review.problem"));
    l->addWidget(problemRow);
  }
  if (verdict.ok)
    l->addWidget(review::text(
        QStringLiteral("Nothing to fix. The next step expands this pattern into the full training set."),
        Lab::system(11.5), Lab::textLow));
  l->addWidget(feedback());
  return w;
}

// The block is given the fields of the shared note, not fields of the card, so a note half written
// stays with the screen when the card is replaced. Its callback rebuilds the whole card.
QWidget* CriticPanel::feedback() {
  return review::ratingBlock(*review_, 54, note_->text, note_->writing, [this] { rebuild(); });
}

}  // namespace app
