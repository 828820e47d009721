/*
 * Tests the coded exceptions: the short text and accessors, each printf-like verb, the cap on
 * captured frames, how an annotated chain prints, and Describe over several kinds of thrown value.
 * MakeReadingError is kept as a real frame, so its name is what the default form shows first.
 */
#include "common/exception/exception.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <system_error>

namespace ferncastle::exception {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// noinline keeps this function as its own frame, so it becomes frame 0 of the outer exception's
// stack, which FormsOfTheVerbs looks for.
[[gnu::noinline]] errors::Error MakeReadingError() {
  return New("ErrConfigReading", New("JSONFileNotFound"));
}

TEST(ExceptionTest, ShortTextIsTheCodeAloneEvenWithAnInnerError) {
  const errors::Error err = MakeReadingError();
  EXPECT_EQ(err->Text(), "ErrConfigReading");
  // When the error is formatted with {}, the result is also the code alone, with no stack and no
  // inner code.
  EXPECT_EQ(fmt::format("{}", err), "ErrConfigReading");
  const auto ex = As(err);
  ASSERT_NE(ex, nullptr);
  EXPECT_EQ(ex->Error(), "ErrConfigReading");
  EXPECT_EQ(ex->GetErrorCode(), "ErrConfigReading");
  EXPECT_EQ(Code(ex->GetInnerError()), "JSONFileNotFound");
  EXPECT_TRUE(ex->GetData().empty());
  // An error that was not made by New has no code.
  EXPECT_EQ(Code(errors::New("plain")), "");
}

TEST(ExceptionTest, FormsOfTheVerbs) {
  const errors::Error err = MakeReadingError();
  const auto ex = As(err);
  EXPECT_EQ(ex->Format('s', false), "ErrConfigReading\n");
  EXPECT_EQ(ex->Format('d', false), "");

  // Default form: the code, the first frame (the function that called New), the inner default form.
  const std::string def = ex->Format('v', false);
  EXPECT_THAT(def, StartsWith("ErrConfigReading\n\t\t"));
  EXPECT_THAT(def, HasSubstr("MakeReadingError"));
  EXPECT_THAT(def, HasSubstr("\tcommon/exception/exception_test.cpp:"));
  EXPECT_THAT(def, HasSubstr("\nJSONFileNotFound\n"));
  EXPECT_EQ(def, err->Default());

  // Detailed form: every frame, so the test body that called MakeReadingError too.
  const std::string det = ex->Format('v', true);
  // The detailed and default forms share the code and the first frame. Cutting def at the inner
  // code keeps only that shared head, so the extra frames of the detailed form come after it.
  EXPECT_THAT(det, StartsWith(def.substr(0, def.find("JSONFileNotFound"))));
  EXPECT_THAT(det, HasSubstr("FormsOfTheVerbs"));
  EXPECT_EQ(det, err->Detailed());
}

TEST(ExceptionTest, StackHoldsAtMostThirtyTwoFrames) {
  // Sixty nested calls through std::function make far more frames than kMaxFrames, so the count
  // comes from the cap and not from how deep the recursion goes.
  std::function<errors::Error(int)> deep = [&](int n) -> errors::Error {
    return n == 0 ? New("Deep") : deep(n - 1);
  };
  const std::string det = As(deep(60))->Format('v', true);
  size_t frames = 0;
  // Every frame starts with exactly one "\t\t", while the file line starts with a single tab after
  // a line feed. The inner error is null, so counting the double tabs counts the frames.
  for (size_t pos = det.find("\t\t"); pos != std::string::npos; pos = det.find("\t\t", pos + 2)) {
    ++frames;
  }
  EXPECT_EQ(frames, Stack::kMaxFrames);
}

TEST(ExceptionTest, AnnotatedChainShowsTheCodeOfAnInnerException) {
  // Annotate sits on the next line, and the detailed chain is expected to name that line, so the
  // line is taken from __LINE__ plus one.
  const int line = __LINE__ + 1;
  const errors::Error err = errors::Annotate(MakeReadingError(), "ConfigInitializationFailed");
  EXPECT_EQ(err->Text(), "ConfigInitializationFailed: ErrConfigReading");
  EXPECT_EQ(errors::Detailed(err),
            fmt::format("ErrConfigReading\ncommon/exception/exception_test.cpp:{}: "
                        "ConfigInitializationFailed",
                        line));
}

TEST(ExceptionTest, DescribesWhatWasThrown) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string want;
  };
  // Two cases are std::exception subclasses and give their what(). An int and a string literal are
  // not, so they give "unknown fault". The expected system_error text is built the same way the
  // thrown one is, so the test does not depend on the platform's wording.
  const Case cases[] = {
      {"standard exception", [] { throw std::runtime_error("boom"); }, "boom"},
      {"system error", [] { throw std::system_error(EAGAIN, std::generic_category(), "thread"); },
       std::system_error(EAGAIN, std::generic_category(), "thread").what()},
      {"not an exception class", [] { throw 42; }, "unknown fault"},
      {"text thrown", [] { throw "boom"; }, "unknown fault"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.raise();
      ADD_FAILURE() << "nothing thrown";
    } catch (...) {
      // The exception being handled, and the same one held for later.
      EXPECT_EQ(Describe(), c.want);
      const std::exception_ptr held = std::current_exception();
      EXPECT_EQ(Describe(held), c.want);
    }
  }
  // A null pointer is reported without anything being rethrown.
  EXPECT_EQ(Describe(nullptr), "unknown fault");
}

}  // namespace
}  // namespace ferncastle::exception
