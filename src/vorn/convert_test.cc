#include "vorn/convert.h"

#include <gtest/gtest.h>

#include "vorn/query.h"

namespace tavrick::vorn {
namespace {

using conn::Value;

TEST(ConvertTest, ParseInt64IsStrict) {
  struct Case {
    const char* text;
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
  EXPECT_EQ(*ToText(Value::Uint(18446744073709551615ull)), "18446744073709551615");
  EXPECT_EQ(*ToText(Value::Bytes(std::string("a\0b", 3))), std::string("a\0b", 3));
  EXPECT_EQ(ToText(Value::Null()).status().message(), "converting NULL to string is unsupported");

  EXPECT_FALSE(ToNullableText(Value::Null())->has_value());
  EXPECT_EQ(**ToNullableText(Value::Bytes("")), "");  // present, empty

  EXPECT_EQ(*ToInt64(Value::Int(1682928000), "int64"), 1682928000);
  EXPECT_EQ(*ToInt64(Value::Bytes("-12"), "int64"), -12);
  EXPECT_EQ(*ToInt64(Value::Uint(7), "int"), 7);
  EXPECT_EQ(ToInt64(Value::Null(), "int").status().message(), "converting NULL to int is unsupported");
  EXPECT_EQ(ToInt64(Value::Bytes("2023-05-01"), "int64").status().message(),
            "converting text value \"2023-05-01\" to int64: invalid syntax");
  EXPECT_EQ(ToInt64(Value::Uint(18446744073709551615ull), "int64").status().message(),
            "converting unsigned integer value \"18446744073709551615\" to int64: value out of range");
  // Quoted with escapes, so hostile bytes never reach the terminal raw.
  EXPECT_EQ(ToInt64(Value::Bytes("1\n\xff"), "int").status().message(),
            "converting text value \"1\\n\\xff\" to int: invalid syntax");
}

TEST(ConvertTest, ScanErrorNamesColumnAndCause) {
  std::vector<conn::ColumnInfo> columns(6);
  const char* names[] = {"access_point_log_id", "log_notification_id", "keyholder_id",
                         "access_point_id",     "key_log_time",        "transaction_id"};
  for (int i = 0; i < 6; ++i) columns[i].name = names[i];
  std::vector<Value> row = {Value::Int(1), Value::Int(1), Value::Bytes("U1"), Value::Null(),
                            Value::Bytes("2023-05-01 10:00:00"), Value::Null()};
  Result<EventLog> e = ScanEventRow(row, columns);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.status().message(),
            "sql: Scan error on column index 4, name \"key_log_time\": converting text value "
            "\"2023-05-01 10:00:00\" to int64: invalid syntax");

  row[4] = Value::Int(100);
  row[0] = Value::Null();
  EXPECT_EQ(ScanEventRow(row, columns).status().message(),
            "sql: Scan error on column index 0, name \"access_point_log_id\": converting NULL to "
            "string is unsupported");

  row[0] = Value::Uint(18446744073709551615ull);
  e = ScanEventRow(row, columns);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->LogId, "18446744073709551615");
  EXPECT_EQ(e->KeyholderId, "U1");
  EXPECT_FALSE(e->LockId.has_value());
  EXPECT_EQ(e->Time, 100);
}

}  // namespace
}  // namespace tavrick::vorn
