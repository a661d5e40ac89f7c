// SSL on a primary server's connections, with real OpenSSL through the SSL
// library and certificates made for the test: a plain hello that asks for
// SSL and the handshake right behind it in the socket, a connection that
// opens with the handshake, client authentication, SSL switched off, and a
// synchronous secondary client writing through the connection's session.
// The far side is a test-made associator stepping the client handshake.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "../socket/frames.h"
#include "fullduplex_fixture.h"
#include "loopback.h"
#include "platform/sockets.h"
#include "runtime/debug_log.h"
#include "socket/socket_associator.h"
#include "stage.h"
#include "test_certs.h"

namespace {

using fd_test::Inbox;
using test_support::frame;
using test_support::TestCerts;

constexpr char kUuid[] = "SslSslSsl0123456789+_==z";  // 24 characters

class FullDuplexSsl : public fd_test::FullDuplexTest {
 protected:
  static void SetUpTestSuite() { TestCerts::Get().TrustTestAuthority(); }

  void SetUp() override {
    FullDuplexTest::SetUp();
    SslOn(true);
  }
  void TearDown() override {
    if (tls) {
      tls->Detach();
      tls->RequestDestruction();
    }
    unsetenv("CONDUO_ATTRIBUTES_FILE");
    FullDuplexTest::TearDown();
  }

  std::string File(const std::string &name, const std::string &text) {
    std::string path = dir.file(name);
    test_support::write_file(path, text);
    chmod(path.c_str(), 0600);
    return path;
  }
  // The attribute "SSL" of the default source.
  void SslOn(bool on) {
    setenv("CONDUO_ATTRIBUTES_FILE", File("default.ini", on ? "SSL = True\n" : "SSL = False\n").c_str(), 1);
  }
  std::string ServerString(bool clientAuthentication = false) {
    const TestCerts &certs = TestCerts::Get();
    std::string config = File("server.ini", "PrivateKeyFileName = " + certs.serverKey() + "\nCertificateFileName = " +
                                                certs.serverCert() + "\n" +
                                                (clientAuthentication ? "ClientAuthentication = True\n" : ""));
    return "(-server_port=0)(-configure_path=" + config + ")";
  }

