// The analyzer as outside programs use it: through libconduo.so and the
// public headers only.
#include <gtest/gtest.h>

#include <conduo/command_analyzer.h>
#include <conduo/conduo.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using A = CConduoCommandAnalyzer;
using Settings = std::map<std::string, std::string>;

// The quotes keep a NULL apart from an empty text and from a text that reads NULL: they come out
// as NULL, "" and "NULL" in quotes, so a table entry can ask for exactly one of them.
std::string text(const char *value) { return value ? "\"" + std::string(value) + "\"" : "NULL"; }

// Every getter and predicate, by name, as text.
Settings settings_of(const A &a) {
  // The parameter is wide enough for both unsigned 32-bit and negative values: an unsigned channel
  // type of all ones prints as 4294967295, while a signed index of -1 prints as -1. With an int
  // here the two would look alike.
  auto n = [](long long v) { return std::to_string(v); };
  // The names are the keys that the expectation tables use. A getter added here needs an entry in
  // kDefaults and in the full table of EveryKeyFillsItsOwnSetting too, because whole maps are
  // compared and an extra key is a difference.
  return {
      {"GetChannelType", n(a.GetChannelType())},
      {"GetServerState", n(a.GetServerState())},
      {"IsPrimaryServer", n(a.IsPrimaryServer())},
      {"IsPrimaryClient", n(a.IsPrimaryClient())},
      {"IsSecondaryServer", n(a.IsSecondaryServer())},
      {"IsSecondaryClient", n(a.IsSecondaryClient())},
      {"GetServerPortNumber", n(a.GetServerPortNumber())},
      {"GetProxyPortNumber", n(a.GetProxyPortNumber())},
      {"GetMessageSizeLimit", n(a.GetMessageSizeLimit())},
      {"GetMessagesNumLimit", n(a.GetMessagesNumLimit())},
      {"GetProxyConnectionTimeOut", n(a.GetProxyConnectionTimeOut())},
      {"GetMaxClientsNum", n(a.GetMaxClientsNum())},
      {"GetServerName", text(a.GetServerName())},
      {"GetServerFullName", text(a.GetServerFullName())},
      {"GetServerIp", text(a.GetServerIp())},
      {"GetProxyName", text(a.GetProxyName())},
      {"GetProxyFullName", text(a.GetProxyFullName())},
      {"GetProxyIp", text(a.GetProxyIp())},
      {"GetExtraCmdLine", text(a.GetExtraCmdLine())},
      {"GetUserExtraData", text(a.GetUserExtraData())},
      {"IsUnderProxyConfiguration", n(a.IsUnderProxyConfiguration())},
      {"IsUnderHttpConfiguration", n(a.IsUnderHttpConfiguration())},
      {"IsUnderHttpsConfiguration", n(a.IsUnderHttpsConfiguration())},
      {"IsUnderFakeHttpConfiguration", n(a.IsUnderFakeHttpConfiguration())},
      {"GetLockStatus", n(a.GetLockStatus())},
      {"IsHttpSecondaryChannel", n(a.IsHttpSecondaryChannel())},
      {"GetConfigurePath", text(a.GetConfigurePath())},
      {"GetSectionName", text(a.GetSectionName())},
      {"GetAcceptorName", text(a.GetAcceptorName())},
      {"GetNDPort", n(a.GetNDPort())},
      {"GetDummyPort", n(a.GetDummyPort())},
      {"GetWebServerName", text(a.GetWebServerName())},
      {"GetHttpPort", n(a.GetHttpPort())},
      {"GetHttpsPort", n(a.GetHttpsPort())},
      {"GetFitfulReconnectionTimeout", n(a.GetFitfulReconnectionTimeout())},
      {"GetFitfulBufferThreshold", n(a.GetFitfulBufferThreshold())},
      {"GetFitfulDisconnectionTimeout", n(a.GetFitfulDisconnectionTimeout())},
      {"IsAborativeCloseOn", n(a.IsAborativeCloseOn())},
      {"GetGuidIdentifier", text(a.GetGuidIdentifier())},
      {"Get_LL_ServerIndex", n(a.Get_LL_ServerIndex())},
      {"UseDefaultConfigurePath", n(a.UseDefaultConfigurePath())},
      {"GetHeartBeatTrials", n(a.GetHeartBeatTrials())},
      {"GetHeartBeatTimeout", n(a.GetHeartBeatTimeout())},
      {"IsShememGlobal", n(a.IsShememGlobal())},
      {"GetClientNumber", n(a.GetClientNumber())},
      {"GetSharedMemSize", n(a.GetSharedMemSize())},
      {"IsConnectionStringForClientValid", n(a.IsConnectionStringForClientValid())},
      {"GetConnectionString", text(a.GetConnectionString())},
  };
}

