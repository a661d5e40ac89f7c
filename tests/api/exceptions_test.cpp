// The exported exception classes, used by a program linked against the
// shared library: derivation, throwing across it, the exported operators.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <conduo/conduo.h>

namespace {

// Two of the three subclasses answer a text through GetText, and two give access to inherited
// fields through small accessors. The first test throws a system failure and a plain text
// exception, catches both by base reference and asks dynamic_cast which kind arrived. The second
// assigns objects to one another and checks which state moved with the assignment.
class TextException : public CPfBaseException {
 public:
  // At most 63 bytes are copied into the zeroed array, so a longer text is cut but still ends in a
  // NUL.
  explicit TextException(const char *text) { std::strncpy(text_, text, sizeof text_ - 1); }
  char *GetText() override { return text_; }

 private:
  char text_[64] = {};
};

class SystemFailure : public CPfSystemException {
 public:
  SystemFailure(int c, int e) {
    code = c;
    systemError = e;
  }
  char *GetText() override { return const_cast<char *>("system failure"); }
  int Code() const { return code; }
  int SystemError() const { return systemError; }
};

class OsFailure : public CPfOsToCppExp {
 public:
  explicit OsFailure(unsigned c) { exceptionCode = c; }
  unsigned Code() const { return exceptionCode; }
};

TEST(ExportedExceptions, DerivedExceptionsAreCaughtThroughTheBase) {
  try {
    throw SystemFailure(-59983, 10061);
  } catch (CPfBaseException &caught) {
    EXPECT_STREQ(*caught, "system failure");  // operator* is GetText
    auto *system = dynamic_cast<CPfSystemException *>(&caught);
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(static_cast<SystemFailure *>(system)->Code(), -59983);
  }
  try {
    throw TextException("plain");
  } catch (CPfBaseException &caught) {
    EXPECT_STREQ(caught.GetText(), "plain");
    EXPECT_EQ(dynamic_cast<CPfSystemException *>(&caught), nullptr);
  }
}

TEST(ExportedExceptions, AssignmentCopiesTheFieldsOnlyWhereThereAreFields) {
  SystemFailure a(-1, 2), b(-3, 4);
  // The reference selects the base class's operator=, so the fields have to arrive through it and
  // not through SystemFailure's implicit copy.
  CPfSystemException &target = a;
  target = b;
  EXPECT_EQ(a.Code(), -3);
  EXPECT_EQ(a.SystemError(), 4);

  TextException x("one"), y("two");
  static_cast<CPfBaseException &>(x) = y;  // the base has nothing to copy
  // text_ belongs to the derived class, out of reach of the base assignment, so x keeps its own
  // text.
  EXPECT_STREQ(*x, "one");

  OsFailure p(7), q(0xC0000005u);
  p = q;
  EXPECT_EQ(p.Code(), 0xC0000005u);
}

}  // namespace
