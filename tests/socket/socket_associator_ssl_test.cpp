// SSL on socket associators with the real SSL library, driven by the real
// loop: two associators over a loopback connection, and our side against
// the openssl command's s_server and s_client as peers.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <conduo/conduo.h>
#include <conduo/response_loop.h>

#include "child_process.h"
#include "loopback.h"
#include "socket/socket_associator.h"
#include "test_certs.h"

namespace {

using test_support::ChildProcess;
using test_support::TestCerts;

const TestCerts &certs() { return TestCerts::Get(); }

// One side's handshake, stepped again from the READ and WRITE callbacks
// while it is in progress, as the channels do.
struct Handshake {
  Handshake(CSocketAssociator *a, const char *host) : a(a), host(host) {}
  CSocketAssociator *a;
  const char *host;  // NULL on the server side
  int result = 1;

  static int Step(void *arg) {
    auto *h = static_cast<Handshake *>(arg);
    h->result = h->host ? h->a->ConnectSsl(h->host) : h->a->AcceptSsl();
    if (h->result != 1) {
      h->a->Unregister(CSocketAssociator::READ);
      h->a->Unregister(CSocketAssociator::WRITE);
    }
    return 0;
  }
  void Start() {
    result = host ? a->ConnectSsl(host) : a->AcceptSsl();
    if (result != 1) return;
    ASSERT_EQ(a->Register(CSocketAssociator::READ, Step, this), 0);
    ASSERT_EQ(a->Register(CSocketAssociator::WRITE, Step, this), 0);
  }
};

// Reads what arrives until the session has nothing more (several reads per
// event, as the TCP connection does).
struct Reader {
  explicit Reader(CSocketAssociator *a) : a(a) {}
  CSocketAssociator *a;
  std::string got;
  int last = 0;

  static int OnRead(void *arg) {
    auto *r = static_cast<Reader *>(arg);
    char buffer[10000];
    int n;
    while ((n = r->a->ReadSsl(buffer, sizeof buffer)) > 0) r->got.append(buffer, n);
    r->last = n;
    return 0;
  }
  void Start() { ASSERT_EQ(a->Register(CSocketAssociator::READ, OnRead, this), 0); }
};

// Writes `data`, waiting for the socket to become writable when a write
// would block.
struct Writer {
  Writer(CSocketAssociator *a, std::string data) : a(a), data(std::move(data)) {}
  CSocketAssociator *a;
  std::string data;
  std::size_t sent = 0;
  int last = 0;

  static int OnWrite(void *arg) {
    auto *w = static_cast<Writer *>(arg);
    while (w->sent < w->data.size()) {
      int n = w->a->WriteSsl(w->data.data() + w->sent, static_cast<int>(w->data.size() - w->sent));
      w->last = n;
      if (n <= 0) return 0;  // 0: the next write event goes on
      w->sent += static_cast<std::size_t>(n);
    }
    w->a->Unregister(CSocketAssociator::WRITE);
    return 0;
  }
  void Start() {
    OnWrite(this);
    if (sent < data.size() && last == 0) {
      ASSERT_EQ(a->Register(CSocketAssociator::WRITE, OnWrite, this), 0);
    }
  }
  bool done() const { return sent == data.size() || last < 0; }
};

class AssociatorSsl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs().TrustTestAuthority(); }

  void SetUp() override {
    loop = ivo_response_loop_create();
    ASSERT_NE(loop, nullptr);
    conduo_pp_init();
    conduo_pt_init(loop);
  }
  void TearDown() override {
    for (CSocketAssociator *a : associators) a->RequestDestruction();
    conduo_pt_uninit();
    conduo_pp_uninit();
    ivo_response_loop_destroy(loop);
  }
  test_support::LoopbackPair pair{closesocket};  // outlives the associators on it

  CSocketAssociator *Associator(int fd) {
    auto *a = new CSocketAssociator(fd, loop);
    associators.push_back(a);
    return a;
  }
  // Before its socket is closed, as a connection lets go of its associator.
  void Drop(CSocketAssociator *a) {
    a->Detach();
    a->RequestDestruction();
    associators.erase(std::find(associators.begin(), associators.end(), a));
  }
  std::string Attributes(const std::string &name, const std::string &text) {
    std::string path = dir.file(name);
    test_support::write_file(path, text);
    chmod(path.c_str(), 0600);
    return path;
  }
  std::string ServerAttributes(const std::string &key, const std::string &cert, const std::string &more = "") {
    return Attributes("server.ini", "PrivateKeyFileName = " + key + "\nCertificateFileName = " + cert + "\n" + more);
  }
  // Runs the loop until `done`, at most a few seconds.
  void RunUntil(const std::function<bool()> &done) {
    for (int i = 0; i < 500 && !done(); ++i) ivo_response_loop_run_once(loop, 10);
  }
  // Sends `data` in two writes, the second once the first has arrived, to
  // the far side's reader: each arrival must wake the reader again.
  void Exchange(CSocketAssociator *from, Reader &to, const std::string &data) {
    std::size_t start = to.got.size();
    std::size_t half = data.size() / 2;
    for (const std::string &part : {data.substr(0, half), data.substr(half)}) {
      std::size_t expected = to.got.size() + part.size();
      Writer writer(from, part);
      writer.Start();
      RunUntil([&] { return writer.done() && to.got.size() >= expected; });
      EXPECT_GE(writer.last, 0) << from->GetSslErrorText();
      ASSERT_EQ(to.got.size(), expected) << to.last << " " << to.a->GetSslErrorText();
    }
    EXPECT_TRUE(to.got.compare(start, std::string::npos, data) == 0);
  }

  ivo_response_loop_t *loop = nullptr;
  std::vector<CSocketAssociator *> associators;
  test_support::TempDir dir;
};