// What an analyzer answers when no key was given. Zero is not the general default: the state is 1,
// which makes it a primary server, the lock status and the global flag are 1, and several numbers
// are -1. Texts are NULL, except the converted string, which is an empty text. The channel type is
// -1 seen as unsigned.
const Settings kDefaults = {
    {"GetChannelType", "4294967295"},
    {"GetServerState", "1"},
    {"IsPrimaryServer", "1"},
    {"IsPrimaryClient", "0"},
    {"IsSecondaryServer", "0"},
    {"IsSecondaryClient", "0"},
    {"GetServerPortNumber", "0"},
    {"GetProxyPortNumber", "0"},
    {"GetMessageSizeLimit", "0"},
    {"GetMessagesNumLimit", "0"},
    {"GetProxyConnectionTimeOut", "0"},
    {"GetMaxClientsNum", "0"},
    {"GetServerName", "NULL"},
    {"GetServerFullName", "NULL"},
    {"GetServerIp", "NULL"},
    {"GetProxyName", "NULL"},
    {"GetProxyFullName", "NULL"},
    {"GetProxyIp", "NULL"},
    {"GetExtraCmdLine", "NULL"},
    {"GetUserExtraData", "NULL"},
    {"IsUnderProxyConfiguration", "0"},
    {"IsUnderHttpConfiguration", "0"},
    {"IsUnderHttpsConfiguration", "0"},
    {"IsUnderFakeHttpConfiguration", "0"},
    {"GetLockStatus", "1"},
    {"IsHttpSecondaryChannel", "0"},
    {"GetConfigurePath", "NULL"},
    {"GetSectionName", "NULL"},
    {"GetAcceptorName", "NULL"},
    {"GetNDPort", "0"},
    {"GetDummyPort", "0"},
    {"GetWebServerName", "NULL"},
    {"GetHttpPort", "0"},
    {"GetHttpsPort", "0"},
    {"GetFitfulReconnectionTimeout", "-1"},
    {"GetFitfulBufferThreshold", "-1"},
    {"GetFitfulDisconnectionTimeout", "-1"},
    {"IsAborativeCloseOn", "0"},
    {"GetGuidIdentifier", "NULL"},
    {"Get_LL_ServerIndex", "-1"},
    {"UseDefaultConfigurePath", "0"},
    {"GetHeartBeatTrials", "-1"},
    {"GetHeartBeatTimeout", "-1"},
    {"IsShememGlobal", "1"},
    {"GetClientNumber", "-1"},
    {"GetSharedMemSize", "0"},
    {"IsConnectionStringForClientValid", "0"},
    {"GetConnectionString", "\"\""},
};

// A string and what differs from the defaults; the converted string is
// checked where the case names it.
struct StringCase {
  // May be NULL, which is a case of its own and must act like an empty string.
  const char *input;
  // Getter names as settings_of spells them, with values in its form: texts carry their own
  // quotes, numbers do not.
  Settings changed;
};

// GoogleTest finds this by argument-dependent lookup and uses it to name the case in its messages.
// The NULL test is needed because a null char pointer must not be streamed.
void PrintTo(const StringCase &c, std::ostream *os) { *os << (c.input ? c.input : "NULL"); }

// Needs no state of its own; it ties the string cases to the test below.
class Getters : public ::testing::TestWithParam<StringCase> {};

