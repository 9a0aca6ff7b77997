#include "app/steps/ship/ShipStep.h"

#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardPaths>
#include <QUrl>
#include <QVBoxLayout>

#include <filesystem>

#include "app/theme/ScoreWidgets.h"
#include "app/theme/FocusInView.h"
#include "app/theme/Icons.h"
#include "app/theme/KeyboardFocus.h"
#include "app/theme/RingedScrollArea.h"
#include "app/theme/Lab.h"
#include "app/theme/LabControls.h"
#include "app/theme/PaintedBox.h"
#include "app/shell/Reactions.h"
#include "app/shell/StepScreens.h"
#include "app/theme/StepWidgets.h"
#include "app/theme/TextBlock.h"
#include "app/shell/WizardModel.h"
#include "base/PackageName.h"
#include "base/Utf8.h"
#include "engine/Engine.h"

namespace app {

namespace fs = std::filesystem;

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// The radio mark of a choice: a ring, filled in when selected.
class RadioMark : public QWidget {
 public:
  RadioMark() { setFixedSize(16, 16); }
  void setSelected(bool on) {
    selected_ = on;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor c = selected_ ? Lab::green : Lab::taupe;
    p.setPen(QPen(c, 1.4));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
    if (selected_) {
      p.setPen(Qt::NoPen);
      p.setBrush(c);
      p.drawEllipse(QRectF(4.5, 4.5, 7, 7));
    }
  }

 private:
  bool selected_ = false;
};

// One of the two weights choices: a radio mark, a title and its detail, the
// whole row pressable.
class ChoiceRow : public LabButton {
 public:
  ChoiceRow(const QString& title, const QString& detail, std::function<void()> action) {
    setPressScales(false);
    setText(title);
    setAccessibleName(title);
    setAccessibleDescription(detail);
    setCheckable(false);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 10, 10, 10);
    row->setSpacing(10);
    mark_ = new RadioMark;
    row->addWidget(mark_, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    title_ = textLine(title, Lab::system(13), Lab::ink);
    texts->addWidget(title_);
    detail_ = textLine(detail, Lab::system(11.5), Lab::textLow);
    texts->addWidget(detail_);
    row->addLayout(texts, 1);
    for (QWidget* child : findChildren<QWidget*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);
    connect(this, &QAbstractButton::clicked, this, [action] { action(); });
  }
  void setSelected(bool selected) {
    selected_ = selected;
    mark_->setSelected(selected);
    title_->setFont(Lab::system(13, selected ? QFont::DemiBold : QFont::Normal));
    setAccessibleName(text() + (selected ? QStringLiteral(", selected") : QString()));
    update();
  }
  bool selected() const { return selected_; }
  void setDetail(const QString& detail) {
    if (detail_->text() == detail) return;
    detail_->setText(detail);
    detail_->setAccessibleName(detail);
    setAccessibleDescription(detail);
  }
  bool hasHeightForWidth() const override { return layout()->hasHeightForWidth(); }
  int heightForWidth(int w) const override { return layout()->totalHeightForWidth(w); }
  QSize sizeHint() const override { return layout()->totalSizeHint(); }
  QSize minimumSizeHint() const override { return layout()->totalMinimumSize(); }

 protected:
  void paintFace(QPainter& p) override {
    const QPainterPath shape = Lab::roundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10);
    p.fillPath(shape, selected_ ? withAlpha(Lab::green, 0.07) : Lab::surface);
    p.strokePath(shape, QPen(selected_ ? withAlpha(Lab::green, 0.3) : Lab::hairline, 1));
  }

 private:
  RadioMark* mark_;
  TextBlock* title_;
  TextBlock* detail_;
  bool selected_ = false;
};

QString fieldStyle(const QColor& border) {
  return QStringLiteral("QLineEdit { background: %1; border: 1px solid %2; border-radius: 9px; padding: 8px; color: %3; }")
      .arg(Lab::bgDeep.name(), border.name(QColor::HexArgb), Lab::ink.name());
}

QLineEdit* monoField(const QString& placeholder, const QString& id) {
  auto* f = new QLineEdit;
  f->setObjectName(id);
  f->setPlaceholderText(placeholder);
  f->setFont(Lab::mono(12.5, QFont::Medium));
  f->setStyleSheet(fieldStyle(Lab::hairline));
  return f;
}

