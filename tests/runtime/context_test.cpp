// The process context: settings from the settings file, the debug log.
// Every test writes its own stage's dat/channel_configure.dat.

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include <conduo/conduo.h>

#include "platform/os.h"
#include "runtime/conduo_context.h"
#include "runtime/debug_log.h"
#include "stage.h"

namespace {

class Context : public ::testing::Test {
 protected:
  // The forced product is set here and again in TearDown because it holds for the whole process,
  // so a later test would otherwise start with the product defaults of an earlier one.
  void SetUp() override {
    test_support::remove_settings();
    g_settings = ChannelSettings{};  // settings outlive a context: start each test from the defaults
    g_debugSeverity = -1;
    os_test_force_product(-1);
  }
  // A failed ASSERT leaves the test body before its own conduo_pp_uninit, so the use count is
  // drained here. A leftover count would let the next test's conduo_pp_init find a context already
  // in use.
  void TearDown() override {
    while (g_processUseCount > 0) conduo_pp_uninit();
    test_support::remove_settings();
    os_test_force_product(-1);
  }

  // Starts a context on the given settings file text and stops it again.
  void cycle(const std::string &settings) {
    test_support::write_settings(settings);
    conduo_pp_init();
    // ASSERT returns from cycle only, not from the calling test. The stop below is then skipped
    // and left to TearDown.
    ASSERT_NE(g_context, nullptr);
    conduo_pp_uninit();
  }

  // Rebuilds the name the log is written under: base, underscore, process name, process id,
  // ".txt". Base "trace" in a process "run" with id 42 gives "trace_run42.txt".
  std::string log_name(const std::string &base) {
    char name[256] = {};
    os_get_process_name(name, sizeof name);
    return base + "_" + name + std::to_string(getpid()) + ".txt";
  }