// Starts from a copy of kDefaults, lays the changes of the case over it and compares the whole
// map. A key that also disturbs a setting the case does not mention is therefore caught as well.
TEST_P(Getters, AnswerTheStringOrTheDefault) {
  const StringCase &c = GetParam();
  Settings expected = kDefaults;
  for (const auto &[getter, value] : c.changed) {
    // A misspelt getter name stops the test here. Without this, the assignment below would add a
    // new entry, and the mistake in the table would look like a wrong answer of the analyzer.
    ASSERT_TRUE(expected.count(getter)) << getter;
    expected[getter] = value;
  }
  A analyzer(c.input);
  Settings actual = settings_of(analyzer);
  // Almost every input changes the converted string, so a case that does not state it would fail
  // against the empty default. It is taken out of both maps, since a key left in only one would
  // itself be a difference. The comma puts both erasures under the one condition.
  if (!c.changed.count("GetConnectionString")) actual.erase("GetConnectionString"), expected.erase("GetConnectionString");
  EXPECT_EQ(actual, expected);
}

// In the converted string each parenthesis and the first "=" of an item become a space, so two
// neighbouring items stand two spaces apart and an item with an empty value ends in two. State 2
// answers both as primary client and as secondary server. For the memory size one unit is 1047552
// bytes: 5000 units make 5237760000, and less 4294967296 that leaves 942792704. An index of -1
// equals the default, so it does not make the string valid for a client, while 0 does.
INSTANTIATE_TEST_SUITE_P(
    Analyzer, Getters,
    ::testing::Values(
        StringCase{nullptr, {{"GetConnectionString", "\"\""}}},
        StringCase{"", {{"GetConnectionString", "\"\""}}},
        StringCase{"(-server_port=5000)(-proxy_configuration_on)",
                   {{"GetServerPortNumber", "5000"},
                    {"IsUnderProxyConfiguration", "1"},
                    {"GetConnectionString", "\" -server_port 5000  -proxy_configuration_on \""}}},
        // Both state keys: the secondary wins, whatever the order.
        StringCase{"(-server_fd_primary=2)(-server_fd_secondary=4)",
                   {{"GetServerState", "4"}, {"IsPrimaryServer", "0"}, {"IsSecondaryClient", "1"}}},
        StringCase{"(-server_fd_secondary=4)(-server_fd_primary=2)",
                   {{"GetServerState", "4"}, {"IsPrimaryServer", "0"}, {"IsSecondaryClient", "1"}}},
        StringCase{"(-server_fd_primary=2)(-server_fd_secondary=)",
                   {{"GetServerState", "2"}, {"IsPrimaryServer", "0"}, {"IsPrimaryClient", "1"}, {"IsSecondaryServer", "1"}}},
        // Numbers: empty keeps the default, atoi rules otherwise.
        StringCase{"(-server_port=)", {{"GetConnectionString", "\" -server_port  \""}}},
        StringCase{"(-server_port=12x)", {{"GetServerPortNumber", "12"}}},
        StringCase{"(-server_port=abc)", {{"GetServerPortNumber", "0"}}},
        StringCase{"(-server_type=-1)", {}},
        StringCase{"(-server_type=8)(-allowed_msg_size=-20)", {{"GetChannelType", "8"}, {"GetMessageSizeLimit", "-20"}}},
        // Flags: present with or without a value.
        StringCase{"(-proxy_configuration_on=)", {{"IsUnderProxyConfiguration", "1"}}},
        StringCase{"(-proxy_configuration_on)", {{"IsUnderProxyConfiguration", "1"}}},
        StringCase{"(-shared_memory_not_global)", {{"IsShememGlobal", "0"}}},
        StringCase{"(-use_default_configuration_path)", {{"UseDefaultConfigurePath", "1"}}},
        // Shared-memory size in units of 1023 KiB, a 32-bit product that wraps.
        StringCase{"(-shared_memory_size_mb=2)", {{"GetSharedMemSize", "2095104"}}},
        StringCase{"(-shared_memory_size_mb=5000)", {{"GetSharedMemSize", "942792704"}}},
        StringCase{"(-shared_memory_size_mb=-1)", {{"GetSharedMemSize", "4293919744"}}},
        // Only the first "=" separates key and value.
        StringCase{"(-user_extra_data=a=b)",
                   {{"GetUserExtraData", "\"a=b\""}, {"GetConnectionString", "\" -user_extra_data a=b \""}}},
        // Client validity.
        StringCase{"(-ll_server_index=0)", {{"Get_LL_ServerIndex", "0"}, {"IsConnectionStringForClientValid", "1"}}},
        StringCase{"(-ll_server_index=-1)", {}},
        StringCase{"(-server_name=)(-server_full_name=)(-server_ip_name=)(-extra_cmd_line=)",
                   {{"GetServerName", "\"\""}, {"GetServerFullName", "\"\""}, {"GetServerIp", "\"\""},
                    {"GetExtraCmdLine", "\"\""}}},
        StringCase{"(-server_name=h)", {{"GetServerName", "\"h\""}, {"IsConnectionStringForClientValid", "1"}}},
        StringCase{"(-server_ip_name=1.2.3.4)", {{"GetServerIp", "\"1.2.3.4\""}, {"IsConnectionStringForClientValid", "1"}}},
        StringCase{"(-extra_cmd_line=[-server_port=7])",
                   {{"GetExtraCmdLine", "\"(-server_port=7)\""}, {"IsConnectionStringForClientValid", "1"}}},
        // The one key with capitals; the store compares keys without case.
        StringCase{"(-ClientNumber=3)", {{"GetClientNumber", "3"}}},
        StringCase{"(-clientnumber=3)", {{"GetClientNumber", "3"}}},
        // Text outside parentheses goes to the store as it comes.
        StringCase{"junk(-server_port=9)", {{"GetServerPortNumber", "9"}, {"GetConnectionString", "\"junk -server_port 9 \""}}}));

