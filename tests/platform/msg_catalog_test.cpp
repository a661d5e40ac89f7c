#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

#include "platform/msg_catalog.h"
#include "stage.h"

namespace {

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
                             "-500 %9 only\n");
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

TEST_F(Catalog, UnknownCodeStillGivesAText) {
  EXPECT_EQ(format(-59999), "conduo error -59999 (no catalog text)");
}

TEST(CatalogFile, MissingFileStillGivesTexts) {
  MsgHandlerInitFunction();
  EXPECT_EQ(AddResourceFile("/nonexistent/conduo_msgs"), -1);
  EXPECT_EQ(format(-59981), "conduo error -59981 (no catalog text)");
  MsgHandlerDestroyFunction();
  EXPECT_EQ(format(-1), "conduo error -1 (no catalog text)");  // also without a catalog at all
}

}  // namespace
