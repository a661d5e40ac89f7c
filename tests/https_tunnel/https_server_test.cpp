// The HTTPS server through the C interface: the info strings of its two
// modes, the port a mode-1 server listens on, a server of any other state,
// and a mode-2 server that finds no tunnel of this thread to read on.
#include <gtest/gtest.h>

#include <string>

#include "https_fixture.h"
#include "https_tunnel/https_server.h"

namespace {

using https_test::Inbox;

class HttpsServer : public https_test::HttpsTest {
 protected:
  static std::string InnerInfo(Inbox *inbox) {
    return conduo_get_server_info_string(static_cast<CHttpsServer *>(server_of(inbox->server))->Inner());
  }
};

TEST_F(HttpsServer, ModeOneListensOnOfwPortAndWrapsTheInnerInfoString) {
  struct Row {
    const char *string;
    int maxMsgSize, maxMsgsNum;
    const char *limits;  // what the outer and the inner info string carry of them
  };
  const Row rows[] = {
      {"", 0, 0, ""},
      // The string's own port is not where the proxy's tunnels arrive.
      {"(-server_port=7)(-server_fd_primary=1)", 100, 5, "(-allowed_msg_size=100)(-allowed_msgs_num=5)"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.string);
    Inbox *a = ServeHttps(row.string, row.maxMsgSize, row.maxMsgsNum);
    ASSERT_NE(a->server, nullptr);
    const std::string inner = InnerInfo(a);
    EXPECT_EQ(fd_test::port_of(inner), ofwPort);
    EXPECT_EQ(inner.rfind(std::string("(-server_type=8)") + row.limits, 0), 0u) << inner;

    std::string nested = inner;
    for (char &c : nested) c = c == '(' ? '[' : c == ')' ? ']' : c;
    EXPECT_EQ(Info(a), std::string("(-server_type=9)") + row.limits + "(-extra_cmd_line=" + nested +
                           ")(-server_fd_primary=2)");
    EXPECT_EQ(https_test::nested_port(Info(a)), ofwPort);
    // Opened as a client, the string asks for the proxy tunnel.
    EXPECT_EQ(CConduoCommandAnalyzer(Info(a).c_str()).GetServerState(), 2);
    EXPECT_GE(Raw(inner), 0);
    Delete(a);
  }
  EXPECT_TRUE(errors.empty());
}

TEST_F(HttpsServer, AnyOtherStateHasNoInnerServerAndReceivesNothing) {
  for (const char *string : {"(-server_fd_secondary=4)", "(-server_fd_secondary=3)"}) {
    SCOPED_TRACE(string);
    Inbox *s = ServeHttps(string, 64, 0);
    ASSERT_NE(s->server, nullptr);
    EXPECT_EQ(Info(s), "(-server_type=9)(-allowed_msg_size=64)");
    EXPECT_EQ(conduo_get_next_msg_size(s->server), -300);
    char *data = nullptr;
    EXPECT_EQ(conduo_receive_message_ex(s->server, &data), -300);
    char buffer[8];
    EXPECT_EQ(conduo_receive_message(s->server, buffer, sizeof buffer), -300);
    EXPECT_EQ(conduo_flush_server(s->server), 0);
  }
  EXPECT_TRUE(errors.empty());
}

TEST_F(HttpsServer, ModeTwoWithoutATunnelOfThisThreadIsNotCreated) {
  struct Row {
    const char *name;
    std::string configure;          // the string's configure_path item
    std::vector<std::string> has;   // in the converted inner string
    std::vector<std::string> lacks;
  };
  const std::string proxy = ProxyAttributes(3128);
  const Row rows[] = {
      // The attributes are disabled: no host, and the empty port text reads 0.
      {"no attributes", "", {" -server_port 0 ", " -server_fd_primary 2 ", " -tcp_tunnel_configuration_on "},
       {"server_name", "server_ip_name", "configure_path"}},
      {"a proxy", "(-configure_path=" + proxy + ")",
       {" -server_ip_name 127.0.0.1 ", " -server_port 3128 ", " -configure_path " + proxy},
       {"server_name "}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    errors.clear();
    const std::string string = "(-server_type=9)(-server_fd_primary=2)(-server_name=far)" + row.configure;
    Inbox *s = ServeHttps(string);
    EXPECT_EQ(s->server, nullptr);
    ASSERT_EQ(Codes(), (std::vector<int>{-59989, -59927}));
    // The secondary server's report names the string it looked for.
    for (const std::string &item : row.has) EXPECT_NE(errors[0].text.find(item), std::string::npos) << errors[0].text;
    for (const std::string &item : row.lacks) EXPECT_EQ(errors[0].text.find(item), std::string::npos) << errors[0].text;
  }
}

}  // namespace
