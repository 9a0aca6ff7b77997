/*
 * Checks how whole numbers and text are read out of parsed JSON, and which refusal each unfit
 * value gets. A test builds its message callbacks with wording(), hands them to the readers and
 * turns the Failure that the raise callback throws back into a string. One string comparison thus
 * covers both the value read and the check that refused it.
 */
#include "base/JsonFields.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace {

namespace bj = base::json;
using nlohmann::json;

// A type of its own, so the catch clauses below take only refusals raised through the wording; any
// other exception escapes and fails the test.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Words every failure by its kind, so a test sees which check refused.
bj::Wording wording(bool specific, bool nullIsMissing = true) {
  bj::Wording w{
      .nullIsMissing = nullIsMissing,
      .member = [](const std::string& path, std::string_view key) { return path + "/" + std::string(key); },
      .entry = [](const std::string& list, std::size_t index) { return list + "#" + std::to_string(index); },
      .missing = [](const std::string& name) { return "missing " + name; },
      .wrongKind = [](const std::string& name, std::string_view expected, const json& found) {
        return name + " wants " + std::string(expected) + ", has " + bj::kindName(found);
      },
      .raise = [](const std::string& message) { throw Failure(message); },
  };
  // Left unset, these three make a refusal fall back to wrongKind: 2.5 then reads "n wants whole,
  // has a number" instead of "n fraction".
  if (specific) {
    w.fraction = [](const std::string& name) { return name + " fraction"; };
    w.negative = [](const std::string& name) { return name + " negative"; };
    w.outOfRange = [](const std::string& name) { return name + " out of range"; };
  }
  return w;
}

template <class T>
std::string readWhole(const json& value, bool specific) {
  try {
    return std::to_string(bj::whole<T>(wording(specific), value, "n", "whole"));
  } catch (const Failure& e) {
    return e.what();
  }
}

TEST(JsonFields, WholeNumbersFitTheirTypeOrSayWhyNot) {
  struct Case {
    json value;
    std::string asInt, asInt64, asUInt64;
  };
  // The large values sit just past a type's edge: 2147483648 is one above a 32-bit int's maximum,
  // and 9223372036854775808.0 is 2^63, one above int64's but within uint64's. For an unsigned
  // target the sign is reported before the range, so -2147483649 is "negative" there.
  const Case cases[] = {
      {json(8), "8", "8", "8"},
      {json(8.0), "8", "8", "8"},
      {json(-3), "-3", "-3", "n negative"},
      {json(-3.0), "-3", "-3", "n negative"},
      {json(2.5), "n fraction", "n fraction", "n fraction"},
      {json(2147483648LL), "n out of range", "2147483648", "2147483648"},
      {json(-2147483649LL), "n out of range", "-2147483649", "n negative"},
      {json(UINT64_MAX), "n out of range", "n out of range", "18446744073709551615"},
      {json(9223372036854775808.0), "n out of range", "n out of range", "9223372036854775808"},
      {json(1e300), "n out of range", "n out of range", "n out of range"},
      {json("8"), "n wants whole, has a string", "n wants whole, has a string", "n wants whole, has a string"},
      {json(nullptr), "n wants whole, has null", "n wants whole, has null", "n wants whole, has null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(readWhole<int>(c.value, true), c.asInt);
    EXPECT_EQ(readWhole<std::int64_t>(c.value, true), c.asInt64);
    EXPECT_EQ(readWhole<std::uint64_t>(c.value, true), c.asUInt64);
  }
  // Without the specific wordings every refusal is the wrong kind.
  EXPECT_EQ(readWhole<int>(json(2.5), false), "n wants whole, has a number");
  EXPECT_EQ(readWhole<std::int64_t>(json(UINT64_MAX), false), "n wants whole, has an integer");
  EXPECT_EQ(readWhole<std::uint64_t>(json(-1), false), "n wants whole, has an integer");
}

TEST(JsonFields, NullIsMissingOnlyWhereTheWordingSaysSo) {
  const json record = {{"a", nullptr}, {"b", "x"}};
  // A null pointer stands for both a member holding null ("a") and an absent one ("c").
  EXPECT_EQ(bj::present(record, "a"), nullptr);
  ASSERT_NE(bj::present(record, "b"), nullptr);
  EXPECT_EQ(bj::present(record, "c"), nullptr);

  // required runs first and raises for a missing member; text then checks the kind. With
  // nullIsMissing false, the null of "a" passes required and is refused by text.
  auto message = [&](const bj::Wording& w, const char* key) {
    try {
      bj::text(w, bj::required(w, record, key, w.member("top", key)), w.member("top", key), "text");
      return std::string("read");
    } catch (const Failure& e) {
      return std::string(e.what());
    }
  };
  EXPECT_EQ(message(wording(false, true), "a"), "missing top/a");
  EXPECT_EQ(message(wording(false, false), "a"), "top/a wants text, has null");
  EXPECT_EQ(message(wording(false, false), "c"), "missing top/c");
  EXPECT_EQ(message(wording(false, true), "b"), "read");
}

}  // namespace