// The export log's box: as tall as its lines up to a cap, and when they
// outgrow it, cut between two lines rather than through one, so the line at
// the bottom edge is always whole. Wrapped lines change with the width, so
// the height is worked out again when the width changes.
class LogScroll : public RingedScrollArea {
 public:
  // A Tab stop, so the keyboard can scroll the lines: named after its panel.
  LogScroll() : RingedScrollArea(QStringLiteral("What it's doing")) {}
  static constexpr int kMaxHeight = 120;

  void fitHeight() {
    QWidget* lines = widget();
    auto* layout = lines ? lines->layout() : nullptr;
    if (!layout) return;
    const QMargins m = layout->contentsMargins();
    const int spacing = layout->spacing();
    // The whole height of the lines at a width, and the tallest height up
    // to the cap that ends at the bottom of a line.
    auto heightAt = [&](int width) {
      int y = m.top();
      int cut = 0;
      bool first = true;
      for (int i = 0; i < layout->count(); ++i) {
        QWidget* line = layout->itemAt(i)->widget();
        if (!line) continue;
        if (!first) y += spacing;
        first = false;
        y += line->hasHeightForWidth() ? line->heightForWidth(width) : line->sizeHint().height();
        if (y <= kMaxHeight || cut == 0) cut = std::min(y, kMaxHeight);
      }
      return std::pair<int, int>(y + m.bottom(), cut);
    };
    const int full = std::max(1, viewport()->width() + (verticalScrollBar()->isVisible() ? verticalScrollBar()->width() : 0));
    const int whole = heightAt(full).first;
    int h = whole;
    // Once the lines overflow, the bar takes its width from them.
    if (whole > kMaxHeight) h = heightAt(std::max(1, full - verticalScrollBar()->sizeHint().width())).second;
    // The ring's margin round the lines.
    h += viewportMargins().top() + viewportMargins().bottom();
    if (h != height()) setFixedHeight(std::max(1, h));
  }

 protected:
  // On the box's own resize, once Qt has laid out its viewport: a scroll
  // area's resizeEvent sees its viewport's resizes, and a height set from
  // there resizes the box while Qt is still laying it out, which then leaves
  // the viewport at the old height, its lines cut by the new edge.
  bool event(QEvent* e) override {
    const bool handled = RingedScrollArea::event(e);
    if (e->type() == QEvent::Resize) {
      const auto* resize = static_cast<QResizeEvent*>(e);
      if (resize->oldSize().width() != resize->size().width()) fitHeight();
    }
    return handled;
  }
};

std::optional<std::string> runChooser(QFileDialog& dialog) {
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return dialog.selectedFiles().front().toStdString();
}

}  // namespace

bool ShipStep::validPackageName(const std::string& name) { return engine::ExportInput::validName(name); }

QString ShipStep::packageNameHint(const std::string& name) {
  // The one rule's own sentence, as the engine and the core tool say it.
  const auto problem = base::packageNameProblem(name);
  if (!problem) return {};
  return QStringLiteral("That name can't be used: ") + q(*problem) + '.';
}

QString ShipStep::moduleName(const std::string& exportName) {
  // Shown beside a name the box refuses too, so on one line as every user
  // text is: a typed line break or right-to-left override is written escaped.
  return exportName.empty() ? QStringLiteral("YourKit") : q(base::utf8::oneLine(base::packageModuleName(exportName)));
}

bool ShipStep::validWeightsURL(const std::string& url) {
  const QUrl parsed(q(url), QUrl::StrictMode);
  const QString scheme = parsed.scheme().toLower();
  return parsed.isValid() && (scheme == u"http" || scheme == u"https") && !parsed.host().isEmpty();
}

bool ShipStep::urlLooksBorrowed(const std::string& url) {
  const QString lower = q(url).toLower();
  for (const char* host : {"huggingface.co", "hf.co", "github.com"})
    if (lower.contains(QLatin1String(host))) return true;
  return false;
}

