#pragma once
// The application's plain-text log, app.log in the workspace: one line per
// event, "HH:mm:ss.SSS", two spaces, the tag fitted to 9 characters, two
// spaces, the message. Writing never blocks on the file and never fails.
#include <chrono>
#include <string>
#include <string_view>

namespace engine::AppLog {

// Takes the time now, on the calling thread (any thread), and appends the line
// on the log's own serial queue, so lines land in call order and never
// interleave. Failures are swallowed: the line is then lost.
void write(std::string_view tag, std::string_view message);

// The launch banner, "───── launched (<version>) ─────" with the tag "app";
// the version is the application's, or "dev" when it has none.
void session();

// The line as written, line feed included; the time in the local time zone.
// Line breaks, control characters and bytes that are not UTF-8 in the tag or
// the message are written escaped (base::utf8::oneLine), so that every line
// of the file is one event.
std::string line(std::string_view tag, std::string_view message, std::chrono::system_clock::time_point at);

// Waits until every line handed over so far has been written (tests, quit).
void flush();

}  // namespace engine::AppLog