// Each key fills its own member: a string with every key set to a value of
// its own, and every getter checked at once.
TEST(Analyzer, EveryKeyFillsItsOwnSetting) {
  // The numbers run from 11 upwards without repeats and each text abbreviates its key, so a value
  // stored under a neighbour's key is visible. Only the state, the flags and the memory size stand
  // outside that series. A new key should get an unused value, and the whole string must stay
  // under the length limit checked below.
  const char *input =
      "(-server_type=11)(-server_fd_primary=2)(-server_port=12)(-proxy_port=13)(-allowed_msg_size=14)"
      "(-allowed_msgs_num=15)(-proxy_connection_time_out=16)(-max_clients_num=17)(-server_name=sn)"
      "(-server_full_name=sfn)(-server_ip_name=sip)(-proxy_name=pn)(-proxy_full_name=pfn)(-proxy_ip_name=pip)"
      "(-extra_cmd_line=[-x=1])(-user_extra_data=ued)(-proxy_configuration_on)(-http_configuration_on)"
      "(-https_configuration_on)(-tcp_tunnel_configuration_on)(-shared_memory_lock_status=18)"
      "(-http_secondary_channel=19)(-configure_path=cp)(-http_section_name=hsn)(-http_acceptor_name=han)"
      "(-http_nd_port=20)(-http_dummy_port=21)(-web_server_name=wsn)(-http_port=22)(-https_port=23)"
      "(-fitful_reconnection_timeout=24)(-fitful_buffer_threshold=25)(-fitful_disconnection_timeout=26)"
      "(-aborative_close)(-guid_identifier=gid)(-ll_server_index=27)(-use_default_configuration_path)"
      "(-vrt_heartbeat_trials=28)(-vrt_heartbeat_timeout=29)(-shared_memory_not_global)(-ClientNumber=30)"
      "(-shared_memory_size_mb=3)";
  // Written out in full instead of starting from kDefaults, so that no setting can pass by merely
  // keeping its default. Lock status and secondary channel come back as the numbers given, 18 and
  // 19, not reduced to 0 or 1. Three memory units give 3 * 1047552 = 3142656.
  Settings expected = {
      {"GetChannelType", "11"},
      {"GetServerState", "2"},
      {"IsPrimaryServer", "0"},
      {"IsPrimaryClient", "1"},
      {"IsSecondaryServer", "1"},
      {"IsSecondaryClient", "0"},
      {"GetServerPortNumber", "12"},
      {"GetProxyPortNumber", "13"},
      {"GetMessageSizeLimit", "14"},
      {"GetMessagesNumLimit", "15"},
      {"GetProxyConnectionTimeOut", "16"},
      {"GetMaxClientsNum", "17"},
      {"GetServerName", "\"sn\""},
      {"GetServerFullName", "\"sfn\""},
      {"GetServerIp", "\"sip\""},
      {"GetProxyName", "\"pn\""},
      {"GetProxyFullName", "\"pfn\""},
      {"GetProxyIp", "\"pip\""},
      {"GetExtraCmdLine", "\"(-x=1)\""},
      {"GetUserExtraData", "\"ued\""},
      {"IsUnderProxyConfiguration", "1"},
      {"IsUnderHttpConfiguration", "1"},
      {"IsUnderHttpsConfiguration", "1"},
      {"IsUnderFakeHttpConfiguration", "1"},
      {"GetLockStatus", "18"},
      {"IsHttpSecondaryChannel", "19"},
      {"GetConfigurePath", "\"cp\""},
      {"GetSectionName", "\"hsn\""},
      {"GetAcceptorName", "\"han\""},
      {"GetNDPort", "20"},
      {"GetDummyPort", "21"},
      {"GetWebServerName", "\"wsn\""},
      {"GetHttpPort", "22"},
      {"GetHttpsPort", "23"},
      {"GetFitfulReconnectionTimeout", "24"},
      {"GetFitfulBufferThreshold", "25"},
      {"GetFitfulDisconnectionTimeout", "26"},
      {"IsAborativeCloseOn", "1"},
      {"GetGuidIdentifier", "\"gid\""},
      {"Get_LL_ServerIndex", "27"},
      {"UseDefaultConfigurePath", "1"},
      {"GetHeartBeatTrials", "28"},
      {"GetHeartBeatTimeout", "29"},
      {"IsShememGlobal", "0"},
      {"GetClientNumber", "30"},
      {"GetSharedMemSize", "3142656"},
      {"IsConnectionStringForClientValid", "1"},
  };
  // A longer input would lose its last items to the cut at 1023 characters, and the missing keys
  // would look like keys that are not read. Check this first when the string grows.
  ASSERT_LT(std::strlen(input), 1024u);
  // The temporary analyzer lives until the end of this statement, and settings_of has by then
  // copied every text into strings of its own, so nothing in the map points into it.
  Settings actual = settings_of(A(input));
  // The table above has no entry for the converted string; its form is checked in the cases of
  // Getters.
  actual.erase("GetConnectionString");
  EXPECT_EQ(actual, expected);
}

