// The error road: refinement by the last system error, the catalog text of
// the shipped dat/conduo_msgs, the system-text suffix, the owner's callback
// and the level-1 log line.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include <conduo/conduo.h>

#include "platform/last_error.h"
#include "platform/memory.h"
#include "platform/msg_catalog.h"
#include "platform/os.h"
#include "runtime/conduo_context.h"
#include "runtime/conduo_msg_manager.h"
#include "runtime/debug_log.h"
#include "stage.h"

namespace {

struct Reported {
  int code;
  std::string text;
};

void record_report(void *data, int code, const char *text) {
  static_cast<std::vector<Reported> *>(data)->push_back({code, text ? text : "<NULL>"});
}

// A channel end of any type, with the test's callback or none.
class End : public CConduoMsgManager {
 public:
  End(int type, std::vector<Reported> *reports)
      : CConduoMsgManager(EndKind::Client, type, reports, reports ? record_report : nullptr) {}
};

std::string catalog_text(int code, const char *insert = nullptr) {
  char *text = nullptr;
  const char *inserts[] = {insert};
  FormatGenericMessageArray(code, inserts, insert ? 1 : 0, &text);
  std::string result = text;
  FreeGenericMessage(text);
  return result;
}

class ErrorReport : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::remove_settings();
    conduo_pp_init();
    ASSERT_NE(g_context, nullptr);
  }
  void TearDown() override {
    while (g_processUseCount > 0) conduo_pp_uninit();
    test_support::remove_settings();
    g_debugSeverity = -1;
    SetLastError(0);
  }
  std::vector<Reported> reports;
};

struct RefineCase {
  int type;
  int generic;
  int systemError;
  int reported;
  const char *suffix;  // NULL: the catalog text alone
};

class Refinement : public ErrorReport, public ::testing::WithParamInterface<RefineCase> {};

TEST_P(Refinement, CodeAndText) {
  const RefineCase &c = GetParam();
  End end(c.type, &reports);
  SetLastError(c.systemError);
  end.ReportError(c.generic);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].code, c.reported);
  std::string expected = catalog_text(c.reported);
  if (c.suffix) expected += std::string(" (sys error message - ") + c.suffix + ")";
  EXPECT_EQ(reports[0].text, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Refinement,
    ::testing::Values(
        // Refined: the specific code's text, no suffix.
        RefineCase{0, -59983, 10061, -59981, nullptr}, RefineCase{0, -59986, 10024, -59985, nullptr},
        RefineCase{0, -59977, 10035, -59972, nullptr}, RefineCase{8, -59967, 10058, -59965, nullptr},
        RefineCase{1, -59961, 10048, -59960, nullptr}, RefineCase{0, -59957, 10038, -59950, nullptr},
        RefineCase{0, -59949, 10057, -59946, nullptr},
        // A generic code with an error it has no refinement for: the Winsock name.
        RefineCase{0, -59983, 10013, -59983, "WSAEACCES"}, RefineCase{0, -59977, 10054, -59977, "WSAECONNRESET"},
        // Refinement belongs to the failed call: a connect error does not refine a send code.
        RefineCase{0, -59977, 10061, -59977, "WSAECONNREFUSED"},
        // Not a generic code: never refined, the name appended.
        RefineCase{0, -59928, 11001, -59928, "WSAHOST_NOT_FOUND"},
        // No system error: the bare text.
        RefineCase{0, -59983, 0, -59983, nullptr}, RefineCase{12, -59893, 0, -59893, nullptr},
        // A value no Winsock table knows: an empty name.
        RefineCase{0, -59992, 2, -59992, ""},
        // Link list and shared memory: errno texts, and no Winsock refinement
        // of an errno that happens to share a number.
        RefineCase{6, -59933, ENOENT, -59933, "No such file or directory"},
        RefineCase{2, -59926, EACCES, -59926, "Permission denied"},
        RefineCase{6, -59995, 99999, -59995, ""}));

TEST_F(ErrorReport, OwnErrorsCarryNoStaleSystemError) {
  End end(0, &reports);
  SetLastError(10061);  // left behind by an earlier, unrelated call
  end.ReportOwnError(-59999);
  end.ReportOwnError(-59983);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].code, -59999);
  EXPECT_EQ(reports[0].text, catalog_text(-59999));
  EXPECT_EQ(reports[1].code, -59983);  // not refined to -59981
  EXPECT_EQ(reports[1].text, catalog_text(-59983));
}

TEST_F(ErrorReport, InsertsFillTheCatalogText) {
  End end(0, &reports);
  char description[1024] = "[server name: host]";
  end.ReportOwnError(-59928, description);
  end.ReportOwnError(-59967, "while calling recv function, closing connection");
  end.ReportOwnError(-59928);  // no insert: the text alone, never a stray argument
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].text, "the server's address cannot be resolved: [server name: host]");
  EXPECT_EQ(reports[1].text, "recv failed: while calling recv function, closing connection");
  EXPECT_EQ(reports[2].text, "the server's address cannot be resolved");
}

