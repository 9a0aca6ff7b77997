#include "app/shell/PickFile.h"

#include <QApplication>
#include <QFileDialog>

namespace app {

QStringList pickFileFilters(const std::vector<std::string>& extensions) {
  QStringList patterns;
  for (const auto& ext : extensions) {
    const QString e = QString::fromStdString(ext).trimmed();
    // A name the file system cannot match stands for no type: skipped.
    if (e.isEmpty() || e.contains(QLatin1Char('/')) || e.contains(QLatin1Char('*'))) continue;
    patterns << QStringLiteral("*.") + e;
  }
  if (patterns.isEmpty()) return {};
  // Any other file can still be chosen, as a typed path can: the check then
  // says what it is (compressed, another tool's rows) instead of hiding it.
  return {QStringLiteral("Allowed files (") + patterns.join(QLatin1Char(' ')) + QStringLiteral(")"),
          QStringLiteral("All files (*)")};
}

std::optional<std::string> pickFile(const std::vector<std::string>& extensions, QWidget* parent) {
  QFileDialog dialog(parent ? parent : QApplication::activeWindow());
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  const QStringList filters = pickFileFilters(extensions);
  if (!filters.isEmpty()) dialog.setNameFilters(filters);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList files = dialog.selectedFiles();
  if (files.isEmpty()) return std::nullopt;
  return files.first().toStdString();
}

}  // namespace app