  test_support::TempDir dir;
};

TEST_F(Context, NoSettingsFileGivesTheDefaults) {
  conduo_pp_init();
  ASSERT_NE(g_context, nullptr);
  EXPECT_EQ(g_settings.tcpBufferSize, 262144);
  EXPECT_EQ(g_settings.sharedMemoryMaxSize, 1047552);
  EXPECT_EQ(g_settings.linkListArraySize, 1024);
  EXPECT_EQ(g_settings.linkListQueueSize, 12000);
  EXPECT_EQ(g_settings.maxLlServers, 256);
  conduo_pp_uninit();
}

TEST_F(Context, ProductOneGivesItsLargerDefaults) {
  // Forced before the context starts, since conduo_pp_init is what fills in the settings.
  os_test_force_product(1);
  cycle("[Settings]\n");
  EXPECT_EQ(g_settings.maxLlServers, 1024);
  // 50 times the ordinary default of 1047552; the lock-free limit below is 10 times it.
  EXPECT_EQ(g_settings.sharedMemoryMaxSize, 52377600);
  EXPECT_EQ(g_settings.sharedMemoryLockFreeMaxSize, 10475520);
  EXPECT_EQ(g_settings.tcpBufferSize, 262144);  // no product default of its own
}

struct SettingCase {
  const char *line;
  // A pointer to member lets one test body check whichever setting the row names.
  int ChannelSettings::*field;
  int expected;
};

// Inherits the reset in SetUp, so a row that expects a default cannot pass on a value left by the
// row before it.
class SettingValues : public Context, public ::testing::WithParamInterface<SettingCase> {};

TEST_P(SettingValues, ConvertOrKeepTheDefault) {
  cycle(std::string("[Settings]\n") + GetParam().line + "\n");
  EXPECT_EQ(g_settings.*(GetParam().field), GetParam().expected) << GetParam().line;
}

// The buffer size is given in units of 1024: 64 gives 65536, and 2097151 gives 2147482624, the
// largest product that fits an int. 2097152 would give 2147483648, so the default stays. Shared
// memory counts in units of 1047552, where 3000 overflows in the same way. Digits before other
// text count (12x is 12), an empty or negative value keeps the default, and key names ignore case.
// The array size takes 4 but not 1, while the queue size takes 2.
INSTANTIATE_TEST_SUITE_P(
    Settings, SettingValues,
    ::testing::Values(SettingCase{"tcp_buffer_size = 64", &ChannelSettings::tcpBufferSize, 65536},
                      SettingCase{"tcp_buffer_size =", &ChannelSettings::tcpBufferSize, 262144},
                      SettingCase{"tcp_buffer_size = 12x", &ChannelSettings::tcpBufferSize, 12288},
                      SettingCase{"tcp_buffer_size = -4", &ChannelSettings::tcpBufferSize, 262144},
                      SettingCase{"tcp_buffer_size = 2097152", &ChannelSettings::tcpBufferSize, 262144},
                      SettingCase{"tcp_buffer_size = 2097151", &ChannelSettings::tcpBufferSize, 2147482624},
                      SettingCase{"shared_memory_max_size = 10", &ChannelSettings::sharedMemoryMaxSize, 10475520},
                      SettingCase{"shared_memory_max_size = 3000", &ChannelSettings::sharedMemoryMaxSize, 1047552},
                      SettingCase{"shared_memory_max_size = 99999999999999999999",
                                  &ChannelSettings::sharedMemoryMaxSize, 1047552},
                      SettingCase{"link_list_array_size = 4", &ChannelSettings::linkListArraySize, 4},
                      SettingCase{"link_list_array_size = 1", &ChannelSettings::linkListArraySize, 1024},
                      SettingCase{"link_list_array_size = 0", &ChannelSettings::linkListArraySize, 1024},
                      SettingCase{"link_list_queue_size = 2", &ChannelSettings::linkListQueueSize, 2},
                      SettingCase{"max_ll_servers = 3", &ChannelSettings::maxLlServers, 3},
                      SettingCase{"max_ll_servers = 0", &ChannelSettings::maxLlServers, 256},
                      SettingCase{"MAX_LL_SERVERS = 5", &ChannelSettings::maxLlServers, 5}));

TEST_F(Context, SettingsCarryOverToALaterContextWithoutTheFile) {
  cycle("[Settings]\ntcp_buffer_size = 64\n");
  test_support::remove_settings();
  conduo_pp_init();
  // 64 * 1024 from the first context: stopping a context leaves g_settings alone, and starting one
  // without a file does not put the defaults back.
  EXPECT_EQ(g_settings.tcpBufferSize, 65536);
  conduo_pp_uninit();
}

TEST_F(Context, StoreAnswersOtherKeysOfTheSettingsFile) {
  test_support::write_settings("[Proxy]\nproxy_connection_time_out = 7\n");
  conduo_pp_init();
  EXPECT_STREQ(conduo_config_value("proxy_connection_time_out"), "7");
  // A null answer means either that the key is absent, as here, or that no context is running, as
  // below.
  EXPECT_EQ(conduo_config_value("OFWPort"), nullptr);
  conduo_pp_uninit();
  EXPECT_EQ(conduo_config_value("proxy_connection_time_out"), nullptr);  // no context, no store
}

TEST_F(Context, DebugLogWithoutSeverityIsCreatedEmpty) {
  std::string base = dir.file("trace");
  test_support::write_file(log_name(base), "left over");
  test_support::write_settings("[Debug]\nChannelDebugFilename = " + base + "\n");
  conduo_pp_init();
  // Severity is still the -1 from SetUp, so even a level 1 line is dropped. The file is opened and
  // emptied all the same, which is why "left over" is gone.
  conduo_debug_log(nullptr, 1, "an error line\n");
  conduo_pp_uninit();
  EXPECT_EQ(test_support::read_file(log_name(base)), "");
}

TEST_F(Context, DebugLogFiltersByLevel) {
  std::string base = dir.file("trace");
  // Both rounds write to the same file name. The second expects only its own lines because a
  // starting context empties the log.
  for (int severity : {1, 5}) {
    test_support::write_settings("[Debug]\nChannelDebugFilename = " + base +
                                 "\nChannelDebugSeverity = " + std::to_string(severity) + "\n");
    conduo_pp_init();
    conduo_debug_log(nullptr, 1, "error %d\n", 1);
    conduo_debug_log(nullptr, 5, "trace %s\n", "five");
    // Level 6 is above both severities; a line is written only when its level does not exceed the
    // severity.
    conduo_debug_log(nullptr, 6, "never\n");
    conduo_pp_uninit();
    std::string expected = severity == 1 ? "error 1\n" : "error 1\ntrace five\n";
    EXPECT_EQ(test_support::read_file(log_name(base)), expected) << "severity " << severity;
  }
}

TEST_F(Context, DebugLogIsEmptiedByTheNextContextAndSilentBetween) {
  std::string base = dir.file("trace");
  test_support::write_settings("[Debug]\nChannelDebugFilename = " + base + "\nChannelDebugSeverity = 5\n");
  conduo_pp_init();
  conduo_debug_log(nullptr, 1, "first context\n");
  conduo_pp_uninit();
  conduo_debug_log(nullptr, 1, "no context\n");
  // Read before the next context starts, because that start empties the file.
  EXPECT_EQ(test_support::read_file(log_name(base)), "first context\n");
  conduo_pp_init();
  conduo_debug_log(nullptr, 1, "second context\n");
  conduo_pp_uninit();
  EXPECT_EQ(test_support::read_file(log_name(base)), "second context\n");
}

TEST_F(Context, DebugFileNameThatDoesNotFitIsNotUsed) {
  // The name alone has 2100 characters, before the directory and the process suffix are added.
  // Severity 5 does not help: without a usable name no log file is opened.
  std::string base = dir.path() + "/" + std::string(2100, 'x');
  test_support::write_settings("[Debug]\nChannelDebugFilename = " + base + "\nChannelDebugSeverity = 5\n");
  conduo_pp_init();
  EXPECT_EQ(g_debugFile.load(), nullptr);
  conduo_pp_uninit();
}

}  // namespace