  // A raw connection to the server, with the far side's SSL session on it.
  void Connect(Inbox *a, bool clientCertificate = false) {
    raw = Raw(Info(a));
    ASSERT_GE(raw, 0);
    test_support::set_nonblocking(raw);
    tls = new CSocketAssociator(raw, loop);
    const TestCerts &certs = TestCerts::Get();
    std::string config = clientCertificate ? File("client.ini", "ClientCertificate = True\nPrivateKeyFileName = " +
                                                                    certs.clientKey() + "\nCertificateFileName = " +
                                                                    certs.clientCert() + "\n")
                                           : File("client.ini", "");
    ASSERT_EQ(tls->InitSsl(1, config.c_str(), 0), 0) << tls->GetSslErrorText();
  }
  // Steps the client handshake while the server's loop runs.
  bool ShakeHands() {
    int step = 1;
    RunUntil([&] {
      if (step == 1) step = tls->ConnectSsl("localhost");
      return step != 1;
    });
    EXPECT_EQ(step, 0) << tls->GetSslErrorText();
    return step == 0;
  }
  void Write(const std::string &bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      int n = tls->WriteSsl(bytes.data() + sent, static_cast<int>(bytes.size() - sent));
      ASSERT_GE(n, 0) << tls->GetSslErrorText();
      sent += static_cast<std::size_t>(n);
      if (n == 0) ivo_response_loop_run_once(loop, 1);
    }
  }
  // What the far side reads through its session, up to `size` bytes.
  std::string Read(std::size_t size) {
    std::string got;
    char buffer[4096];
    RunUntil([&] {
      for (int n; (n = tls->ReadSsl(buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
      return got.size() >= size;
    });
    return got;
  }
  bool Dropped(Inbox *a) {
    return RunUntil([&] { return ServerOf(a)->ConnectionCount() == 0; });
  }

  test_support::TempDir dir;
  int raw = -1;
  CSocketAssociator *tls = nullptr;
};

TEST_F(FullDuplexSsl, AHelloAskingForSslIsFollowedByTheHandshake) {
  Inbox *a = Serve(ServerString());
  ASSERT_NE(a->server, nullptr);
  Connect(a);
  // The hello and the first handshake flight wait in the socket together:
  // the server reads the hello exactly and leaves the rest to SSL.
  ASSERT_TRUE(test_support::send_all(raw, frame(std::string(kUuid) + "1")));
  ASSERT_EQ(tls->ConnectSsl("localhost"), 1);
  ASSERT_TRUE(ShakeHands());
  Write(frame("secret one") + frame("secret two"));
  ASSERT_TRUE(ReceiveCount(a, 2));
  EXPECT_EQ(a->messages, (std::vector<std::string>{"secret one", "secret two"}));

  // The secondary client writes through the connection's session.
  conduo_client_t *client =
      Open("(-server_type=8)(-server_name=localhost)(-server_fd_secondary=4)(-guid_identifier=" + std::string(kUuid) + ")");
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(conduo_post_message(client, "reply", 5), 0);
  EXPECT_EQ(Read(9), frame("reply"));
  EXPECT_TRUE(errors.empty());
}

TEST_F(FullDuplexSsl, AConnectionThatOpensWithAHandshakeGetsSsl) {
  struct Row {
    const char *name;
    bool clientAuthentication;
  };
  for (const Row &row : {Row{"plain", false}, Row{"with client authentication", true}}) {
    SCOPED_TRACE(row.name);
    Inbox *a = Serve(ServerString(row.clientAuthentication));
    ASSERT_NE(a->server, nullptr);
    Connect(a, row.clientAuthentication);
    ASSERT_TRUE(ShakeHands());
    // The hello inside the session registers like a plain one, and passes
    // client authentication: the connection runs SSL.
    Write(frame(std::string(kUuid) + "0") + frame("inside"));
    ASSERT_TRUE(ReceiveCount(a, 1));
    EXPECT_EQ(a->messages, std::vector<std::string>{"inside"});
    CSocketAssociator *shared = channel_table_find(kUuid);
    ASSERT_NE(shared, nullptr);
    EXPECT_TRUE(shared->HasSsl());
    EXPECT_TRUE(errors.empty());
    tls->Detach();
    tls->RequestDestruction();
    tls = nullptr;
    Delete(a);
  }
}

TEST_F(FullDuplexSsl, WithSslSwitchedOffAskingForItLosesTheConnection) {
  SslOn(false);
  struct Row {
    const char *name;
    bool handshakeFirst;
  };
  for (const Row &row : {Row{"a hello ending in 1", false}, Row{"a handshake first", true}}) {
    SCOPED_TRACE(row.name);
    Inbox *a = Serve(ServerString());
    ASSERT_NE(a->server, nullptr);
    test_support::TempDir logDir;
    const std::string path = logDir.file("trace");
    debug_log_open(path.c_str());
    int severity = g_debugSeverity.exchange(5);
    Connect(a);
    if (!row.handshakeFirst) {
      ASSERT_TRUE(test_support::send_all(raw, frame(std::string(kUuid) + "1")));
    }
    EXPECT_EQ(tls->ConnectSsl("localhost"), 1);
    ASSERT_TRUE(RunUntil([&] { return ServerOf(a)->ConnectionCount() == 1; }));
    EXPECT_TRUE(Dropped(a));
    g_debugSeverity = severity;
    debug_log_close();
    EXPECT_NE(test_support::read_file(path).find(
                  "SSL connection was not allowed.\n\t-> Reason: SSL mode is disabled in agent configuration\n"),
              std::string::npos);
    EXPECT_TRUE(errors.empty());  // not reported: only written to the log
    EXPECT_TRUE(a->messages.empty());
    tls->Detach();
    tls->RequestDestruction();
    tls = nullptr;
    Delete(a);
  }
}

TEST_F(FullDuplexSsl, AFailedHandshakeIsReportedAndDropsTheConnection) {
  Inbox *a = Serve(ServerString());
  ASSERT_NE(a->server, nullptr);
  raw = Raw(Info(a));
  // Bytes that are no plain hello and no SSL handshake either.
  ASSERT_TRUE(RunUntil([&] { return ServerOf(a)->ConnectionCount() == 1; }));
  ASSERT_TRUE(test_support::send_all(raw, std::string("\x16\x03\x01\x00\x05hello", 10)));
  EXPECT_TRUE(Dropped(a));
  ASSERT_EQ(Codes(), std::vector<int>{-59904});
  EXPECT_GT(errors[0].text.size(), std::string("the SSL accept failed: ").size()) << errors[0].text;
}

}  // namespace
