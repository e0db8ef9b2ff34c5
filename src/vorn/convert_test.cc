/*
 * Checks the column conversions with literal values and exact error texts, first one function at a
 * time and then through ScanEventRow. ParseInt64 is tested alone, since text columns share its two
 * error messages. ToInt64 wraps such a cause in a "converting ..." message, and ScanEventRow puts
 * the column index and name in front of that. Because whole messages are compared, a change of
 * wording at one level shows up in the tests of the levels above it.
 */
#include "vorn/convert.h"

#include <gtest/gtest.h>

#include <cmath>

#include "vorn/query.h"

namespace tavrick::vorn {
namespace {

using conn::Value;

TEST(ConvertTest, ParseInt64IsStrict) {
  struct Case {
    const char* text;
    // An empty want means the reading must fail with exactly the text in error; otherwise error is
    // unused. Among the range cases, 18446744073709551616 is 2^64, which would wrap to 0 in a
    // 64-bit accumulator that did not check for overflow.
    std::optional<int64_t> want;
    const char* error;
  } cases[] = {
      {"42", 42, nullptr},
      {"-42", -42, nullptr},
      {"+7", 7, nullptr},
      {"9223372036854775807", INT64_MAX, nullptr},
      {"-9223372036854775808", INT64_MIN, nullptr},
      {"9223372036854775808", std::nullopt, "value out of range"},
      {"-9223372036854775809", std::nullopt, "value out of range"},
      {"18446744073709551616", std::nullopt, "value out of range"},
      {"", std::nullopt, "invalid syntax"},
      {"-", std::nullopt, "invalid syntax"},
      {"  42", std::nullopt, "invalid syntax"},
      {"42abc", std::nullopt, "invalid syntax"},
      {"4 2", std::nullopt, "invalid syntax"},
      {"1.5", std::nullopt, "invalid syntax"},
      {"2023-05-01 10:00:00", std::nullopt, "invalid syntax"},
  };
  for (const auto& c : cases) {
    Result<int64_t> r = ParseInt64(c.text);
    if (c.want) {
      // ASSERT rather than EXPECT, because the next line dereferences the result and must not run
      // on an error.
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(*r, *c.want) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.status().message(), c.error) << c.text;
    }
  }
}

TEST(ConvertTest, FieldsByArrivingType) {
  EXPECT_EQ(*ToText(Value::Int(-5)), "-5");
  // The largest unsigned 64-bit value has no signed counterpart, so it must be printed without
  // passing through int64_t.
  EXPECT_EQ(*ToText(Value::Uint(18446744073709551615ull)), "18446744073709551615");
  // The length 3 is given explicitly, since a string built from the literal alone would end at the
  // NUL. The conversion must keep all three bytes.
  EXPECT_EQ(*ToText(Value::Bytes(std::string("a\0b", 3))), std::string("a\0b", 3));
  EXPECT_EQ(ToText(Value::Null()).status().message(), "converting NULL to string is unsupported");

  // NULL and empty text are different results: the first leaves the optional without a value, the
  // second fills it with "".
  EXPECT_FALSE(ToNullableText(Value::Null())->has_value());
  EXPECT_EQ(**ToNullableText(Value::Bytes("")), "");  // present, empty

  EXPECT_EQ(*ToInt64(Value::Int(1682928000), "int64"), 1682928000);
  EXPECT_EQ(*ToInt64(Value::Bytes("-12"), "int64"), -12);
  EXPECT_EQ(*ToInt64(Value::Uint(7), "int"), 7);
  // The target argument only words the message: "int" here and "int64" below both stand for a
  // 64-bit result.
  EXPECT_EQ(ToInt64(Value::Null(), "int").status().message(), "converting NULL to int is unsupported");
  EXPECT_EQ(ToInt64(Value::Bytes("2023-05-01"), "int64").status().message(),
            "converting text value \"2023-05-01\" to int64: invalid syntax");
  EXPECT_EQ(ToInt64(Value::Uint(18446744073709551615ull), "int64").status().message(),
            "converting unsigned integer value \"18446744073709551615\" to int64: value out of range");
  // Quoted with escapes, so hostile bytes never reach the terminal raw.
  EXPECT_EQ(ToInt64(Value::Bytes("1\n\xff"), "int").status().message(),
            "converting text value \"1\\n\\xff\" to int: invalid syntax");
}

// Builds the value field by field so that a test can set rounded, the mark of a float whose digits
// were already cut to six.
Value Float(double f, bool rounded = false) {
  Value v;
  v.kind = conn::ValueKind::kFloat;
  v.f = f;
  v.rounded = rounded;
  return v;
}

// A whole float converts by value, exactly, up to the ends of the range; a
// fraction or anything beyond keeps the error form of text.
TEST(ConvertTest, FloatsHoldingWholeNumbers) {
  // The range is lopsided: -2^63 converts, while 2^63 is one past the largest value. Doubles near
  // that size lie 2048 apart just beyond it, so the first one below -2^63 is -9223372036854777856.
  // A fraction is "invalid syntax" even when rounded is set, as 1.5 shows; the six-digit error is
  // for whole numbers from a million up.
  struct Case {
    Value v;
    std::optional<int64_t> want;
    const char* error;
  } cases[] = {
      {Float(1700000000), 1700000000, nullptr},  // shortest text "1.7e+09"
      {Float(1700000001), 1700000001, nullptr},
      {Float(-1e15), -1000000000000000, nullptr},
      {Float(9007199254740993.0), 9007199254740992, nullptr},  // 2^53+1 is no double: 2^53
      {Float(0x1p62 * 1.5), 6917529027641081856, nullptr},
      {Float(-0x1p63), INT64_MIN, nullptr},
      {Float(-0.0), 0, nullptr},
      {Float(0x1p63), std::nullopt, "converting float value \"9223372036854775808\" to int64: value out of range"},
      {Float(-0x1p63 * 1.0000000000000002), std::nullopt,
       "converting float value \"-9223372036854777856\" to int64: value out of range"},
      {Float(1e19), std::nullopt, "converting float value \"1e+19\" to int64: value out of range"},
      {Float(HUGE_VAL), std::nullopt, "converting float value \"inf\" to int64: value out of range"},
      {Float(-HUGE_VAL), std::nullopt, "converting float value \"-inf\" to int64: value out of range"},
      {Float(NAN), std::nullopt, "converting float value \"nan\" to int64: invalid syntax"},
      {Float(1685600000.5), std::nullopt, "converting float value \"1685600000.5\" to int64: invalid syntax"},
      {Float(-0.25), std::nullopt, "converting float value \"-0.25\" to int64: invalid syntax"},
      {Float(1e-300), std::nullopt, "converting float value \"1e-300\" to int64: invalid syntax"},
      // The text protocol's six-digit FLOAT: exact below a million only.
      {Float(999999, true), 999999, nullptr},
      {Float(-999999, true), -999999, nullptr},
      {Float(1234570, true), std::nullopt,
       "converting float value \"1234570\" to int64: value rounded by the server to 6 digits"},
      {Float(1.5, true), std::nullopt, "converting float value \"1.5\" to int64: invalid syntax"},
  };
  for (const auto& c : cases) {
    // Tags failures with the input, as the assertions below print only results and messages.
    SCOPED_TRACE(c.v.f);
    Result<int64_t> r = ToInt64(c.v, "int64");
    if (c.want) {
      ASSERT_TRUE(r.ok()) << r.status().message();
      EXPECT_EQ(*r, *c.want);
    } else {
      // The streamed *r is evaluated only if the assertion fails, and that is just when a value
      // exists to print.
      ASSERT_FALSE(r.ok()) << *r;
      EXPECT_EQ(r.status().message(), c.error);
    }
  }
  // As a text field a float keeps its shortest text, which finds the row
  // again when compared with the column.
  EXPECT_EQ(*ToText(Float(1700000000)), "1.7e+09");
  // The shortest form depends on the digits: 1700000001 takes 10 characters plain but 15 as
  // "1.700000001e+09", so it stays plain, while 1700000000 shrinks to "1.7e+09".
  EXPECT_EQ(*ToText(Float(1700000001)), "1700000001");
}

// One row is altered step by step, so each scan differs from the previous one only in the values
// reassigned before it.
TEST(ConvertTest, ScanErrorNamesColumnAndCause) {
  std::vector<conn::ColumnInfo> columns(6);
  const char* names[] = {"access_point_log_id", "log_notification_id", "keyholder_id",
                         "access_point_id",     "key_log_time",        "transaction_id"};
  for (int i = 0; i < 6; ++i) columns[i].name = names[i];
  // Index 3 and index 5 are NULL on purpose: those fields are nullable, so the scan must pass over
  // index 3 and fail at the date text in index 4.
  std::vector<Value> row = {Value::Int(1), Value::Int(1), Value::Bytes("U1"), Value::Null(),
                            Value::Bytes("2023-05-01 10:00:00"), Value::Null()};
  Result<EventLog> e = ScanEventRow(row, columns);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.status().message(),
            "sql: Scan error on column index 4, name \"key_log_time\": converting text value "
            "\"2023-05-01 10:00:00\" to int64: invalid syntax");

  // The time is made valid first, leaving the NULL id as the single possible cause of the next
  // error.
  row[4] = Value::Int(100);
  row[0] = Value::Null();
  EXPECT_EQ(ScanEventRow(row, columns).status().message(),
            "sql: Scan error on column index 0, name \"access_point_log_id\": converting NULL to "
            "string is unsupported");

  // An id is a text field, so a value too large for int64_t is still accepted here, though ToInt64
  // would refuse it.
  row[0] = Value::Uint(18446744073709551615ull);
  e = ScanEventRow(row, columns);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->LogId, "18446744073709551615");
  // Comparing the optional directly also fails if it is empty, so no separate has_value check is
  // needed.
  EXPECT_EQ(e->KeyholderId, "U1");
  EXPECT_FALSE(e->LockId.has_value());
  EXPECT_EQ(e->Time, 100);
}

}  // namespace
}  // namespace tavrick::vorn
