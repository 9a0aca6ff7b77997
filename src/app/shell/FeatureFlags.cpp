/*
 * Decides whether the judged panel is on, from a build constant and one environment variable.
 * judgedPanel() reads the variable into a map and passes it on; judgedPanelEnabled() takes both
 * inputs as arguments, so any combination can be tried without touching the process environment.
 */
#include "app/shell/FeatureFlags.h"

#include <QChar>
#include <QString>

#include <cstdlib>

namespace app::FeatureFlags {

#ifdef CORVANE_JUDGED_PANEL_COMPILED_IN
const bool isCompiledIn = true;
#else
const bool isCompiledIn = false;
#endif

namespace {
bool isBlank(QChar c) { return c == QChar('\t') || c.category() == QChar::Separator_Space; }
}  // namespace

bool isOn(const std::optional<std::string>& value) {
  if (!value) return false;
  QString text = QString::fromStdString(*value);
  // The two ends close in on the word: for " On\t" they stop at 1 and 3, so mid(1, 2) gives "On",
  // lowered to "on". A text of blanks alone leaves an empty word, which is off.
  qsizetype start = 0, end = text.size();
  while (start < end && isBlank(text[start])) ++start;
  while (end > start && isBlank(text[end - 1])) --end;
  const QString word = text.mid(start, end - start).toLower();
  return word == u"1" || word == u"true" || word == u"yes" || word == u"on";
}

bool judgedPanelEnabled(bool compiledIn, const std::map<std::string, std::string>& environment) {
  if (!compiledIn) return false;
  auto it = environment.find("CORVANE_JUDGED_PANEL");
  return isOn(it == environment.end() ? std::nullopt : std::optional<std::string>(it->second));
}

bool judgedPanel() {
  std::map<std::string, std::string> environment;
  // getenv gives null for an unset variable, and a std::string must not be made from null; the map
  // then stays empty, which reads as off.
  if (const char* v = std::getenv("CORVANE_JUDGED_PANEL")) environment["CORVANE_JUDGED_PANEL"] = v;
  return judgedPanelEnabled(isCompiledIn, environment);
}

}  // namespace app::FeatureFlags
