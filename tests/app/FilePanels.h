#pragma once
// Answering the file panels a screen opens, as a user would: the next panel
// gets a path (or is cancelled), in the real QFileDialog.
#include <QApplication>
#include <QFileDialog>
#include <QTimer>

#include <functional>
#include <memory>
#include <string>

namespace apptest {

// Answers the next open file or folder panel with `path`, or cancels it when
// `path` is empty. A panel answered before and still closing is not the next
// one; a panel the answer did not close is answered again.
inline void answerNextFilePanel(const std::string& path) {
  static constexpr char kAnswered[] = "apptestAnswered";
  auto attempt = std::make_shared<std::function<void()>>();
  *attempt = [path, attempt] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (!dialog || !dialog->isVisible() || dialog->property(kAnswered).toBool()) {
      QTimer::singleShot(20, *attempt);
      return;
    }
    dialog->setProperty(kAnswered, true);
    if (path.empty()) {
      QMetaObject::invokeMethod(dialog, "reject", Qt::QueuedConnection);
      return;
    }
    if (dialog->fileMode() == QFileDialog::Directory) dialog->setDirectory(QString::fromStdString(path));
    dialog->selectFile(QString::fromStdString(path));
    QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
    QTimer::singleShot(1000, dialog, [dialog, attempt] {
      if (!dialog->isVisible()) return;
      dialog->setProperty(kAnswered, false);
      (*attempt)();
    });
  };
  QTimer::singleShot(20, *attempt);
}

}  // namespace apptest