TEST_F(ErrorReport, LastSystemErrorFollowsTheChannelType) {
  SetLastError(10054);
  EXPECT_EQ(End(0, nullptr).GetLastSystemError(), 10054);
  EXPECT_EQ(End(6, nullptr).GetLastSystemError(), 10054);
  char buffer[128];
  EXPECT_STREQ(End(0, nullptr).GetSystemErrorText(10054, buffer, sizeof buffer), "WSAECONNRESET");
  EXPECT_STREQ(End(8, nullptr).GetSystemErrorText(ENOENT, buffer, sizeof buffer), "");
  EXPECT_STREQ(End(2, nullptr).GetSystemErrorText(ENOENT, buffer, sizeof buffer), std::strerror(ENOENT));
  EXPECT_STREQ(End(6, nullptr).GetSystemErrorText(0, buffer, sizeof buffer), "");
}

TEST_F(ErrorReport, EveryCodeAndEveryRefinementHasACatalogText) {
  std::vector<int> codes;
  for (int code = -59999; code <= -59865; ++code) codes.push_back(code);
  const int unused[] = {-59990, -59936, -59935, -59934, -59931, -59930, -59917, -59916, -59915, -59911,
                        -59901, -59900, -59899, -59898, -59897, -59896, -59895, -59894, -59875};
  for (int code : codes) {
    if (std::find(std::begin(unused), std::end(unused), code) != std::end(unused)) continue;
    EXPECT_EQ(catalog_text(code).find("no catalog text"), std::string::npos) << code;
  }
  // Whatever a generic code is refined to has a text of its own.
  const int generic[] = {-59986, -59983, -59977, -59967, -59961, -59957, -59949};
  for (int code : generic) {
    for (int error = 10000; error <= 11004; ++error) {
      int refined = map_socket_error(code, error);
      if (refined == code) continue;
      EXPECT_EQ(catalog_text(refined).find("no catalog text"), std::string::npos) << refined;
      EXPECT_NE(winsock_error_name(error), nullptr) << error;
    }
  }
  for (int code : {-1, -10, -11, -12, -100, -200, -300, -600, -700, -800, 100})
    EXPECT_EQ(catalog_text(code).find("no catalog text"), std::string::npos) << code;
}

TEST_F(ErrorReport, TheWinsockNameTable) {
  EXPECT_STREQ(winsock_error_name(10000), "WSABASEERR");
  EXPECT_STREQ(winsock_error_name(10101), "WSAEDISCON");
  EXPECT_STREQ(winsock_error_name(10093), "WSANOTINITIALISED");
  EXPECT_STREQ(winsock_error_name(11004), "WSANO_DATA");
  EXPECT_EQ(winsock_error_name(0), nullptr);
  EXPECT_EQ(winsock_error_name(10001), nullptr);
}

// The debug log: the reported text at level 1, written as data.
class ErrorLog : public ErrorReport {
 protected:
  void SetUp() override {
    test_support::write_settings("[Settings]\nChannelDebugSeverity = 1\nChannelDebugFilename = " +
                                 dir.file("log") + "\n");
    conduo_pp_init();
    ASSERT_NE(g_context, nullptr);
  }
  std::string log() {
    char name[256] = {};
    os_get_process_name(name, sizeof name);
    return test_support::read_file(dir.file("log") + "_" + name + std::to_string(getpid()) + ".txt");
  }
  test_support::TempDir dir;
};

TEST_F(ErrorLog, WithoutACallbackNothingIsLogged) {
  End silent(0, nullptr);
  SetLastError(10061);
  silent.ReportError(-59983);
  silent.ReportOwnError(-59999);
  EXPECT_EQ(log(), "");
}

TEST_F(ErrorLog, TheTextReachesTheLogVerbatim) {
  End end(0, &reports);
  end.ReportOwnError(-59928, "%s%n%d 100%");
  SetLastError(10013);
  end.ReportError(-59983);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(log(), reports[0].text + "\n" + reports[1].text + "\n");
  EXPECT_NE(reports[0].text.find("%s%n%d 100%"), std::string::npos);
}

TEST_F(ErrorLog, AnOwnerMayDeleteTheEndInsideItsCallback) {
  struct Deleting : CConduoMsgManager {
    Deleting() : CConduoMsgManager(EndKind::Server, 0, this, on_error) {}
    static void on_error(void *self, int, const char *) { static_cast<Deleting *>(self)->RequestDestruction(); }
  };
  auto *end = new Deleting;
  end->ReportOwnError(-59999);  // ASan sees any touch of the freed object
  EXPECT_NE(log().find(catalog_text(-59999)), std::string::npos);
}

}  // namespace