TEST(Analyzer, NestedStringStaysWholeAndASecondConversionLiftsItsItems) {
  // The nested items sit between two ordinary ones, so the test also shows that reading goes on
  // correctly behind the closing bracket.
  A outer("(-server_type=9)(-extra_cmd_line=[-server_port=7][-server_name=inner])(-server_fd_primary=2)");
  EXPECT_STREQ(outer.GetExtraCmdLine(), "(-server_port=7)(-server_name=inner)");
  // Port 7 and the name belong to the nested string, so the outer analyzer still answers with its
  // defaults.
  EXPECT_EQ(outer.GetServerPortNumber(), 0);
  EXPECT_EQ(outer.GetServerName(), nullptr);
  // Only the outer parentheses became spaces. The brackets turned into parentheses, and the "="
  // inside them stayed, which is what makes the nested part convertible once more.
  EXPECT_STREQ(outer.GetConnectionString(),
               " -server_type 9  -extra_cmd_line (-server_port=7)(-server_name=inner)  -server_fd_primary 2 ");

  // In this text the nested items are the only ones in parentheses, so they are now converted and
  // become settings of the top level. The outer items are already in their converted form and pass
  // through unchanged, which keeps type 9 and state 2.
  A lifted(outer.GetConnectionString());
  EXPECT_EQ(lifted.GetServerPortNumber(), 7);
  EXPECT_STREQ(lifted.GetServerName(), "inner");
  EXPECT_EQ(lifted.GetChannelType(), 9u);
  EXPECT_EQ(lifted.GetServerState(), 2);
  EXPECT_STREQ(lifted.GetExtraCmdLine(), "");  // the key is left without a value
}

