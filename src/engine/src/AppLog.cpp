#include "engine/AppLog.h"

#include <QCoreApplication>

#include <charconv>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "Utf8.h"
#include "base/Files.h"
#include "base/SerialQueue.h"
#include "engine/Workspace.h"

namespace engine::AppLog {

namespace {
base::SerialQueue& queue() {
  static base::SerialQueue q("app.corvane.applog");
  return q;
}

std::string zeroPadded(long long v, size_t width) {
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  std::string s(buf, end);
  return std::string(width > s.size() ? width - s.size() : 0, '0') + s;
}
}  // namespace

std::string line(std::string_view tag, std::string_view message, std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  std::time_t seconds = system_clock::to_time_t(at);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  auto ms = duration_cast<milliseconds>(at.time_since_epoch()).count() % 1000;
  if (ms < 0) ms += 1000;
  std::string out = zeroPadded(local.tm_hour, 2) + ":" + zeroPadded(local.tm_min, 2) + ":" +
                    zeroPadded(local.tm_sec, 2) + "." + zeroPadded(ms, 3);
  // Messages carry texts from outside (a plan's task kind, a user's note, a
  // child's output): written on one line, none of them can pass for lines of
  // their own.
  out += "  ";
  out += utf8::fitted(base::utf8::oneLine(tag), 9);
  out += "  ";
  out += base::utf8::oneLine(message);
  out += '\n';
  return out;
}

void write(std::string_view tag, std::string_view message) {
  std::string text = line(tag, message, std::chrono::system_clock::now());
  std::filesystem::path root = Workspace::root();
  queue().async([text = std::move(text), root = std::move(root)] {
    std::error_code ignored;
    std::filesystem::create_directories(root, ignored);
    // Append-and-create only: a log that exists but cannot be opened is kept
    // as it is, never replaced by this one line.
    base::appendToFile(root / "app.log", text);
  });
}

void session() {
  std::string version = QCoreApplication::applicationVersion().toStdString();
  if (version.empty()) version = "dev";
  write("app", "\u2500\u2500\u2500\u2500\u2500 launched (" + version + ") \u2500\u2500\u2500\u2500\u2500");
}

void flush() {
  queue().sync([] {});
}

}  // namespace engine::AppLog
