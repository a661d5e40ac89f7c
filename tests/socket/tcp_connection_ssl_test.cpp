// A connection whose associator holds an SSL session reads through it:
// frames cut from the session's bytes, the peer's close, a broken record
// (-59902 with the session's error text), and a session that could not be
// set up, through which nothing is ever read in the clear. Real OpenSSL
// through the SSL library, on a loopback connection.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "frames.h"
#include "loopback.h"
#include "platform/sockets.h"
#include "socket/socket_associator.h"
#include "socket/tcp_connection.h"
#include "stage.h"
#include "test_certs.h"
#include "test_transport.h"

namespace {

using test_support::frame;
using test_support::TestCerts;

constexpr int kTcpType = 0;

class ConnectionSsl : public test_support::LoopTest {
 protected:
  static void SetUpTestSuite() { TestCerts::Get().TrustTestAuthority(); }

  void SetUp() override {
    LoopTest::SetUp();
    StartThread();
    owner = new test_support::TestServer(CConduoCommandAnalyzer(nullptr), 0, 0, &notified, test_support::count_notify,
                                         &errors, test_support::record_error, kTcpType);
    client = new CSocketAssociator(pair.client, loop);
    server = new CSocketAssociator(pair.server, loop);
    connection = new CTcpConnection(0, 0);
    connection->socket = pair.server;
    connection->owner = owner;
    connection->SetAssociator(server);
  }
  void TearDown() override {
    // The connection closes the server's socket; the pair must not again.
    delete connection;
    pair.server = -1;
    server->RequestDestruction();
    client->Detach();
    client->RequestDestruction();
    delete owner;
    LoopTest::TearDown();
  }

  std::string Config(const std::string &name, const std::string &text) {
    std::string path = dir.file(name);
    test_support::write_file(path, text);
    chmod(path.c_str(), 0600);
    return path;
  }
  // Both handshakes, stepped in turn until each is done.
  void ShakeHands() {
    const TestCerts &certs = TestCerts::Get();
    std::string serverConfig =
        Config("server.ini", "PrivateKeyFileName = " + certs.serverKey() + "\nCertificateFileName = " + certs.serverCert() + "\n");
    ASSERT_EQ(server->InitSsl(2, serverConfig.c_str(), 0), 0) << server->GetSslErrorText();
    ASSERT_EQ(client->InitSsl(1, Config("client.ini", "").c_str(), 0), 0) << client->GetSslErrorText();
    int c = 1, s = 1;
    for (int i = 0; i < 5000 && (c == 1 || s == 1); ++i) {
      if (c == 1) c = client->ConnectSsl("localhost");
      if (s == 1) s = server->AcceptSsl();
      if (c == 1 || s == 1) usleep(200);
    }
    ASSERT_EQ(c, 0) << client->GetSslErrorText();
    ASSERT_EQ(s, 0) << server->GetSslErrorText();
  }
  void Send(const std::string &bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      int n = client->WriteSsl(bytes.data() + sent, static_cast<int>(bytes.size() - sent));
      ASSERT_GE(n, 0) << client->GetSslErrorText();
      if (n == 0) usleep(200);
      sent += static_cast<std::size_t>(n);
    }
  }
  // Read events, as an owner makes them, until `done` (bounded).
  template <typename Done>
  void ReadUntil(Done done) {
    for (int i = 0; i < 2000 && !done(); ++i) {
      while (connection->Receive()) {
        while (connection->hasData) {
          if (connection->ProcessBuffer())
            messages.emplace_back(connection->GetMessage(), static_cast<std::size_t>(connection->GetMessageSize()));
        }
      }
      if (!done()) usleep(500);
    }
  }

  test_support::LoopbackPair pair{closesocket};  // its ends are selected through the socket layer
  test_support::TempDir dir;
  test_support::TestServer *owner = nullptr;
  CSocketAssociator *client = nullptr;
  CSocketAssociator *server = nullptr;
  CTcpConnection *connection = nullptr;
  std::vector<std::string> messages;
};

TEST_F(ConnectionSsl, FramesAreCutFromTheSessionUntilThePeerCloses) {
  ShakeHands();
  std::string big(30000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  Send(frame("one") + frame("") + frame(big) + frame("last"));
  ReadUntil([&] { return messages.size() == 4; });
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0], "one");
  EXPECT_EQ(messages[1], "");
  EXPECT_TRUE(messages[2] == big);
  EXPECT_EQ(messages[3], "last");
  EXPECT_EQ(connection->alive, 1);

  pair.CloseClient();
  ReadUntil([&] { return connection->alive == 0; });
  EXPECT_EQ(connection->state, CTcpConnection::CLOSED);
  EXPECT_TRUE(errors.empty());  // a close, not a failure
}

TEST_F(ConnectionSsl, ABrokenRecordIsReportedWithTheSessionsText) {
  ShakeHands();
  Send(frame("fine"));
  ReadUntil([&] { return messages.size() == 1; });
  ASSERT_TRUE(test_support::send_all(pair.client, std::string(64, '\x17')));  // no record of this session
  ReadUntil([&] { return connection->alive == 0; });
  EXPECT_EQ(connection->alive, 0);
  ASSERT_EQ(Codes(), std::vector<int>{-59902});
  EXPECT_EQ(errors[0].text.rfind("an SSL read failed: ", 0), 0u) << errors[0].text;
  EXPECT_GT(errors[0].text.size(), std::string("an SSL read failed: ").size());
}

// A session that could not be set up leaves the socket to SSL all the
// same: the plain frame waiting in it is never taken.
TEST_F(ConnectionSsl, NothingIsReadInTheClearAfterAFailedSetUp) {
  const std::string config = Config("server.ini", "PrivateKeyFileName = /no/such.key\nCertificateFileName = /no/such.pem\n");
  EXPECT_NE(server->InitSsl(2, config.c_str(), 0), 0);
  ASSERT_TRUE(server->HasSsl());
  ASSERT_TRUE(test_support::send_all(pair.client, frame("plain text")));
  for (int i = 0; i < 1000; ++i) {
    unsigned long waiting = 0;
    if (ioctlsocket(pair.server, FIONREAD, &waiting) == 0 && waiting > 0) break;
    usleep(1000);
  }
  EXPECT_EQ(connection->Receive(), 0);
  EXPECT_EQ(connection->alive, 0);
  EXPECT_EQ(Codes(), std::vector<int>{-59902});
  unsigned long waiting = 0;
  ASSERT_EQ(ioctlsocket(pair.server, FIONREAD, &waiting), 0);
  EXPECT_EQ(waiting, 4u + 10u);  // still there, unread
}

}  // namespace
