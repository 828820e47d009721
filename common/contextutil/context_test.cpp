/*
 * Checks that GetContextData finds a record only when it is stored by value under kCorrelationID,
 * even below later values, and that adding a record leaves the parent context unchanged.
 */
#include "common/contextutil/context.h"

#include <gtest/gtest.h>

namespace ferncastle::contextutil {
namespace {

contextData sample(std::string transaction) {
  contextData d;
  d.RequestID = "req-1";
  d.TransactionID = std::move(transaction);
  return d;
}

TEST(ContextTest, RecognisesOnlyTheRecordByValueUnderThePackageKey) {
  const contextData record = sample("tx-9");
  struct Case {
    const char* name;
    Context context;
    bool found;
  };
  // An int 0 misses because the key's type must match too; correlationIDType{1} misses by value; a
  // pointer or a string under the right key is not a record.
  const Case cases[] = {
      {"empty context", Context(), false},
      {"record under the key", WithContextData(Context(), record), true},
      {"record under an int 0", Context().WithValue(0, record), false},
      {"record under another value of the key type",
       Context().WithValue(correlationIDType{1}, record), false},
      {"pointer under the key", Context().WithValue(kCorrelationID, &record), false},
      {"text under the key", Context().WithValue(kCorrelationID, std::string("x")), false},
      {"record below other values",
       WithContextData(Context(), record).WithValue(std::string("k"), 5), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = GetContextData(c.context);
    ASSERT_EQ(got.has_value(), c.found);
    if (c.found) {
      EXPECT_EQ(got->TransactionID, "tx-9");
      EXPECT_EQ(got->RequestID, "req-1");
    }
  }
}

TEST(ContextTest, LatestValueWinsAndParentsStayUnchanged) {
  const Context first = WithContextData(Context(), sample("one"));
  // second shadows first without changing it.
  const Context second = WithContextData(first, sample("two"));
  EXPECT_EQ(GetContextData(first)->TransactionID, "one");
  EXPECT_EQ(GetContextData(second)->TransactionID, "two");
  // A key type that was never stored finds nothing rather than failing.
  const std::any* v = second.Value(std::string("absent"));
  EXPECT_EQ(v, nullptr);
}

}  // namespace
}  // namespace ferncastle::contextutil