std::optional<uint64_t> ShipStep::weightBytes(const std::string& modelFolder) {
  if (modelFolder.empty()) return std::nullopt;
  std::error_code ec;
  uint64_t total = 0;
  for (fs::directory_iterator it(modelFolder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".safetensors" && it->is_regular_file(ec)) total += it->file_size(ec);
  if (ec || total == 0) return std::nullopt;
  return total;
}

std::string ShipStep::packagedModelFolder(const engine::Engine& engine, const WizardModel& wizard) {
  // The export packages the adapter's own run, whatever model the wizard
  // has selected since (another one, or none after reopening a run).
  if (!engine.baseModelPath().empty()) return engine.baseModelPath();
  if (const auto& input = engine.adapterJobInput(); input && input->baseModelPath && !input->baseModelPath->empty())
    return *input->baseModelPath;
  if (engine.adapterJobInput()) return {};
  const engine::ModelEntry* model = wizard.selectedModel();
  return model && model->localPath ? *model->localPath : std::string();
}

QString ShipStep::bundleDetail(std::optional<uint64_t> weightBytes) {
  const QString larger = weightBytes ? QStringLiteral("About ") + q(engine::Engine::byteCountText(*weightBytes)) +
                                           QStringLiteral(" larger.")
                                     : QStringLiteral("Larger.");
  return larger + QStringLiteral(" The app works offline the moment it's installed, and you don't have to host "
                                 "anything.");
}

QString ShipStep::usage(const std::string& exportName) {
  const QString name = moduleName(exportName);
  return QStringLiteral("import ") + name + QStringLiteral("\n\nlet model = try await ") + name +
         QStringLiteral(".load()\nlet fields = try model.extract(receiptText)");
}

ShipStep::ShipStep(WizardModel& wizard, engine::Engine& engine, QWidget* parent)
    : QWidget(parent), wizard_(wizard), engine_(engine), chooser_(runChooser) {
  setObjectName(QStringLiteral("step.Ship it"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(stepHeader(QStringLiteral("Step 7"), QStringLiteral("Ship it"),
                               QStringLiteral("Package your model as a Swift package — drop it into an app and call it "
                                              "in three lines.")));

  auto* notTrained = new Panel;
  notTrained->setObjectName(QStringLiteral("ship.notTrained"));
  notTrained->addWidget(textLine(QStringLiteral("Train a model first — there's nothing to package yet."),
                                 Lab::system(13), Lab::taupe));
  auto* notTrainedHolder = new QWidget;
  auto* nt = new QVBoxLayout(notTrainedHolder);
  nt->setContentsMargins(0, 18, 0, 0);
  nt->addWidget(notTrained);
  notTrained_ = notTrainedHolder;
  column->addWidget(notTrained_);

  body_ = new QWidget;
  body_->setObjectName(QStringLiteral("ship.body"));
  auto* b = new QVBoxLayout(body_);
  b->setContentsMargins(0, 18, 0, 0);
  b->setSpacing(14);

  recoveredNote_ = new PaintedBox([](QPainter& p, const QRectF& r) {
    p.fillPath(Lab::roundedRect(r, 9), Lab::surfaceHi);
  });
  recoveredNote_->setObjectName(QStringLiteral("ship.recovered"));
  auto* rn = new QHBoxLayout(recoveredNote_);
  rn->setContentsMargins(9, 9, 9, 9);
  rn->setSpacing(8);
  rn->addWidget(new IconView(QStringLiteral("clock.arrow.circlepath"), 12, Lab::taupe), 0, Qt::AlignTop);
  recoveredText_ = textLine({}, Lab::system(11.5), Lab::textLow);
  rn->addWidget(recoveredText_, 1);
  b->addWidget(recoveredNote_);

  auto* package = new Panel(QStringLiteral("The package"));
  package->addWidget(buildNameAndTarget());
  b->addWidget(package);
  auto* weights = new Panel(QStringLiteral("Where the model weights come from"));
  weights->addWidget(buildWeightsChoice());
  b->addWidget(weights);
  b->addWidget(buildActions());

  refusalHolder_ = new QWidget;
  refusalLayout_ = new QVBoxLayout(refusalHolder_);
  refusalLayout_->setContentsMargins(0, 0, 0, 0);
  b->addWidget(refusalHolder_);

  logPanel_ = new Panel(QStringLiteral("What it's doing"));
  auto* scroll = new LogScroll;
  scroll->setObjectName(QStringLiteral("ship.log"));
  scroll->setWidgetResizable(true);
  logScroll_ = scroll;
  // A thin themed bar that appears once the lines outgrow the box: the
  // style sheet on the area would otherwise draw the platform bar without
  // its look, squeezed to a glyph in a one-line box.
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setStyleSheet(
      QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"
                     "QScrollBar:vertical { background: transparent; width: 8px; margin: 0; border: none; }"
                     "QScrollBar::handle:vertical { background: %1; border-radius: 3px; min-height: 24px;"
                     " margin: 0 1px; }"
                     "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; border: none;"
                     " background: none; }"
                     "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
          .arg(withAlpha(Lab::taupe, 0.45).name(QColor::HexArgb)));
  auto* lines = new QWidget;
  logLines_ = new QVBoxLayout(lines);
  logLines_->setContentsMargins(0, 0, 0, 0);
  logLines_->setSpacing(2);
  scroll->setWidget(lines);
  logPanel_->addWidget(scroll);
  b->addWidget(logPanel_);

  resultPanel_ = new Panel(QStringLiteral("Your package"));
  auto* resultRow = new QWidget;
  auto* rr = new QHBoxLayout(resultRow);
  rr->setContentsMargins(0, 0, 0, 0);
  rr->setSpacing(8);
  rr->addWidget(new IconView(QStringLiteral("checkmark.seal.fill"), 14, Lab::green), 0, Qt::AlignVCenter);
  packageName_ = textLine({}, Lab::mono(13, QFont::DemiBold), Lab::ink, QStringLiteral("ship.packageName"));
  keepOnOneLine(packageName_);
  rr->addWidget(packageName_, 0, Qt::AlignVCenter);
  packageSize_ = textLine({}, Lab::mono(11, QFont::Medium), Lab::taupe, QStringLiteral("ship.packageSize"));
  keepOnOneLine(packageSize_);
  rr->addWidget(packageSize_, 0, Qt::AlignVCenter);
  rr->addStretch(1);
  rr->addWidget(new GhostButton(QStringLiteral("Show in File Manager"), QStringLiteral("folder"), Lab::accentHi,
                                std::nullopt, [this] {
                                  if (const auto& package = wizard_.currentPackage(engine_))
                                    QDesktopServices::openUrl(QUrl::fromLocalFile(q(*package)));
                                }),
                0, Qt::AlignVCenter);
  resultPanel_->addWidget(resultRow);
  usage_ = new QLabel;
  usage_->setObjectName(QStringLiteral("ship.usage"));
  usage_->setTextFormat(Qt::PlainText);
  usage_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  usage_->setFont(Lab::mono(11.5, QFont::Medium));
  usage_->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: 10px; padding: 10px; color: %2; }")
                            .arg(Lab::bgDeep.name(), Lab::textMid.name()));
  usage_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  resultPanel_->addWidget(usage_);
  b->addWidget(resultPanel_);

  column->addWidget(body_);
  column->addStretch(1);

  reactToChanges(&engine_, this, [this] { refresh(); });
  reactToChanges(&wizard_, this, [this] { refresh(); });
  refresh();
}

QWidget* ShipStep::buildNameAndTarget() {
  auto* w = new QWidget;
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(20);

  auto* left = new QWidget;
  auto* l = new QVBoxLayout(left);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(6);
  l->addWidget(textLine(QStringLiteral("Name"), Lab::system(12.5), Lab::textMid));
  nameField_ = monoField(QStringLiteral("RuvodivIza"), QStringLiteral("ship.name"));
  nameField_->setAccessibleName(QStringLiteral("Name"));
  nameField_->setFixedWidth(220);
  nameField_->setText(q(wizard_.exportName()));
  connect(nameField_, &QLineEdit::textChanged, this, [this](const QString& t) { wizard_.setExportName(t.toStdString()); });
  l->addWidget(nameField_);
  // Inline code drawn from escaped text: the name is the user's and is never
  // read as markup.
  importCaption_ = new QLabel;
  importCaption_->setObjectName(QStringLiteral("ship.importCaption"));
  importCaption_->setTextFormat(Qt::RichText);
  importCaption_->setFont(Lab::mono(11, QFont::Normal));
  importCaption_->setWordWrap(true);
  setTextColor(importCaption_, Lab::taupe);
  l->addWidget(importCaption_);
  nameProblem_ = textLine(packageNameHint(), Lab::system(11), Lab::accentHi, QStringLiteral("ship.nameProblem"));
  nameProblem_->setMaxTextWidth(260);
  l->addWidget(nameProblem_);
  left->setFixedWidth(270);
  row->addWidget(left, 0, Qt::AlignTop);

  auto* right = new QWidget;
  auto* r = new QVBoxLayout(right);
  r->setContentsMargins(0, 0, 0, 0);
  r->setSpacing(6);
  r->addWidget(textLine(QStringLiteral("Where it runs"), Lab::system(12.5), Lab::textMid));
  auto* segments = new QWidget;
  segments->setObjectName(QStringLiteral("ship.target"));
  segments->setAccessibleName(QStringLiteral("Where it runs"));
  segments->setFixedWidth(230);
  auto* s = new QHBoxLayout(segments);
  s->setContentsMargins(0, 0, 0, 0);
  s->setSpacing(0);
  const QString segmentStyle = QStringLiteral(
      "QPushButton { background: %1; color: %2; border: 1px solid %3; padding: 6px 4px; %4 }"
      "QPushButton:checked { background: %5; color: %6; font-weight: 600; }");
  auto segment = [&](const QString& title, const char* value, const QString& corners) {
    auto* button = new QPushButton(title);
    button->setObjectName(QStringLiteral("ship.target.") + QLatin1String(value));
    button->setCheckable(true);
    button->setAutoExclusive(true);
    button->setFont(Lab::system(12));
    button->setAccessibleName(title);
    button->setStyleSheet(segmentStyle.arg(Lab::surface.name(), Lab::textMid.name(), Lab::hairline.name(), corners,
                                           Lab::surfaceHi.name(), Lab::ink.name()));
    // Checked by a click, a key or the accessible toggle alike.
    connect(button, &QPushButton::toggled, this, [this, value](bool on) {
      if (on) wizard_.setExportTarget(value);
    });
    s->addWidget(button, 1);
    return button;
  };
  staticlib_ = segment(QStringLiteral("macOS only"), "staticlib",
                       QStringLiteral("border-top-left-radius: 7px; border-bottom-left-radius: 7px;"));
  xcframework_ = segment(QStringLiteral("macOS + iOS"), "xcframework",
                         QStringLiteral("border-top-right-radius: 7px; border-bottom-right-radius: 7px;"));
  r->addWidget(segments);
  targetDetail_ = textLine({}, Lab::system(11.5), Lab::taupe, QStringLiteral("ship.targetDetail"));
  targetDetail_->setMaxTextWidth(260);
  r->addWidget(targetDetail_);
  row->addWidget(right, 0, Qt::AlignTop);
  row->addStretch(1);
  return w;
}

QWidget* ShipStep::buildWeightsChoice() {
  auto* w = new QWidget;
  auto* c = new QVBoxLayout(w);
  c->setContentsMargins(0, 0, 0, 0);
  c->setSpacing(9);
  bundleRow_ = new ChoiceRow(QStringLiteral("Include them in the package"), bundleDetail(std::nullopt),
                             [this] { wizard_.setBundleWeights(true); });
  bundleRow_->setObjectName(QStringLiteral("ship.bundle"));
  c->addWidget(bundleRow_);
  downloadRow_ = new ChoiceRow(QStringLiteral("Download them on first launch"),
                               QStringLiteral("Small package. You host the weights file and keep that URL working — and "
                                              "the first launch needs a network."),
                               [this] { wizard_.setBundleWeights(false); });
  downloadRow_->setObjectName(QStringLiteral("ship.download"));
  c->addWidget(downloadRow_);

  addressBlock_ = new QWidget;
  addressBlock_->setObjectName(QStringLiteral("ship.address"));
  auto* a = new QVBoxLayout(addressBlock_);
  a->setContentsMargins(0, 2, 0, 0);
  a->setSpacing(5);
  a->addWidget(textLine(QStringLiteral("Your URL for the weights"), Lab::system(12.5), Lab::textMid));
  urlField_ = monoField(QStringLiteral("https://huggingface.co/your-org/your-model"), QStringLiteral("ship.url"));
  urlField_->setAccessibleName(QStringLiteral("Your URL for the weights"));
  urlField_->setText(q(wizard_.baseURL()));
  connect(urlField_, &QLineEdit::textChanged, this, [this](const QString& t) { wizard_.setBaseURL(t.toStdString()); });
  a->addWidget(urlField_);
  borrowedWarning_ = textLine(
      QStringLiteral("That's the model's public download page — fine for trying this out, wrong for something you "
                     "ship. It's someone else's bandwidth and rate limits, and it can move without warning. Put a copy "
                     "on storage you control."),
      Lab::system(11.5), Lab::accentHi, QStringLiteral("ship.borrowed"));
  a->addWidget(borrowedWarning_);
  urlProblem_ = textLine(QStringLiteral("Give an http:// or https:// address with a host name."), Lab::system(11.5),
                         Lab::accentHi, QStringLiteral("ship.urlProblem"));
  a->addWidget(urlProblem_);
  c->addWidget(addressBlock_);
  return w;
}

QWidget* ShipStep::buildActions() {
  auto* w = new QWidget;
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  createButton_ = new GlowButton(QStringLiteral("Create the package"), QStringLiteral("shippingbox"), false, false,
                                 QStringLiteral("ship.create"), [this] { chooseDestinationAndExport(); });
  row->addWidget(createButton_, 0, Qt::AlignVCenter);
  spinner_ = new SmallSpinner;
  row->addWidget(spinner_, 0, Qt::AlignVCenter);
  // Nothing is compiled on this machine (no Swift toolchain): the box names
  // the check the export really makes.
  verifyBox_ = new QCheckBox(QStringLiteral("Check the files and a sample answer"));
  verifyBox_->setObjectName(QStringLiteral("ship.verify"));
  const QString verifyDetail = QStringLiteral(
      "After making the package, compare its files with the digests it records and let the packaged model answer "
      "one of your examples. Nothing is compiled.");
  verifyBox_->setToolTip(verifyDetail);
  verifyBox_->setAccessibleDescription(verifyDetail);
  verifyBox_->setFont(Lab::system(12));
  setTextColor(verifyBox_, Lab::textMid);
  connect(verifyBox_, &QCheckBox::toggled, this, [this](bool on) { wizard_.setVerifyExport(on); });
  row->addWidget(verifyBox_, 0, Qt::AlignVCenter);
  row->addStretch(1);
  return w;
}

bool ShipStep::canExport() const {
  return !engine_.exporting() && validPackageName(wizard_.exportName()) &&
         (wizard_.bundleWeights() || validWeightsURL(wizard_.baseURL()));
}

engine::JobSpecInput ShipStep::exportInput() const {
  engine::JobSpecInput input;
  if (const engine::ModelEntry* model = wizard_.selectedModel()) {
    input.baseModelID = model->id;
    input.baseModelPath = model->localPath;
  }
  input.datasetPath = wizard_.datasetPath();
  if (!wizard_.evalPath().empty()) input.evalPath = wizard_.evalPath();
  if (!wizard_.contractPath().empty()) input.schemaPath = wizard_.contractPath();
  input.train = wizard_.trainConfig();
  engine::ExportInput block;
  block.name = wizard_.exportName();
  block.target = wizard_.exportTarget();
  block.bundleBase = wizard_.bundleWeights();
  // Kept for a later switch to downloading, but only an address that is one.
  block.baseURL = validWeightsURL(wizard_.baseURL()) ? wizard_.baseURL() : std::string();
  input.exportInput = block;
  return input;
}

void ShipStep::chooseDestinationAndExport() {
  if (!canExport()) return;
  const QString name = q(wizard_.exportName());
  QFileDialog dialog(this, QStringLiteral("Choose where to save ") + name);
  dialog.setObjectName(QStringLiteral("ship.folderChooser"));
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly, true);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Save Here"));
  const QStringList downloads = QStandardPaths::standardLocations(QStandardPaths::DownloadLocation);
  if (!downloads.isEmpty()) dialog.setDirectory(downloads.front());
  const QString message = QStringLiteral("Corvane will create a folder named ") + name + QStringLiteral(" in this location.");
  auto* messageLabel = new QLabel(message);
  messageLabel->setObjectName(QStringLiteral("ship.folderChooser.message"));
  messageLabel->setTextFormat(Qt::PlainText);
  messageLabel->setWordWrap(true);
  // The message goes above the dialog's own rows, which move down one.
  if (auto* grid = qobject_cast<QGridLayout*>(dialog.layout())) {
    struct Placed {
      QLayoutItem* item;
      int row, column, rowSpan, columnSpan;
    };
    std::vector<Placed> placed;
    while (grid->count() > 0) {
      Placed at{nullptr, 0, 0, 1, 1};
      grid->getItemPosition(0, &at.row, &at.column, &at.rowSpan, &at.columnSpan);
      at.item = grid->takeAt(0);
      placed.push_back(at);
    }
    int columns = 1;
    for (const Placed& at : placed) {
      grid->addItem(at.item, at.row + 1, at.column, at.rowSpan, at.columnSpan);
      columns = std::max(columns, at.column + at.columnSpan);
    }
    grid->addWidget(messageLabel, 0, 0, 1, columns);
  } else if (dialog.layout()) {
    dialog.layout()->addWidget(messageLabel);
  }
  const std::optional<std::string> chosen = chooser_(dialog);
  if (!chosen || chosen->empty()) return;

  // The engine would find a clash or a folder it cannot write into only
  // after the whole job has run.
  if (auto problem = engine::Engine::exportDestinationProblem(*chosen, wizard_.exportName())) {
    refusal_ = q(*problem);
    refresh();
    showRefusal();
    return;
  }
  refusal_.reset();
  engine_.runExport(wizard_.cli(), exportInput(), wizard_.verifyExport(), *chosen);
  handToOutcome_ = engine_.exporting();
  refresh();
}