// A string of `length` characters that ends with `tail`, filled in front
// with a user_extra_data item.
std::string padded_to(std::size_t length, const std::string &tail) {
  // The head is 18 characters and the closing parenthesis one more. For a length of 1023 and the
  // 19-character tail "(-server_port=5000)" that leaves 1023 - 18 - 1 - 19 = 985 fill characters.
  // The length must be at least head, parenthesis and tail together, or the unsigned subtraction
  // wraps to a huge count.
  std::string head = "(-user_extra_data=";
  return head + std::string(length - head.size() - 1 - tail.size(), 'x') + ")" + tail;
}

// Strings over 1023 characters lose the item that the cut would split,
// never a part of it.
TEST(Analyzer, CutAtTheLimitDropsTheItemItWouldSplit) {
  // Each input places the boundary after character 1023 at a chosen spot. With "(-a)" in front the
  // string has 1027 characters, and a plain cut would leave "(-server_port=5", which would read as
  // port 5; the expected 0 shows that the item was dropped. In the nested case the first inner
  // item is complete before the cut, yet the whole extra_cmd_line item must go.
  struct {
    std::string input;
    int port;
    // NULL stands for an item that is absent, which differs from one with an empty value.
    const char *extra;
    const char *gone;  // what the converted string must not hold
  } cases[] = {
      // Exactly 1023 characters: all read.
      {padded_to(1023, "(-server_port=5000)"), 5000, nullptr, ""},
      // The cut falls inside "(-server_port=5000)": the item goes.
      {"(-a)" + padded_to(1023, "(-server_port=5000)"), 0, nullptr, "server_port"},
      // The cut falls just after an item, before the next one.
      {padded_to(1023, "(-server_port=5000)") + "(-b)", 5000, nullptr, " -b"},
      // The cut falls inside a nested string.
      {padded_to(1023, "(-server_port=5000)(-extra_cmd_line=[-server_type=8]") + "[-server_port=7])", 5000, nullptr,
       "extra_cmd_line"},
      {padded_to(1023, "(-server_port=5000)(-extra_cmd_line=[-a=1])") + "(-c)", 5000, "(-a=1)", " -c"},
  };
  // The converted string is added to each message, so a failure shows where the text ended.
  for (const auto &c : cases) {
    A analyzer(c.input.c_str());
    std::string converted = analyzer.GetConnectionString();
    EXPECT_LE(converted.size(), 1023u);
    EXPECT_EQ(analyzer.GetServerPortNumber(), c.port) << converted;
    EXPECT_STREQ(analyzer.GetExtraCmdLine(), c.extra) << converted;
    // Searching for an empty text succeeds at position 0 in any string, so cases with nothing to
    // look for have to skip the check.
    if (*c.gone) {
      EXPECT_EQ(converted.find(c.gone), std::string::npos) << converted;
    }
  }
}

TEST(Analyzer, ServerInfoStringNamesTheAddressesThatAreSet) {
  // The order in the output is fixed as IP, full name, name, whatever the order in the input. A
  // name that is set but empty still gets its label, while a name that was not given gets none.
  struct {
    const char *input;
    const char *expected;
  } cases[] = {
      {"(-server_ip_name=1.2.3.4)(-server_name=h)", "server IP: 1.2.3.4 server name: h"},
      {"(-server_name=h)(-server_full_name=h.d)(-server_ip_name=1.2.3.4)",
       "server IP: 1.2.3.4 server full name: h.d server name: h"},
      {"(-server_full_name=h.d)", "server full name: h.d"},
      {"(-server_name=)", "server name: "},
      {"(-server_port=1)", ""},
      {nullptr, ""},
  };
  for (const auto &c : cases) {
    char out[3 * 1024];
    // Filling the buffer first makes a missing terminator or an untouched buffer show up.
    // Otherwise zeros that happen to be on the stack could pass for the empty result expected in
    // the last two cases.
    std::memset(out, '#', sizeof out);
    A(c.input).GetServerInfoString(out);
    EXPECT_STREQ(out, c.expected) << (c.input ? c.input : "NULL");
  }
  A(nullptr).GetServerInfoString(nullptr);  // nothing to write into: nothing happens
}

