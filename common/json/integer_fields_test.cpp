// Integer fields take every integer literal their type can hold, negative
// ones included, and refuse the rest with the decoder's text.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "common/exception/exception.h"
#include "common/json/deserializer.h"

namespace ferncastle::json {
namespace {

// Both fields start at 7, so a refused or absent value can be seen to leave its field untouched.
struct Limits {
  int64_t Wide = 7;
  int32_t Narrow = 7;
};
constexpr auto JsonFields(const Limits*) {
  return std::make_tuple(F("Wide", &Limits::Wide), F("Narrow", &Limits::Narrow));
}

TEST(IntegerFieldsTest, EveryValueInRangeIsTakenTheRestRefused) {
  struct Case {
    const char* name;
    std::string text;
    // An empty text marks a case that must succeed.
    std::string inner;  // the decoder's error text; empty: no error
    int64_t wide;
    int32_t narrow;
  };
  const Case kCases[] = {
      {"minus one", R"({"Wide": -1, "Narrow": -1})", "", -1, -1},
      {"zero", R"({"Wide": 0, "Narrow": 0})", "", 0, 0},
      {"smallest", R"({"Wide": -9223372036854775808, "Narrow": -2147483648})", "", INT64_MIN,
       INT32_MIN},
      {"largest", R"({"Wide": 9223372036854775807, "Narrow": 2147483647})", "", INT64_MAX,
       INT32_MAX},
      {"one past the largest 64-bit value", R"({"Wide": 9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field Wide of type integer", 7, 7},
      {"one below the smallest 32-bit value", R"({"Narrow": -2147483649})",
       "json: cannot unmarshal number -2147483649 into field Narrow of type integer", 7, 7},
      {"one past the largest 32-bit value", R"({"Narrow": 2147483648})",
       "json: cannot unmarshal number 2147483648 into field Narrow of type integer", 7, 7},
      {"a fraction", R"({"Wide": -1.5})",
       "json: cannot unmarshal number -1.5 into field Wide of type integer", 7, 7},
  };
  deserializerJSONImpl reader;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Limits value;
    // ReadString returns the error rather than throwing, so every case can go on to check the
    // fields.
    const errors::Error err = reader.ReadString(Into(value), c.text);
    if (c.inner.empty()) {
      EXPECT_EQ(err, nullptr) << errors::Detailed(err);
    } else {
      // A refusal is wrapped: the outer error has the code JSONFailedToDeserialize, and its inner
      // error holds the decoder's own text.
      EXPECT_EQ(exception::Code(err), "JSONFailedToDeserialize");
      EXPECT_EQ(errors::Text(exception::As(err)->GetInnerError()), c.inner);
    }
    // In each refused case both fields are expected to keep 7, including one that the text never
    // mentions.
    EXPECT_EQ(value.Wide, c.wide);
    EXPECT_EQ(value.Narrow, c.narrow);
  }
}

}  // namespace
}  // namespace ferncastle::json
