/*
 * Writes small catalog files into a temporary folder, registers them and compares the texts
 * formatted from them. Inserts travel by two routes: format passes C varargs, and format_array
 * passes an array with its count. Both copy the result into a std::string and free the original,
 * so the tests compare plain values. The fixture registers one file before each of its tests and
 * removes it before the handler is destroyed, while the CatalogFile tests run init and destroy
 * themselves to try another file or none.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <initializer_list>
#include <string>

#include "platform/msg_catalog.h"
#include "stage.h"

namespace {

// The argument list carries no count, so a test passes a string for each number up to the highest
// one its text names: -500 uses only %9 and still gets nine strings.
std::string format(int code, ...) {
  va_list args;
  va_start(args, code);
  char *text = nullptr;
  FormatGenericMessage(0, -1, 0x10100020, code, args, &text);
  va_end(args);
  std::string result = text ? text : "<NULL>";
  FreeGenericMessage(text);
  return result;
}

class Catalog : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::write_file(dir.file("msgs"),
                             "# comment\n"
                             "\n"
                             "-100 plain text\n"
                             "-200 server %1 on port %2\n"
                             "-300 second %2 before first %1\n"
                             "-400 100%% sure\n"
                             "-500 %9 only\n"
                             "-600 cannot connect: %1\n"
                             "-700 ratio 50%%: %1\n");
    MsgHandlerInitFunction();
    ASSERT_EQ(AddResourceFile(dir.file("msgs").c_str()), 0);
  }
  void TearDown() override {
    RemoveResourceFile(dir.file("msgs").c_str());
    MsgHandlerDestroyFunction();
  }
  test_support::TempDir dir;
};

TEST_F(Catalog, TextsAndPositionalInserts) {
  EXPECT_EQ(format(-100), "plain text");
  EXPECT_EQ(format(-200, "alpha", "5000"), "server alpha on port 5000");
  EXPECT_EQ(format(-300, "one", "two"), "second two before first one");
  EXPECT_EQ(format(-400), "100% sure");
  EXPECT_EQ(format(-500, "1", "2", "3", "4", "5", "6", "7", "8", "nine"), "nine only");
  EXPECT_EQ(msg_catalog_insert_count(-200), 2);
  EXPECT_EQ(msg_catalog_insert_count(-100), 0);
}

TEST_F(Catalog, InsertsAreDataNotDirectives) {
  EXPECT_EQ(format(-200, "%1%s%n", "%2"), "server %1%s%n on port %2");
  EXPECT_EQ(format(-200, nullptr, "x"), "server  on port x");
}

// The count comes from the list itself, so a test can pass fewer inserts than the text names,
// which the varargs route has no way to express.
std::string format_array(int code, std::initializer_list<const char *> inserts) {
  char *text = nullptr;
  FormatGenericMessageArray(code, inserts.begin(), static_cast<int>(inserts.size()), &text);
  std::string result = text ? text : "<NULL>";
  FreeGenericMessage(text);
  return result;
}

TEST_F(Catalog, ArrayInsertsNeverReadPastTheGivenCount) {
  // Fewer inserts than the text names: the missing ones are empty.
  EXPECT_EQ(format_array(-200, {"alpha"}), "server alpha on port");
  // The empty %1 stands inside the text, so the spaces on both sides of it stay; the empty %2 ends
  // the text and takes the space before it along.
  EXPECT_EQ(format_array(-200, {}), "server  on port");
  EXPECT_EQ(format_array(-500, {"1", "2"}), " only");
  // More inserts than the text names are ignored.
  EXPECT_EQ(format_array(-100, {"extra"}), "plain text");
  EXPECT_EQ(format_array(-600, {"[server name: h]"}), "cannot connect: [server name: h]");
}

TEST_F(Catalog, AnEmptyFinalInsertTakesItsSeparatorAlong) {
  // With %1 empty the text would be "cannot connect: "; the trailing space and colon go. A
  // missing, an empty and a null insert all give this result.
  EXPECT_EQ(format_array(-600, {}), "cannot connect");
  EXPECT_EQ(format_array(-600, {""}), "cannot connect");
  EXPECT_EQ(format_array(-600, {nullptr}), "cannot connect");
  // Only the separator goes: the fixed text before it stays, percent and all.
  EXPECT_EQ(format_array(-700, {}), "ratio 50%");
  EXPECT_EQ(format_array(-700, {"%s%n"}), "ratio 50%: %s%n");
}

TEST_F(Catalog, UnknownCodeStillGivesAText) {
  EXPECT_EQ(format(-59999), "conduo error -59999 (no catalog text)");
}

// A number outside the range of codes names no entry; it used to be cut
// down to an int and take the text of another code (the fuzzer's find).
TEST(CatalogFile, ANumberOutsideTheCodesNamesNoEntry) {
  // 4294907297 minus 2^32 is -59999, so cutting the number down to 32 bits would replace the real
  // text of that code.
  test_support::TempDir dir;
  test_support::write_file(dir.file("msgs"),
                           "-59999 the real text\n"
                           "4294907297 wraps onto -59999\n"
                           "99999999999999999999 far too long\n"
                           "-2147483649 just below\n"
                           "-2147483648 the lowest code\n");
  MsgHandlerInitFunction();
  ASSERT_EQ(AddResourceFile(dir.file("msgs").c_str()), 0);
  EXPECT_EQ(format(-59999), "the real text");
  EXPECT_EQ(format(-1), "conduo error -1 (no catalog text)");
  EXPECT_EQ(format(2147483647), "conduo error 2147483647 (no catalog text)");
  EXPECT_EQ(format(-2147483647 - 1), "the lowest code");
  MsgHandlerDestroyFunction();
}

TEST(CatalogFile, MissingFileStillGivesTexts) {
  MsgHandlerInitFunction();
  EXPECT_EQ(AddResourceFile("/nonexistent/conduo_msgs"), -1);
  EXPECT_EQ(format(-59981), "conduo error -59981 (no catalog text)");
  MsgHandlerDestroyFunction();
  EXPECT_EQ(format(-1), "conduo error -1 (no catalog text)");  // also without a catalog at all
}

}  // namespace
