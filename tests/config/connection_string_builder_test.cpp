/*
 * Checks the text that the builder appends item by item, first against exact strings and then by
 * handing it to the analyzer and reading every value back. The common rule is that an item is
 * either carried unchanged or left out whole, because of its characters or because it would pass
 * the length limit. Refusals are observed through the debug log, which a fixture switches on by
 * way of global state. A last test covers the function that sorts host strings into three kinds.
 */
#include <gtest/gtest.h>

#include <conduo/command_analyzer.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>

#include "config/connection_string_builder.h"
#include "runtime/debug_log.h"
#include "stage.h"

namespace {

using B = CConnectionStringBuilder;

struct FormCase {
  const char *name;
  // Gets a fresh builder and makes all the calls of the case on it.
  std::function<void(B &)> add;
  const char *expected;
};

// Prints the name alone; a std::function has no readable form for the failure message.
void PrintTo(const FormCase &c, std::ostream *os) { *os << c.name; }

class Forms : public ::testing::TestWithParam<FormCase> {};

// A new builder must already answer with an empty text, not NULL, before anything is added.
TEST_P(Forms, AreAppendedExactly) {
  B builder;
  EXPECT_STREQ(builder.GetString(), "");
  GetParam().add(builder);
  EXPECT_STREQ(builder.GetString(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Builder, Forms,
    ::testing::Values(
        FormCase{"InOrderOfTheCalls",
                 [](B &b) {
                   // Items stand in the order of the calls with nothing between them.
                   b.AddServerType(8);
                   b.AddServerPort(5000);
                   b.AddProxyConfigurationOn();
                 },
                 "(-server_type=8)(-server_port=5000)(-proxy_configuration_on)"},
        FormCase{"Integers",
                 [](B &b) {
                   // Zero and negative numbers are written like any other and are not taken for
                   // "not set". INT_MIN is the longest int, 11 characters with its sign, and has
                   // no positive counterpart to convert through.
                   b.AddAllowedMsgSize(-1);
                   b.AddAllowedMsgsNum(0);
                   b.AddHttpSecondaryChannel(1);
                   b.AddHttpNdPort(2);
                   b.AddHttpDummyPort(3);
                   b.AddHttpPort(4);
                   b.AddHttpsPort(5);
                   b.AddLlServerIndex(-6);
                   b.AddClientNumber(INT_MIN);
                 },
                 "(-allowed_msg_size=-1)(-allowed_msgs_num=0)(-http_secondary_channel=1)(-http_nd_port=2)"
                 "(-http_dummy_port=3)(-http_port=4)(-https_port=5)(-ll_server_index=-6)"
                 "(-ClientNumber=-2147483648)"},
        FormCase{"Flags",
                 [](B &b) {
                   // A flag is its key alone, without "=", because its presence is the value.
                   b.AddHttpConfigurationOn();
                   b.AddHttpsConfigurationOn();
                   b.AddTcpTunnelConfigurationOn();
                   b.AddSharedMemoryNotGlobal();
                   b.AddUseDefaultConfigurationPath();
                 },
                 "(-http_configuration_on)(-https_configuration_on)(-tcp_tunnel_configuration_on)"
                 "(-shared_memory_not_global)(-use_default_configuration_path)"},
        FormCase{"NamesOnlyWhenSet",
                 [](B &b) {
                   // For these four keys an empty text and a NULL add nothing, so the analyzer
                   // will report NULL and not an empty name.
                   b.AddServerName("");
                   b.AddServerName(nullptr);
                   b.AddServerFullName("");
                   b.AddServerIpName(nullptr);
                   b.AddGuidIdentifier("");
                   b.AddServerName("h");
                   b.AddServerFullName("h.d");
                   b.AddServerIpName("1.2.3.4");
                   // The value may contain "=", since only the first one in an item separates key
                   // and value.
                   b.AddGuidIdentifier("Qx+_w==");
                 },
                 "(-server_name=h)(-server_full_name=h.d)(-server_ip_name=1.2.3.4)(-guid_identifier=Qx+_w==)"},
        FormCase{"OtherTextsAlsoWhenEmpty",
                 [](B &b) {
                   // Here an empty text is a value and is written as "(-configure_path=)", which
                   // reads back as empty and not as NULL.
                   b.AddConfigurePath("");
                   b.AddHttpSectionName("s");
                   b.AddHttpAcceptorName("");
                   b.AddUserExtraData("a=b");
                   b.AddConfigurePath(nullptr);  // a NULL cannot be carried
                 },
                 "(-configure_path=)(-http_section_name=s)(-http_acceptor_name=)(-user_extra_data=a=b)"},
        FormCase{"ServerStateUnderItsKey",
                 [](B &b) {
                   // States 1 and 2 go under the primary key, 3 and 4 under the secondary one. The
                   // values -1, 0 and 5 at the edges of the loop add nothing.
                   for (int state = -1; state <= 5; ++state) b.AddServerFd(state);
                 },
                 "(-server_fd_primary=1)(-server_fd_primary=2)(-server_fd_secondary=3)(-server_fd_secondary=4)"},
        FormCase{"NestedStringInBrackets", [](B &b) { b.AddExtraCmdLine("(-server_type=8)(-server_port=7)"); },
                 "(-extra_cmd_line=[-server_type=8][-server_port=7])"}));

// Everything the builder writes, read back by the analyzer.
TEST(Builder, AnalyzerReadsBackEveryItem) {
  // Shares type, IP name and port with the outer string but gives them other values, so a nested
  // item that leaked into the outer settings would be noticed.
  B inner;
  inner.AddServerType(8);
  inner.AddServerIpName("10.0.0.1");
  inner.AddServerPort(7);
  B b;
  b.AddServerType(9);
  b.AddServerPort(-5);
  b.AddAllowedMsgSize(100);
  b.AddAllowedMsgsNum(-1);
  b.AddServerFd(4);
  b.AddHttpSecondaryChannel(1);
  b.AddHttpNdPort(81);
  b.AddHttpDummyPort(82);
  b.AddHttpPort(83);
  b.AddHttpsPort(84);
  // The analyzer's default for this index is -1, so reading 0 proves that the item arrived.
  b.AddLlServerIndex(0);
  b.AddClientNumber(12);
  b.AddProxyConfigurationOn();
  b.AddHttpConfigurationOn();
  b.AddHttpsConfigurationOn();
  b.AddTcpTunnelConfigurationOn();
  b.AddSharedMemoryNotGlobal();
  b.AddUseDefaultConfigurationPath();
  b.AddServerName("host");
  b.AddServerFullName("host.example");
  b.AddServerIpName("192.0.2.1");
  b.AddGuidIdentifier("abc+_=");
  b.AddConfigurePath("/etc/conduo/comm.ini");
  b.AddHttpSectionName("Section");
  b.AddHttpAcceptorName("");
  b.AddUserExtraData("k=v");
  // The parentheses of the inner string travel as brackets and are turned back by the analyzer, so
  // the result can be compared with the inner text directly.
  b.AddExtraCmdLine(inner.GetString());

  CConduoCommandAnalyzer a(b.GetString());
  EXPECT_EQ(a.GetChannelType(), 9u);
  EXPECT_EQ(a.GetServerPortNumber(), -5);
  EXPECT_EQ(a.GetMessageSizeLimit(), 100);
  EXPECT_EQ(a.GetMessagesNumLimit(), -1);
  EXPECT_EQ(a.GetServerState(), 4);
  EXPECT_EQ(a.IsHttpSecondaryChannel(), 1);
  EXPECT_EQ(a.GetNDPort(), 81);
  EXPECT_EQ(a.GetDummyPort(), 82);
  EXPECT_EQ(a.GetHttpPort(), 83);
  EXPECT_EQ(a.GetHttpsPort(), 84);
  EXPECT_EQ(a.Get_LL_ServerIndex(), 0);
  EXPECT_EQ(a.GetClientNumber(), 12);
  EXPECT_EQ(a.IsUnderProxyConfiguration(), 1);
  EXPECT_EQ(a.IsUnderHttpConfiguration(), 1);
  EXPECT_EQ(a.IsUnderHttpsConfiguration(), 1);
  EXPECT_EQ(a.IsUnderFakeHttpConfiguration(), 1);
  // The flag works in reverse: its presence turns the default of 1 into 0.
  EXPECT_EQ(a.IsShememGlobal(), 0);
  EXPECT_TRUE(a.UseDefaultConfigurePath());
  EXPECT_STREQ(a.GetServerName(), "host");
  EXPECT_STREQ(a.GetServerFullName(), "host.example");
  EXPECT_STREQ(a.GetServerIp(), "192.0.2.1");
  EXPECT_STREQ(a.GetGuidIdentifier(), "abc+_=");
  EXPECT_STREQ(a.GetConfigurePath(), "/etc/conduo/comm.ini");
  EXPECT_STREQ(a.GetSectionName(), "Section");
  EXPECT_STREQ(a.GetAcceptorName(), "");
  EXPECT_STREQ(a.GetUserExtraData(), "k=v");
  EXPECT_STREQ(a.GetExtraCmdLine(), inner.GetString());

  // The nested string opens as the inner server.
  CConduoCommandAnalyzer nested(a.GetExtraCmdLine());
  EXPECT_EQ(nested.GetChannelType(), 8u);
  EXPECT_STREQ(nested.GetServerIp(), "10.0.0.1");
  EXPECT_EQ(nested.GetServerPortNumber(), 7);
}

// A fixture that turns the debug log on, so that refusals can be seen.
class Refusals : public ::testing::Test {
 protected:
  // Both steps change state of the whole process, not of the fixture, so TearDown has to undo them
  // for the tests that follow.
  void SetUp() override {
    g_debugSeverity = 1;
    debug_log_open(dir_.file("log.txt").c_str());
  }
  void TearDown() override {
    debug_log_close();
    g_debugSeverity = -1;
  }
  // Called while the log is still open, so it sees what has reached the file by then.
  std::string log() const { return test_support::read_file(dir_.file("log.txt")); }

  // As a member it outlives TearDown, so the log is closed before the directory object is
  // destroyed.
  test_support::TempDir dir_;
};

// Values that would read back as something else are left out and logged by
// key, never with the value itself.
TEST_F(Refusals, ValuesThatCannotTravelAreLeftOut) {
  // Each of these would change meaning on the way: a blank ends the value, brackets come back as
  // parentheses, "-key" looks like a key, and the last one would add a port item of its own.
  const char *texts[] = {"a b", "a\tb", "a\nb", "a\rb", "a(b", "a)b", "a[b", "a]b", "-key", "x)(-server_port=1"};
  for (const char *value : texts) {
    B b;
    b.AddServerType(1);
    b.AddServerName(value);
    b.AddServerFullName(value);
    b.AddServerIpName(value);
    b.AddGuidIdentifier(value);
    b.AddConfigurePath(value);
    b.AddHttpSectionName(value);
    b.AddHttpAcceptorName(value);
    b.AddUserExtraData(value);
    b.AddServerPort(2);
    // The items before and after the refused ones are intact, so a refusal neither damages the
    // text nor stops later calls.
    EXPECT_STREQ(b.GetString(), "(-server_type=1)(-server_port=2)") << value;
  }
  // Parentheses are allowed in a nested string, but brackets are not: "[-a=b]" would come back as
  // "(-a=b)".
  const char *nested[] = {"(-a=b c)", "(-a=[b])", "[-a=b]", "-key", "(-a=b)\t"};
  for (const char *value : nested) {
    B b;
    b.AddExtraCmdLine(value);
    EXPECT_STREQ(b.GetString(), "") << value;
  }
  std::string text = log();
  for (const char *key : {"server_name", "server_full_name", "server_ip_name", "guid_identifier", "configure_path",
                          "http_section_name", "http_acceptor_name", "user_extra_data", "extra_cmd_line"}) {
    EXPECT_NE(text.find(std::string("item ") + key + " left out"), std::string::npos) << key;
  }
  // "a b" is the first refused value and stands here for the rule that values stay out of the log.
  EXPECT_EQ(text.find("a b"), std::string::npos);
}

// What is written reads back as it was, including values that look odd.
TEST(Builder, ValuesThatTravelReadBackUnchanged) {
  // A leading dash is accepted when it stands alone or a digit follows, unlike "-key" above. A
  // vertical tab does not separate items, and bytes above 127 pass unchanged.
  const char *texts[] = {"", "=", "a=b=c", "-", "-1", "-1x", "C:/dir/file.ini", "+/_=", "a\vb", "\xc3\xa9t\xc3\xa9"};
  for (const char *value : texts) {
    B b;
    b.AddUserExtraData(value);
    b.AddConfigurePath(value);
    CConduoCommandAnalyzer a(b.GetString());
    EXPECT_STREQ(a.GetUserExtraData(), value) << b.GetString();
    EXPECT_STREQ(a.GetConfigurePath(), value) << b.GetString();
  }
  // ")(" shows that parentheses need not be balanced: they are swapped one by one, to "][" and
  // back.
  const char *nested[] = {"", "(-a=b)", ")(", "(-x=(y))", "(-server_type=8)(-user_extra_data=p=q)", "uuid+_=="};
  for (const char *value : nested) {
    B b;
    b.AddExtraCmdLine(value);
    CConduoCommandAnalyzer a(b.GetString());
    EXPECT_STREQ(a.GetExtraCmdLine(), value) << b.GetString();
  }
}

// The text never passes 1023 characters, and an item that does not fit is
// left out whole.
TEST_F(Refusals, AnItemThatDoesNotFitIsLeftOutWhole) {
  const std::string prefix = "(-user_extra_data=";
  // With room for 16 the filler makes 1007 characters and the port item brings the text to exactly
  // 1023. With room for 15 it would reach 1024, so it must be left out.
  for (std::size_t room : {0u, 1u, 15u, 16u, 17u}) {  // "(-server_port=7)" is 16 characters
    B b;
    b.AddUserExtraData(std::string(1023 - room - prefix.size() - 1, 'x').c_str());
    ASSERT_EQ(std::strlen(b.GetString()), 1023 - room);
    b.AddServerPort(7);
    std::string text = b.GetString();
    if (room >= 16) {
      EXPECT_EQ(text.size(), 1023 - room + 16);
      EXPECT_EQ(CConduoCommandAnalyzer(text.c_str()).GetServerPortNumber(), 7);
    } else {
      EXPECT_EQ(text.size(), 1023 - room) << room;
      EXPECT_EQ(text.back(), ')');
    }
    // Neither of these items fits into what is left in any round, as they need 25 and 24
    // characters.
    b.AddProxyConfigurationOn();
    b.AddExtraCmdLine("(-a=1)");
    EXPECT_LE(std::strlen(b.GetString()), 1023u);
  }
  B b;
  std::string huge(5000, 'y');
  b.AddServerType(1);
  b.AddUserExtraData(huge.c_str());
  b.AddExtraCmdLine(("(-a=" + huge + ")").c_str());
  b.AddServerName(huge.c_str());
  EXPECT_STREQ(b.GetString(), "(-server_type=1)");
  // This entry comes from the rounds with room for 0, 1 and 15 characters, where the port was
  // refused.
  EXPECT_NE(log().find("item server_port left out"), std::string::npos);
}

TEST(Builder, ClassifiesHostStrings) {
  // 1 a plain name, 2 a full name, 3 an IP address.
  struct {
    const char *host;
    int kind;
  } cases[] = {
      {"", 1},      {"proxy", 1},   {"1234", 1},     {nullptr, 1},    {"10.0.0.1", 3},
      {".", 3},     {"1..2", 3},    {"ab.cd", 2},    {"10.0.0.x", 2}, {"x.10.0.0", 2},
  };
  // A host without a dot is plain, even "1234". With a dot it is an address if all else is digits,
  // otherwise a full name. The number of parts is not looked at, so "." and "1..2" count as
  // addresses.
  for (const auto &c : cases) EXPECT_EQ(classify_host_string(c.host), c.kind) << (c.host ? c.host : "NULL");
}

}  // namespace
