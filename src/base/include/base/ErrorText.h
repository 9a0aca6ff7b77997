#pragma once
// Failures as the user reads them: one line of our own, never a library's
// prefix ("filesystem error:", "[json.exception…]", "std::…", a tensor
// library's backtrace) and never a path too long to read.
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// The longest path and the longest single name this system opens.
inline constexpr size_t kMaxPathCharacters = 4095;
inline constexpr size_t kMaxNameCharacters = 255;

// A path for a message: as it stands, or, when longer than a reader takes in,
// its start and end around "…" and its length.
std::string pathForMessage(const std::filesystem::path& path);

// Why this system cannot open `path` for its length, when it cannot:
// "is 100000 characters long; this system takes paths of at most 4095 characters".
std::optional<std::string> pathLengthProblem(const std::filesystem::path& path);

// The longest text a message quotes whole: a value read from a file can be
// megabytes long, and a message repeats it for every row it concerns.
inline constexpr size_t kQuotedCharacters = 80;

// Characters that do not show, or show as a plain space: a name holding one
// reads like the name it is not ("string" and "string" + U+200B).
bool isHiddenCharacter(char32_t c);

// Hidden characters that mislead wherever they stand: line breaks, terminal
// controls, and the marks that reorder the text around them (U+202E, which
// would print what follows backwards). textForMessage escapes each of them,
// and so does base::utf8::oneLine, which every terminal and log line goes
// through.
bool isMisleadingCharacter(char32_t c);

// A value from a file as a message quotes it: ill-formed UTF-8 bytes
// written as \xNN, past `limit` characters only its start followed by "…",
// and the hidden characters that could mislead as escapes of TOML and JSON
// (\t, \n, \u200B): line breaks, controls and the marks that reorder text
// anywhere, the others alone or at either end. Ordinary text of any script
// stands as written: the joiners of emoji ("👨\u200D👩"), the ideographic
// space between Japanese words, the no-break space before "€". Every message
// that quotes a value from a file goes through this, and every list of
// values beside it too.
std::string textForMessage(std::string_view text, size_t limit = kQuotedCharacters);
// A name or a type as a message quotes it: the same, with every hidden
// character escaped ("string" + U+200B reads as another name).
std::string nameForMessage(std::string_view text, size_t limit = kQuotedCharacters);

// The text of any failure, rewritten where a library's own form shows through.
std::string errorText(const std::exception& error);

}  // namespace base
