#pragma once
// Values as the TOML writers of job.toml and the contract files spell them.
#include <string>
#include <string_view>

namespace engine::toml_text {

// A TOML basic string: backslash and double quote escaped, and every control
// character escaped too (\b \t \n \f \r, \uXXXX for the rest) so the file
// always parses back to the same value. Text without control characters is
// written byte for byte. Throws std::invalid_argument for text that is not
// UTF-8, which no TOML file may hold.
std::string quote(std::string_view text);

// Decimal, independent of the process locale.
std::string integer(long long value);

// The float as C's "%g" prints it in the "C" locale (six significant digits,
// trailing zeros dropped), with ".0" appended when it would otherwise read as
// an integer. Non-finite values use TOML's own words (inf, -inf, nan).
std::string decimal(float value);

}  // namespace engine::toml_text