TEST_F(AssociatorSsl, TwoAssociatorsShakeHandsAndTalkBothWays) {
  test_support::set_small_buffers(pair.client);
  test_support::set_small_buffers(pair.server);
  CSocketAssociator *client = Associator(pair.client), *server = Associator(pair.server);
  std::string serverConfig = ServerAttributes(certs().serverKey(), certs().serverCert());
  std::string clientConfig = Attributes("client.ini", "ServerAuthentication = High\n");
  ASSERT_EQ(server->InitSsl(2, serverConfig.c_str(), 0), 0) << server->GetSslErrorText();
  ASSERT_EQ(client->InitSsl(1, clientConfig.c_str(), 0), 0) << client->GetSslErrorText();
  EXPECT_TRUE(client->HasSsl());

  Handshake c{client, "localhost"}, s{server, nullptr};
  c.Start();
  s.Start();
  RunUntil([&] { return c.result != 1 && s.result != 1; });
  ASSERT_EQ(c.result, 0) << client->GetSslErrorText();
  ASSERT_EQ(s.result, 0) << server->GetSslErrorText();

  // Both sides keep reading, as a full-duplex connection does.
  Reader clientReader(client), serverReader(server);
  clientReader.Start();
  serverReader.Start();
  Exchange(client, serverReader, "from the client");
  // Larger than one record and than a reader's buffer, and than the socket
  // takes at once: partial and blocked writes, several reads per event.
  std::string big(300000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  Exchange(server, clientReader, big);
  Exchange(client, serverReader, "and back again");
  EXPECT_EQ(clientReader.last, 0);
  EXPECT_EQ(serverReader.last, 0);
}

// The key's pass phrase comes from the attributes; the server asks for and
// checks the client's certificate.
TEST_F(AssociatorSsl, EncryptedKeyAndClientCertificates) {
  std::string serverConfig =
      ServerAttributes(certs().serverEncryptedKey(), certs().serverCert(),
                       std::string("PrivateKeyPassword = ") + TestCerts::kKeyPassPhrase + "\nClientAuthentication = True\n");
  struct {
    bool clientCertificate;
    bool accepted;
  } cases[] = {{true, true}, {false, false}};
  for (const auto &c : cases) {
    test_support::LoopbackPair fresh{closesocket};
    CSocketAssociator *client = Associator(fresh.client), *server = Associator(fresh.server);
    std::string clientConfig =
        c.clientCertificate ? Attributes("client.ini", "ClientCertificate = True\nPrivateKeyFileName = " +
                                                           certs().clientKey() + "\nCertificateFileName = " +
                                                           certs().clientCert() + "\n")
                            : Attributes("client.ini", "");
    ASSERT_EQ(server->InitSsl(2, serverConfig.c_str(), 0), 0) << server->GetSslErrorText();
    ASSERT_EQ(client->InitSsl(1, clientConfig.c_str(), 0), 0) << client->GetSslErrorText();
    Handshake h{client, "localhost"}, s{server, nullptr};
    h.Start();
    s.Start();
    RunUntil([&] { return s.result != 1 && (h.result != 1 || s.result < 0); });
    if (c.accepted) {
      EXPECT_EQ(s.result, 0) << server->GetSslErrorText();
      EXPECT_EQ(h.result, 0) << client->GetSslErrorText();
      Reader reader(server);
      reader.Start();
      Exchange(client, reader, "with a client certificate");
      server->Unregister(CSocketAssociator::READ);
    } else {
      EXPECT_EQ(s.result, -1);
      EXPECT_NE(std::string(server->GetSslErrorText()).find("certificate"), std::string::npos)
          << server->GetSslErrorText();
    }
    Drop(client);
    Drop(server);
  }
}

// Our client against openssl s_server: bytes cross both ways, and a
// certificate for another host is refused.
TEST_F(AssociatorSsl, ClientAgainstOpensslServer) {
  struct {
    std::string key, cert;
    bool accepted;
  } cases[] = {{certs().serverKey(), certs().serverCert(), true},
               {certs().otherHostKey(), certs().otherHostCert(), false}};
  std::string clientConfig = Attributes("client.ini", "ServerAuthentication = Medium\n");
  for (const auto &c : cases) {
    ChildProcess peer({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", c.cert, "-key", c.key, "-naccept",
                       "1", "-ign_eof"});
    ASSERT_TRUE(peer.WaitFor("ACCEPT 127.0.0.1:") && peer.WaitFor("\n")) << peer.Output();
    std::string out = peer.Output();
    auto port = static_cast<uint16_t>(std::stoi(out.substr(out.find("ACCEPT 127.0.0.1:") + 17)));
    int fd = test_support::connect_loopback(port);
    ASSERT_GE(fd, 0);
    test_support::set_nonblocking(fd);
    CSocketAssociator *client = Associator(fd);
    ASSERT_EQ(client->InitSsl(1, clientConfig.c_str(), 0), 0);
    Handshake h{client, "localhost"};
    h.Start();
    RunUntil([&] { return h.result != 1; });
    if (!c.accepted) {
      EXPECT_EQ(h.result, -1);
      EXPECT_NE(std::string(client->GetSslErrorText()).find("hostname mismatch"), std::string::npos)
          << client->GetSslErrorText();
      Drop(client);
      closesocket(fd);
      continue;
    }
    ASSERT_EQ(h.result, 0) << client->GetSslErrorText();
    Reader reader(client);
    reader.Start();
    Writer writer(client, "hello s_server, this is conduo\n");
    writer.Start();
    RunUntil([&] { return writer.done(); });
    EXPECT_TRUE(peer.WaitFor("hello s_server, this is conduo")) << peer.Output();
    peer.Write("hello conduo, this is s_server\n");
    RunUntil([&] { return reader.got.find('\n') != std::string::npos; });
    EXPECT_EQ(reader.got, "hello conduo, this is s_server\n") << client->GetSslErrorText();
    Drop(client);
    closesocket(fd);
  }
}

// Our server against openssl s_client, which checks our certificate.
TEST_F(AssociatorSsl, ServerAgainstOpensslClient) {
  uint16_t port = 0;
  int listener = test_support::listen_loopback(&port);
  ASSERT_GE(listener, 0);
  ChildProcess peer({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-CAfile",
                     certs().caFile(), "-verify_hostname", "localhost", "-verify_return_error", "-quiet"});
  int fd = test_support::accept_one(listener);
  close(listener);
  ASSERT_GE(fd, 0);
  test_support::set_nonblocking(fd);
  CSocketAssociator *server = Associator(fd);
  std::string serverConfig = ServerAttributes(certs().serverKey(), certs().serverCert());
  ASSERT_EQ(server->InitSsl(2, serverConfig.c_str(), 0), 0) << server->GetSslErrorText();
  Handshake s{server, nullptr};
  s.Start();
  RunUntil([&] { return s.result != 1; });
  ASSERT_EQ(s.result, 0) << server->GetSslErrorText() << "\n" << peer.Output();

  Reader reader(server);
  reader.Start();
  peer.Write("ping from s_client\n");
  RunUntil([&] { return reader.got.find('\n') != std::string::npos; });
  EXPECT_EQ(reader.got, "ping from s_client\n") << server->GetSslErrorText();
  Writer writer(server, "pong from conduo\n");
  writer.Start();
  RunUntil([&] { return writer.done(); });
  EXPECT_TRUE(peer.WaitFor("pong from conduo")) << peer.Output();
  Drop(server);
  closesocket(fd);
}

}  // namespace
