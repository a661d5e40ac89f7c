#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/config_store.h"
#include "platform/private_profile.h"
#include "stage.h"

namespace {

// Lets unique_ptr release the store through delete_config, so a test that leaves early at a failed
// ASSERT still frees it.
struct StoreDeleter {
  void operator()(config_store *s) const { delete_config(s); }
};
using Store = std::unique_ptr<config_store, StoreDeleter>;

// A null commandLine is handed on as it is; NullArgumentsAreHarmless relies on that.
Store store_of(const char *commandLine) {
  Store store(new_config());
  config_add_mscmd_line(store.get(), commandLine);
  return store;
}

// Turns a null result into a text, so that a table row can state absence as a plain string. An
// empty value stays "" and cannot be mistaken for an absent key.
const char *value_or_null_marker(config_handle store, const char *key) {
  const char *value = config_get_attrib(store, key);
  return value ? value : "<absent>";
}

// One lookup in one line. A line with several keys to check appears once for each of them, and
// every row gets a store of its own.
struct TokenCase {
  const char *line;
  const char *key;
  const char *expected;  // "<absent>" for a key the store must not know
};

class CommandLineTokens : public ::testing::TestWithParam<TokenCase> {};

TEST_P(CommandLineTokens, GiveTheValueOfEachKey) {
  const TokenCase &c = GetParam();
  Store store = store_of(c.line);
  // The line is added to the message because gtest has no printer for TokenCase and would show the
  // parameter as raw bytes.
  EXPECT_STREQ(value_or_null_marker(store.get(), c.key), c.expected) << c.line;
}

INSTANTIATE_TEST_SUITE_P(
    Store, CommandLineTokens,
    ::testing::Values(
        TokenCase{" -server_port 5000  -proxy_configuration_on ", "server_port", "5000"},
        TokenCase{" -server_port 5000  -proxy_configuration_on ", "proxy_configuration_on", ""},
        TokenCase{" -server_port 5000 ", "proxy_configuration_on", "<absent>"},
        // A minus sign followed by a digit is a negative value, not a key.
        TokenCase{"-server_type -1 -allowed_msg_size -20", "server_type", "-1"},
        TokenCase{"-server_type -1 -allowed_msg_size -20", "allowed_msg_size", "-20"},
        // A key followed by another key has no value.
        TokenCase{"-a -b 2", "a", ""},
        TokenCase{"-a -b 2", "b", "2"},
        TokenCase{"-last", "last", ""},
        // A nested connection string is one token, parentheses and '=' kept.
        TokenCase{" -extra_cmd_line (-server_type=8)(-server_port=7) ", "extra_cmd_line",
                  "(-server_type=8)(-server_port=7)"},
        TokenCase{"-user_extra_data a=b", "user_extra_data", "a=b"},
        // Tabs and line ends separate tokens as blanks do.
        TokenCase{"-a\t1\n-b\r\n2", "b", "2"},
        // Keys compare without case; the first occurrence wins.
        TokenCase{"-ClientNumber 4", "clientnumber", "4"},
        TokenCase{"-k 1 -k 2", "k", "1"},
        // Values without a key are dropped.
        TokenCase{"stray -k v other", "stray", "<absent>"},
        TokenCase{"stray -k v other", "k", "v"},
        TokenCase{"", "k", "<absent>"}));

TEST(Store, TextsStayValidUntilTheStoreIsDeleted) {
  Store store = store_of("-a 1");
  // This pointer is kept across 1000 further insertions. It must still read "1" afterwards, which
  // fails if growth of the store moves or frees the texts it has handed out.
  const char *a = config_get_attrib(store.get(), "a");
  for (int i = 0; i < 1000; ++i) {
    std::string line = "-k" + std::to_string(i) + " value" + std::to_string(i);
    config_add_mscmd_line(store.get(), line.c_str());
  }
  EXPECT_STREQ(a, "1");
  EXPECT_STREQ(config_get_attrib(store.get(), "k999"), "value999");
}

TEST(Store, NullArgumentsAreHarmless) {
  config_add_mscmd_line(nullptr, "-a 1");
  EXPECT_EQ(config_get_attrib(nullptr, "a"), nullptr);
  Store store = store_of(nullptr);
  EXPECT_EQ(config_get_attrib(store.get(), nullptr), nullptr);
  EXPECT_EQ(config_add_ini_file_source(store.get(), nullptr), kConfigFileUnreadable);
  delete_config(nullptr);
}

TEST(Store, IniFileSectionsAndValues) {
  test_support::TempDir dir;
  test_support::write_file(dir.file("settings.ini"),
                           "; a comment\n"
                           "# another comment\n"
                           "top = first\n"
                           "[Channels]\n"
                           "  tcp_buffer_size =  64  \n"
                           "ChannelDebugFilename = /tmp/log with blanks\r\n"
                           "empty =\n"
                           "no equals sign here\n"
                           "[FullDuplexTcpAsyncClient]\n"
                           "max_retries = 7\n"
                           "[channels]\n"
                           "tcp_buffer_size = 99\n");
  Store store(new_config());
  ASSERT_EQ(config_add_ini_file_source(store.get(), dir.file("settings.ini").c_str()), 0);

  // Without a section name the lookup covers the entries before the first header as well as those
  // inside sections.
  EXPECT_STREQ(config_get_attrib(store.get(), "top"), "first");
  EXPECT_STREQ(config_get_attrib(store.get(), "TCP_BUFFER_SIZE"), "64");
  // Blanks inside a value are kept, while those around it and the carriage return of the "\r\n"
  // ending are not part of it.
  EXPECT_STREQ(config_get_attrib(store.get(), "ChannelDebugFilename"), "/tmp/log with blanks");
  // "empty =" makes an entry with an empty value, but a line without '=' makes no entry at all.
  EXPECT_STREQ(config_get_attrib(store.get(), "empty"), "");
  EXPECT_EQ(config_get_attrib(store.get(), "no equals sign here"), nullptr);
  EXPECT_STREQ(config_get_attrib(store.get(), "max_retries"), "7");

  // With a section name only that section counts: max_retries is found under its own section in
  // either case, but not under Channels, although the plain lookup above finds it.
  EXPECT_STREQ(config_get_attrib_val(store.get(), 0, "FullDuplexTcpAsyncClient", "max_retries"), "7");
  EXPECT_STREQ(config_get_attrib_val(store.get(), 0, "fullduplextcpasyncclient", "MAX_RETRIES"), "7");
  EXPECT_EQ(config_get_attrib_val(store.get(), 0, "Channels", "max_retries"), nullptr);
  EXPECT_EQ(config_get_attrib_val(store.get(), 0, "Missing", "max_retries"), nullptr);
  // A section named twice (in another case) is one section; its first value wins.
  EXPECT_STREQ(config_get_attrib_val(store.get(), 0, "Channels", "tcp_buffer_size"), "64");
}

TEST(Store, IniAndCommandLineShareOneStore) {
  test_support::TempDir dir;
  test_support::write_file(dir.file("a.ini"), "[S]\nkey = from file\n");
  Store store(new_config());
  ASSERT_EQ(config_add_ini_file_source(store.get(), dir.file("a.ini").c_str()), 0);
  // A second source adds to the store and does not replace the first, so both keys must be found
  // below.
  config_add_mscmd_line(store.get(), "-other 5");
  EXPECT_STREQ(config_get_attrib(store.get(), "key"), "from file");
  EXPECT_STREQ(config_get_attrib(store.get(), "other"), "5");
}

// The number is written out instead of using kConfigFileUnreadable, so this test fails if the
// returned value itself changes.
TEST(Store, UnreadableIniFileGivesMinus18) {
  test_support::TempDir dir;
  Store store(new_config());
  EXPECT_EQ(config_add_ini_file_source(store.get(), dir.file("missing.ini").c_str()), -18);
  // On Linux fopen can open a folder for reading and only the read then fails, so checking the
  // open alone would miss this case.
  EXPECT_EQ(config_add_ini_file_source(store.get(), dir.path().c_str()), -18);  // a folder
}

// The one-entry profile files are read back with this store: the writer
// refuses any entry that would not read back as it was given (a name cut or
// trimmed, a key taken for a comment or a section), so that a reader never
// meets another entry than the one written. An empty key was the fuzzer's
// find.
TEST(Profile, AnEntryIsWrittenOnlyWhenItReadsBack) {
  test_support::TempDir dir;
  const std::string file = dir.file("profile.ini");
  struct Row {
    const char *section, *key, *value;
    bool written;
  };
  for (const Row &row : {
           Row{"s", "k", "v", true},
           Row{"", "k", "v", true},
           Row{"s", "k", "", true},
           Row{"a[b", "k]", "= [x] ;#", true},
           Row{"s", "k;", "a = b", true},
           Row{"s", "", "v", false},
           Row{"s", "  ", "v", false},
           Row{"s", "a=b", "v", false},
           Row{"s", ";k", "v", false},
           Row{"s", "#k", "v", false},
           Row{"s", "[k", "v", false},
           Row{"s", " k", "v", false},
           Row{"s", "k\t", "v", false},
           Row{"a]b", "k", "v", false},
           Row{" s", "k", "v", false},
           Row{"s ", "k", "v", false},
           Row{"s", "k", " v", false},
           Row{"s", "k", "v\t", false},
       }) {
    SCOPED_TRACE(std::string("[") + row.section + "] " + row.key + "=" + row.value);
    ASSERT_EQ(os_write_profile_entry(file.c_str(), row.section, row.key, row.value), row.written);
    char value[64] = "untouched";
    EXPECT_EQ(os_read_profile_entry(file.c_str(), row.section, row.key, value, sizeof value), row.written);
    EXPECT_STREQ(value, row.written ? row.value : "");
    os_delete_file(file.c_str());
  }
}

}  // namespace
