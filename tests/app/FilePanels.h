#pragma once
// Answering the file panels a screen opens, as a user would: the path typed
// into the real QFileDialog's file-name field and the panel accepted, or the
// panel cancelled.
//
// Typing into the field is what the panel itself reads when it is accepted,
// whatever has keyboard focus; `QFileDialog::selectFile` leaves the field
// alone while it has focus, so an answer through it is lost at random.
//
// Every answer is bounded: a panel that does not open, or that the answer
// does not close, is reported with what it showed and closed, so the test
// goes on and fails at once instead of waiting for the test runner's
// time-out.
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

namespace apptest {

// Where a panel that went wrong is reported. The tests' main sends it to the
// test framework; elsewhere (the picture program) it is printed.
inline std::function<void(const std::string&)>& filePanelFailureHandler() {
  static std::function<void(const std::string&)> handler = [](const std::string& message) {
    std::fprintf(stderr, "file panel: %s\n", message.c_str());
  };
  return handler;
}

// The last such report, for a road leg to name in its own error.
inline std::string& lastFilePanelFailure() {
  static std::string last;
  return last;
}

inline void reportFilePanelFailure(const std::string& message) {
  lastFilePanelFailure() = message;
  filePanelFailureHandler()(message);
}

// What an open panel shows: its title, folder, file-name text, what it
// would return, and any message box standing over it.
inline std::string describeFilePanel(QFileDialog* dialog) {
  std::string out = "panel \"" + dialog->windowTitle().toStdString() + "\" in folder " +
                    dialog->directory().absolutePath().toStdString();
  if (auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
    out += ", file name \"" + name->text().toStdString() + "\"";
  out += ", selected [" + dialog->selectedFiles().join(QStringLiteral(", ")).toStdString() + "]";
  for (auto* box : QApplication::topLevelWidgets()) {
    auto* message = qobject_cast<QMessageBox*>(box);
    if (message && message->isVisible()) out += ", message box \"" + message->text().toStdString() + "\"";
  }
  return out;
}

// Writes `path` into the panel's file-name field, as a user types it, with
// the panel showing the folder that holds it.
inline void typeIntoFilePanel(QFileDialog* dialog, const QString& path) {
  const QFileInfo info(path);
  dialog->setDirectory(info.absolutePath());
  if (auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
    name->setText(info.absoluteFilePath());
  else
    dialog->selectFile(info.absoluteFilePath());  // a panel of the platform's own: no field to type into
}

struct FilePanelLimits {
  int openWithinMs = 20000;   // from the answer's arming to the panel showing
  int closeWithinMs = 5000;   // from the answer to the panel gone
};

// Answers the next open file or folder panel with `path`, or cancels it when
// `path` is empty. A panel answered before and still closing is not the next
// one.
inline void answerNextFilePanel(const std::string& path, FilePanelLimits limits = {}) {
  static constexpr char kAnswered[] = "apptestAnswered";
  const QString answer = QString::fromStdString(path);
  auto waited = std::make_shared<int>(0);
  auto attempt = std::make_shared<std::function<void()>>();
  *attempt = [answer, limits, waited, attempt] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (!dialog || !dialog->isVisible() || dialog->property(kAnswered).toBool()) {
      *waited += 20;
      if (*waited > limits.openWithinMs) {
        reportFilePanelFailure("no file panel opened within " + std::to_string(limits.openWithinMs / 1000) +
                               " s for the answer \"" + answer.toStdString() + "\"");
        return;
      }
      QTimer::singleShot(20, *attempt);
      return;
    }
    dialog->setProperty(kAnswered, true);
    // The watch is set before the answer: accepting a path the panel refuses
    // opens a message box that waits inside the answer's own call.
    QPointer<QFileDialog> watched(dialog);
    QTimer::singleShot(limits.closeWithinMs, dialog, [watched, answer, limits] {
      if (!watched || !watched->isVisible()) return;
      reportFilePanelFailure("the file panel did not close " + std::to_string(limits.closeWithinMs / 1000) +
                             " s after the answer \"" + answer.toStdString() + "\": " + describeFilePanel(watched));
      for (auto* box : QApplication::topLevelWidgets())
        if (auto* message = qobject_cast<QMessageBox*>(box); message && message->isVisible()) message->reject();
      QTimer::singleShot(0, watched, [watched] {
        if (watched) watched->reject();
      });
    });
    if (answer.isEmpty()) {
      dialog->reject();
      return;
    }
    typeIntoFilePanel(dialog, answer);
    static_cast<QDialog*>(dialog)->accept();  // the panel's own accept, which reads the field
  };
  lastFilePanelFailure().clear();
  QTimer::singleShot(20, *attempt);
}

}  // namespace apptest