// Assignment and copying: each analyzer keeps texts of its own, so either
// may go first. Under AddressSanitizer a shared text would be a
// use-after-free.
class Assignment : public ::testing::Test {
 protected:
  // Two numbers and two texts, so a copy is checked for both kinds of member. It has no
  // guid_identifier, which CopyOutlivesItsSource relies on.
  static constexpr const char *kLoaded = "(-server_type=8)(-server_port=5000)(-server_name=host)(-user_extra_data=u)";

  // Reads the texts and not just their pointers, so calling it after the source is gone touches
  // the memory that the copy must own. A change to kLoaded has to be repeated here.
  static void expect_loaded(const A &a) {
    EXPECT_EQ(a.GetChannelType(), 8u);
    EXPECT_EQ(a.GetServerPortNumber(), 5000);
    EXPECT_STREQ(a.GetServerName(), "host");
    EXPECT_STREQ(a.GetUserExtraData(), "u");
    EXPECT_STREQ(a.GetConnectionString(), " -server_type 8  -server_port 5000  -server_name host  -user_extra_data u ");
  }
  // Compares every getter, so one member left over from an earlier string is enough to fail.
  static void expect_empty(const A &a) {
    Settings s = settings_of(a);
    EXPECT_EQ(s, kDefaults);
  }
};

TEST_F(Assignment, CopyOutlivesItsSource) {
  // The target starts with a setting that the source lacks. An assignment that carried over only
  // what the source has set would leave the old identifier in place.
  A target("(-server_port=1)(-guid_identifier=old)");
  auto source = std::make_unique<A>(kLoaded);
  target = *source;
  // Compares addresses, not characters: equal pointers would mean one text shared by two owners.
  EXPECT_NE(target.GetServerName(), source->GetServerName());
  // The source has to be destroyed before the checks; with it still alive, a shared text would
  // read correctly.
  source.reset();
  expect_loaded(target);
  EXPECT_EQ(target.GetGuidIdentifier(), nullptr);  // nothing of the old string is left
}

TEST_F(Assignment, CopyConstructionOutlivesItsSource) {
  auto source = std::make_unique<A>(kLoaded);
  A copy(*source);
  source.reset();
  expect_loaded(copy);
  // Despite the "=" this calls the copy constructor, here with a source that is itself a copy and
  // has already lost its original.
  A copyOfCopy = copy;
  expect_loaded(copyOfCopy);
}

// The reverse of the tests above: the copies are destroyed at the end of their blocks, one made by
// construction and one by assignment, and neither may take the source's texts along.
TEST_F(Assignment, SourceOutlivesItsCopy) {
  A source(kLoaded);
  { A copy(source); }
  { A target(nullptr); target = source; }
  expect_loaded(source);
}

TEST_F(Assignment, SelfAssignmentChangesNothing) {
  A a(kLoaded);
  A &alias = a;
  // An assignment that released its own texts before copying the other side's would destroy the
  // very texts it is about to read.
  a = alias;
  expect_loaded(a);
}

// The source's texts are NULL here. They must replace the loaded ones and not be skipped as
// nothing to copy, or the target would still answer with "host".
TEST_F(Assignment, FromAnEmptyAnalyzerEmptiesTheTarget) {
  A target(kLoaded);
  const A empty("");
  target = empty;
  expect_empty(target);
  A copy(empty);
  expect_empty(copy);
}