void ShipStep::refresh() {
  // Another model's adapter is not packaged under this model's name.
  const bool trained = wizard_.adapterUsable(engine_);
  notTrained_->setVisible(!trained);
  body_->setVisible(trained);

  recoveredNote_->setVisible(engine_.recoveredAdapter());
  // The run the package is made from: a later run that failed or left no
  // adapter moves lastRunDir, never the model being packaged.
  // A run opened from the library is this wizard's own choice, and not
  // always the last run: the note says which it is.
  const QString recovered = (wizard_.ownsEngineRun() ? QStringLiteral("Packaging the model you opened from the library — ")
                                                     : QStringLiteral("Packaging the model from your last run — ")) +
                            q(fs::path(engine_.adapterRunDir()).filename().string()) + QStringLiteral(".");
  recoveredText_->setText(recovered);
  recoveredText_->setAccessibleName(recovered);

  const std::string& name = wizard_.exportName();
  if (nameField_->text().toStdString() != name) {
    const QSignalBlocker quiet(nameField_);
    nameField_->setText(q(name));
  }
  const QString shown = moduleName(name);
  importCaption_->setText(QStringLiteral("<span style=\"background-color:%1; color:%2;\">&nbsp;import %3&nbsp;</span>"
                                         " in the app that uses it.")
                              .arg(Lab::surfaceHi.name(), Lab::textMid.name(), shown.toHtmlEscaped()));
  importCaption_->setAccessibleName(QStringLiteral("import ") + shown + QStringLiteral(" in the app that uses it."));
  const bool badName = !name.empty() && !validPackageName(name);
  nameProblem_->setVisible(badName);
  if (badName) {
    nameProblem_->setText(packageNameHint(name));
    nameProblem_->setAccessibleName(nameProblem_->text());
  }

  const bool staticlib = wizard_.exportTarget() == "staticlib";
  {
    const QSignalBlocker quietStatic(staticlib_);
    const QSignalBlocker quietXc(xcframework_);
    // Exclusive buttons refuse to uncheck the checked one by themselves.
    staticlib_->setAutoExclusive(false);
    xcframework_->setAutoExclusive(false);
    staticlib_->setChecked(staticlib);
    xcframework_->setChecked(!staticlib && wizard_.exportTarget() == "xcframework");
    staticlib_->setAutoExclusive(true);
    xcframework_->setAutoExclusive(true);
  }
  const QString detail = staticlib ? QStringLiteral("A static library — smallest, Mac apps only.")
                                   : QStringLiteral("An xcframework covering both platforms.");
  targetDetail_->setText(detail);
  targetDetail_->setAccessibleName(detail);

  // The base model's own weight files are what bundling adds.
  const std::string modelFolder = packagedModelFolder(engine_, wizard_);
  if (!sizedFolder_ || *sizedFolder_ != modelFolder) {
    sizedFolder_ = modelFolder;
    static_cast<ChoiceRow*>(bundleRow_)->setDetail(bundleDetail(weightBytes(modelFolder)));
  }
  static_cast<ChoiceRow*>(bundleRow_)->setSelected(wizard_.bundleWeights());
  static_cast<ChoiceRow*>(downloadRow_)->setSelected(!wizard_.bundleWeights());
  addressBlock_->setVisible(!wizard_.bundleWeights());
  const std::string& url = wizard_.baseURL();
  if (urlField_->text().toStdString() != url) {
    const QSignalBlocker quiet(urlField_);
    urlField_->setText(q(url));
  }
  const bool borrowed = urlLooksBorrowed(url);
  borrowedWarning_->setVisible(borrowed);
  urlField_->setStyleSheet(fieldStyle(borrowed ? withAlpha(Lab::accent, 0.4) : Lab::hairline));
  urlProblem_->setVisible(!url.empty() && !validWeightsURL(url));

  createButton_->setTitle(engine_.exporting() ? QStringLiteral("Packaging…") : QStringLiteral("Create the package"));
  createButton_->setEnabled(canExport());
  spinner_->setVisible(engine_.exporting());
  {
    const QSignalBlocker block(verifyBox_);
    verifyBox_->setChecked(wizard_.verifyExport());
  }

  // Built anew only when it says something else: the box in view stays put.
  if (refusal_ != shownRefusal_) {
    shownRefusal_ = refusal_;
    while (QLayoutItem* item = refusalLayout_->takeAt(0)) {
      delete item->widget();
      delete item;
    }
    if (refusal_) refusalLayout_->addWidget(errorBox(*refusal_));
  }
  refusalHolder_->setVisible(refusal_.has_value());

  const std::vector<std::string>& log = engine_.exportLog();
  // A refusal of the folder just chosen replaces the last run's log, whose
  // last line may be a refusal of another folder.
  logPanel_->setVisible(!log.empty() && !refusal_);
  // Lines are kept by position: only the new ones are added.
  while (logLines_->count() > static_cast<int>(log.size())) {
    QLayoutItem* item = logLines_->takeAt(logLines_->count() - 1);
    delete item->widget();
    delete item;
  }
  // Each entry is one line of the log, as the tool writes it for a
  // terminal: the line breaks of what it quotes (a model's answer, a name as
  // typed) show escaped rather than breaking the line.
  auto logLine = [&log](size_t i) { return q(base::utf8::oneLine(log[i])); };
  for (int i = 0; i < logLines_->count(); ++i) {
    auto* line = static_cast<TextBlock*>(logLines_->itemAt(i)->widget());
    if (line->text() != logLine(i)) {
      line->setText(logLine(i));
      line->setAccessibleName(logLine(i));
    }
  }
  // A text block wraps a long answer without spaces anywhere, so no line
  // runs past the box's right edge.
  for (size_t i = logLines_->count(); i < log.size(); ++i) {
    TextBlock* line = textLine(logLine(i), Lab::mono(11, QFont::Medium), Lab::textLow, QStringLiteral("ship.logLine"));
    line->setAccessibleName(logLine(i));
    logLines_->addWidget(line);
  }

  static_cast<LogScroll*>(logScroll_)->fitHeight();

  // The package and its size only of the current run, as the footer reads them.
  const std::optional<std::string>& package = wizard_.currentPackage(engine_);
  // A new run takes the last package away: the keyboard on it goes to the
  // run's log, which says what becomes of the next one, rather than on to
  // whatever follows the page. The window's own record of the focus: while
  // the folder panel closes, the window is not active and holds none.
  if (!package && resultPanel_->isVisible() && logPanel_->isVisible()) {
    QWidget* held = window()->focusWidget();
    if (held && resultPanel_->isAncestorOf(held)) handFocus(logScroll_, Qt::OtherFocusReason);
  }
  resultPanel_->setVisible(package.has_value());
  if (package) {
    const QString folder = q(fs::path(*package).filename().string());
    packageName_->setText(folder);
    packageName_->setAccessibleName(folder);
  }
  const std::optional<std::string> size = package ? engine_.exportedSize() : std::nullopt;
  packageSize_->setVisible(size.has_value());
  packageSize_->setText(size ? q(*size) : QString());
  packageSize_->setAccessibleName(size ? q(*size) : QString());
  usage_->setText(usage(wizard_.exportName()));
  usage_->setAccessibleName(usage(wizard_.exportName()));

  // The export Create started has ended: the keyboard goes to what it made,
  // the package, else the log that says why there is none.
  if (handToOutcome_ && !engine_.exporting()) {
    handToOutcome_ = false;
    QWidget* held = window()->focusWidget();
    QWidget* outcome = package ? firstControl(resultPanel_) : logScroll_;
    if (outcome && (!held || isAncestorOf(held))) handFocus(outcome, Qt::TabFocusReason);
  }
}

void ShipStep::showRefusal() {
  if (refusalHolder_->isVisible()) bringIntoView(refusalHolder_);
}

QWidget* makeShipStep(StepContext& context) { return new ShipStep(context.wizard, context.engine); }

}  // namespace app