// After the first round both sides hold the loaded settings, so the later rounds replace texts by
// equal ones. Each assignment has to give up the old texts exactly once: never would leak, twice
// would be a double free.
TEST_F(Assignment, BackAndForth) {
  A a(kLoaded), b("(-server_port=2)");
  for (int i = 0; i < 10; ++i) {
    b = a;
    a = b;
  }
  expect_loaded(a);
  expect_loaded(b);
}

// Comparison, both directions of the operator and the C function.
struct CompareCase {
  // Either side may be NULL. The C function receives these pointers as they are.
  const char *left;
  const char *right;
  int leftToRight;  // left == right
  int rightToLeft;  // right == left
};

void PrintTo(const CompareCase &c, std::ostream *os) {
  *os << (c.left ? c.left : "NULL") << " vs " << (c.right ? c.right : "NULL");
}

// Parameterised like Getters, with a pair of strings in place of one.
class Comparison : public ::testing::TestWithParam<CompareCase> {};

// The operator asks only for the texts that its left side has set, so swapping the sides can
// change the answer. The C function takes the strings themselves and accepts a match in either
// direction, which makes its own answer independent of the order.
TEST_P(Comparison, IsOneSidedAndTheCFunctionTriesBoth) {
  const CompareCase &c = GetParam();
  A left(c.left), right(c.right);
  EXPECT_EQ(left == right, c.leftToRight);
  EXPECT_EQ(right == left, c.rightToLeft);
  // Exactly 1 or 0, since the function's result is compared by value and another nonzero number
  // would not do. In the first case below the operator gives 1 and 0, so both calls of the
  // function must give 1.
  int either = (c.leftToRight || c.rightToLeft) ? 1 : 0;
  EXPECT_EQ(conduo_cmp_connection_string(c.left, c.right), either);
  EXPECT_EQ(conduo_cmp_connection_string(c.right, c.left), either);
}

// In the first pair the right side names a server and the left does not: from left to right that
// name is never asked for, from right to left it meets nothing and fails. Type and port are always
// compared, defaults included, so NULL against type 0 fails both ways because 4294967295 is not 0.
INSTANTIATE_TEST_SUITE_P(
    Analyzer, Comparison,
    ::testing::Values(
        // A text absent on the left is skipped.
        CompareCase{"(-server_type=0)(-server_port=80)", "(-server_type=0)(-server_port=80)(-server_name=H)", 1, 0},
        CompareCase{"(-server_type=0)(-server_port=5000)", "(-server_type=0)(-server_port=5001)", 0, 0},
        CompareCase{"(-server_type=0)(-server_port=80)", "(-server_type=8)(-server_port=80)", 0, 0},
        // Names without case; IP names, user data and nested strings exactly.
        CompareCase{"(-server_name=HOST)", "(-server_name=host)", 1, 1},
        CompareCase{"(-server_full_name=H.D)", "(-server_full_name=h.d)", 1, 1},
        CompareCase{"(-server_ip_name=a)", "(-server_ip_name=A)", 0, 0},
        CompareCase{"(-user_extra_data=x)", "(-user_extra_data=X)", 0, 0},
        CompareCase{"(-extra_cmd_line=[-a=b])", "(-extra_cmd_line=[-a=B])", 0, 0},
        CompareCase{"(-extra_cmd_line=[-a=b])", "(-extra_cmd_line=[-a=b])", 1, 1},
        // Each side sets a text the other lacks.
        CompareCase{"(-server_name=h)", "(-server_ip_name=1.2.3.4)", 0, 0},
        // Settings outside the comparison do not count.
        CompareCase{"(-server_port=1)(-server_fd_primary=2)(-proxy_configuration_on)", "(-server_port=1)", 1, 1},
        // NULL and empty strings are empty analyzers: type -1, port 0.
        CompareCase{nullptr, nullptr, 1, 1},
        CompareCase{nullptr, "", 1, 1},
        CompareCase{nullptr, "(-server_name=h)", 1, 0},
        CompareCase{nullptr, "(-server_type=0)", 0, 0}));

}  // namespace
