// libsekwire through its entry points, loaded as the library loads it, over
// loopback sockets made here: handshakes, data both ways, the read results,
// certificate checks and pass phrases.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "loopback.h"
#include "platform/library.h"
#include "socket/ssl_adapter.h"
#include "test_certs.h"

namespace {

using test_support::LoopbackPair;
using test_support::TestCerts;

// Drives a client and a server TLS session from a single thread by stepping the two ends in turn,
// so the library calls have to return instead of waiting for the peer. The fixture makes sessions
// on the descriptors in `pair`, keeps their handles for cleanup, and offers a bounded handshake
// loop that must finish before data can be read or written. Keys and certificates come from one
// shared set of test files, whose authority is trusted before a suite's first test. Tests that
// need another connection swap its sockets into `pair`, because the handshake loop waits there.
const TestCerts &certs() { return TestCerts::Get(); }

class Sekwire : public ::testing::Test {
 protected:
  // Runs once per suite. The parameterized suite further down inherits it, so one process can call
  // TrustTestAuthority more than once.
  static void SetUpTestSuite() { certs().TrustTestAuthority(); }

  void SetUp() override {
    ssl = CSslAdapter::Instance();
    ASSERT_NE(ssl, nullptr);
    // A fatal failure in SetUp skips the test body, so no test calls through a null function
    // pointer. TearDown still runs, but `sessions` is empty then and `ssl` is not touched.
    ASSERT_NE(ssl->qSSL_init, nullptr) << "libsekwire.so was not loaded";
  }
  void TearDown() override {
    for (qssl_session_t s : sessions) ssl->qSSL_cleanup(s);
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A null handle is
  // returned but not recorded. Several sessions may be made on one descriptor, as some tests below
  // do.
  qssl_session_t Session(int fd, int flags) {
    qssl_session_t s = nullptr;
    EXPECT_EQ(ssl->qSSL_init(&s, fd, flags), 0);
    if (s) sessions.push_back(s);
    return s;
  }
  // Works on pair.server only; a server on another socket has to be built from Session and
  // qSSL_set_certificate. The certificate must be set before the first qSSL_accept.
  qssl_session_t Server(const std::string &key, const std::string &cert, int extraFlags = 0) {
    qssl_session_t s = Session(pair.server, QSSL_SERVER | extraFlags);
    EXPECT_EQ(ssl->qSSL_set_certificate(s, key.c_str(), cert.c_str()), 0) << ssl->qSSL_get_last_error_string(s);
    return s;
  }
  std::string Error(qssl_session_t s) { return ssl->qSSL_get_last_error_string(s); }

  // Steps both handshakes until each is done or has failed; a side that
  // is still waiting once the other has failed is left at 1.
  void Handshake(qssl_session_t client, const char *host, qssl_session_t server, int *c, int *s) {
    *c = *s = QSSL_IN_PROGRESS;
    int roundsAfterFailure = 0;
    // The client steps first, so its opening message can already be on its way when the server
    // takes its first step. A side that has finished or failed is not called again.
    for (int i = 0; i < 1000 && (*c == QSSL_IN_PROGRESS || *s == QSSL_IN_PROGRESS); ++i) {
      if (*c == QSSL_IN_PROGRESS) *c = ssl->qSSL_connect(client, host);
      if (*s == QSSL_IN_PROGRESS) *s = ssl->qSSL_accept(server);
      // Gives the other side time to receive the failure and report its own. The round in which a
      // failure is first seen counts as 1, and the loop ends when the count reaches 21, well
      // before the limit of 1000.
      if ((*c < 0 || *s < 0) && ++roundsAfterFailure > 20) break;
      // Waits on the sockets in `pair`, whatever descriptors the two sessions were made with.
      test_support::wait_ready(pair.client, pair.server, 10);
    }
  }
  // For tests that need a working connection. The assertions leave only this helper; the calling
  // test goes on with its next line.
  void Connected(qssl_session_t client, qssl_session_t server, const char *host = "localhost") {
    int c, s;
    Handshake(client, host, server, &c, &s);
    ASSERT_EQ(c, QSSL_DONE) << Error(client);
    ASSERT_EQ(s, QSSL_DONE) << Error(server);
  }

  // Reads until `size` bytes arrived or the read fails.
  std::string Receive(qssl_session_t s, int fd, std::size_t size) {
    std::string got;
    char buffer[8192];
    // May return more than `size` bytes, since each read is appended whole; comparing the result
    // with the expected text then shows the surplus. On a failed read, or after 1000 rounds, it
    // returns what has arrived so far.
    for (int i = 0; i < 1000 && got.size() < size; ++i) {
      int n = ssl->qSSL_read(s, buffer, sizeof buffer);
      if (n > 0) {
        got.append(buffer, n);
        continue;
      }
      if (n != QSSL_READ_NOTHING) break;
      test_support::wait_ready(fd, fd, 10);
    }
    return got;
  }

  CSslAdapter *ssl = nullptr;
  LoopbackPair pair;
  // Each non-null handle made by Session. TearDown cleans them all up, so a test must not clean up
  // a recorded session itself.
  std::vector<qssl_session_t> sessions;
};

TEST_F(Sekwire, BytesCrossInBothDirections) {
  qssl_session_t client = Session(pair.client, QSSL_CLIENT);
  qssl_session_t server = Server(certs().serverKey(), certs().serverCert());
  Connected(client, server);

  char buffer[64];
  // Nothing has been sent yet, so an idle connection has to report "nothing" and not an error. The
  // empty error texts checked at the end show that this read left no message behind.
  EXPECT_EQ(ssl->qSSL_read(server, buffer, sizeof buffer), QSSL_READ_NOTHING);
  EXPECT_EQ(ssl->qSSL_pending(server), 0);

  const std::string up = "from the client", down = "and back from the server";
  ASSERT_EQ(ssl->qSSL_write(client, up.data(), up.size()), static_cast<int>(up.size()));
  EXPECT_EQ(Receive(server, pair.server, up.size()), up);
  ASSERT_EQ(ssl->qSSL_write(server, down.data(), down.size()), static_cast<int>(down.size()));
  EXPECT_EQ(Receive(client, pair.client, down.size()), down);
  EXPECT_EQ(Error(client), "");
  EXPECT_EQ(Error(server), "");
}

// A blocked write is retried with the same bytes from a new address, as a
// send queue does after moving its copy; a partial write takes fewer bytes.
TEST_F(Sekwire, BlockedAndPartialWritesResumeFromAMovedBuffer) {
  // Small buffers on both sockets make a 1 MiB message overrun them, which is what brings about
  // the blocked and partial writes.
  test_support::set_small_buffers(pair.client);
  test_support::set_small_buffers(pair.server);
  qssl_session_t client = Session(pair.client, QSSL_CLIENT);
  qssl_session_t server = Server(certs().serverKey(), certs().serverCert());
  Connected(client, server);

  std::string message(1 << 20, '\0');
  // Without the second term the pattern would repeat every 256 bytes. Adding i / 4096 shifts each
  // 4 KiB block by one: byte 0 is 0, while byte 4096 is 28672 + 1, which is 1 in a char. The 256
  // blocks of the message therefore all differ, and a lost, doubled or swapped block shows up.
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 7 + i / 4096);
  std::size_t sent = 0;
  bool blocked = false, partial = false;
  std::string received;
  char buffer[16384];
  for (int i = 0; i < 100000 && received.size() < message.size(); ++i) {
    if (sent < message.size()) {
      std::vector<char> copy(message.begin() + sent, message.end());  // a new address on every try
      int n = ssl->qSSL_write(client, copy.data(), static_cast<int>(copy.size()));
      ASSERT_GE(n, 0) << Error(client);
      if (n == 0) blocked = true;
      if (n > 0 && static_cast<std::size_t>(n) < copy.size()) partial = true;
      // A blocked write returns 0 and leaves `sent` alone, so the next try offers the same bytes
      // again. A partial write moves `sent` on, and the next copy starts at the first byte not
      // taken.
      sent += static_cast<std::size_t>(n);
    }
    // Once a write has blocked, only rounds 0, 4, 8 and so on read, so the writer meets a full
    // socket again and again. The skipped rounds count towards the limit of 100000 too.
    if (blocked && i % 4 != 0) continue;  // let the socket fill up now and then
    int r = ssl->qSSL_read(server, buffer, sizeof buffer);
    ASSERT_TRUE(r > 0 || r == QSSL_READ_NOTHING) << r << " " << Error(server);
    if (r > 0) received.append(buffer, r);
    if (r == QSSL_READ_NOTHING) test_support::wait_ready(pair.server, pair.server, 10);
  }
  EXPECT_TRUE(blocked);
  EXPECT_TRUE(partial);
  ASSERT_EQ(received.size(), message.size());
  // EXPECT_EQ would print both megabyte strings on a mismatch.
  EXPECT_TRUE(received == message);
}

TEST_F(Sekwire, ReadOfBytesThatAreNoRecordIsAnError) {
  qssl_session_t client = Session(pair.client, QSSL_CLIENT);
  qssl_session_t server = Server(certs().serverKey(), certs().serverCert());
  Connected(client, server);

  const char junk[] = "this is not a TLS record at all";
  // Written to the raw socket beneath the server session, so the client's session receives bytes
  // that were never encrypted. With the terminating null that is 32 bytes.
  ASSERT_EQ(write(pair.server, junk, sizeof junk), static_cast<ssize_t>(sizeof junk));
  char buffer[64];
  int r = QSSL_READ_NOTHING;
  // Session tickets sent after the handshake may be read ahead of the junk and give
  // QSSL_READ_NOTHING, so one read may not be enough.
  for (int i = 0; i < 100 && r == QSSL_READ_NOTHING; ++i) {
    test_support::wait_ready(pair.client, pair.client, 10);
    r = ssl->qSSL_read(client, buffer, sizeof buffer);
  }
  EXPECT_EQ(r, QSSL_READ_ERROR);
  EXPECT_NE(Error(client), "");
  // The session stays failed.
  EXPECT_EQ(ssl->qSSL_read(client, buffer, sizeof buffer), QSSL_READ_ERROR);
  // Writing has to fail as well: the read error ends the session in both directions.
  EXPECT_LT(ssl->qSSL_write(client, "x", 1), 0);
}

// A peer that read everything ends with a plain end of stream; one that
// left bytes unread (the session tickets) resets the connection.
TEST_F(Sekwire, ReadAfterThePeerWentAwayIsClosed) {
  for (bool drained : {true, false}) {
    // After the swaps the new sockets are in `pair`, where Session, Server and Handshake expect
    // them. The earlier pair stays in `fresh` until the end of the round.
    LoopbackPair fresh;  // the handshake loop waits on `pair`
    std::swap(pair.client, fresh.client);
    std::swap(pair.server, fresh.server);
    qssl_session_t client = Session(pair.client, QSSL_CLIENT);
    qssl_session_t server = Server(certs().serverKey(), certs().serverCert());
    Connected(client, server);
    ASSERT_EQ(ssl->qSSL_write(client, "last", 4), 4);
    char buffer[64];
    if (drained) {
      test_support::wait_ready(pair.client, pair.client, 100);
      // This read takes the tickets off the socket. They carry no application data, so the result
      // is still "nothing".
      EXPECT_EQ(ssl->qSSL_read(client, buffer, sizeof buffer), QSSL_READ_NOTHING);
    }
    pair.CloseClient();
    // Only the drained round checks for "last", because a reset may discard data the server has
    // not read yet.
    if (drained) {
      EXPECT_EQ(Receive(server, pair.server, 4), "last");
    }
    int r = QSSL_READ_NOTHING;
    // In the reset round "last" may still be delivered, so a positive count does not end the loop.
    for (int i = 0; i < 100 && r >= 0; ++i) {
      test_support::wait_ready(pair.server, pair.server, 10);
      r = ssl->qSSL_read(server, buffer, sizeof buffer);
    }
    EXPECT_EQ(r, QSSL_READ_CLOSED) << (drained ? "end of stream: " : "reset: ") << Error(server);
  }
}

// With the default SIGPIPE action, a write that raised it would end the test
// program here.
TEST_F(Sekwire, WritingToAVanishedPeerFailsWithoutSignal) {
  ASSERT_NE(signal(SIGPIPE, SIG_DFL), SIG_ERR);
  qssl_session_t client = Session(pair.client, QSSL_CLIENT);
  qssl_session_t server = Server(certs().serverKey(), certs().serverCert());
  Connected(client, server);
  pair.ResetServer();
  int r = 1;
  // The first writes may succeed, since the kernel refuses them only once it has seen the reset.
  for (int i = 0; i < 100 && r > 0; ++i) {
    r = ssl->qSSL_write(client, "payload", 7);
    test_support::wait_ready(pair.client, pair.client, 10);
  }
  EXPECT_LT(r, 0);
  EXPECT_NE(Error(client), "");
}

// One row of the certificate table. The key and certificate are pointers to member functions, so
// building the table does not call certs(); the test body does. `flags` is added to QSSL_CLIENT,
// and `errorHolds` is a part of the client's error text, used only when `accepted` is false.
struct VerifyCase {
  const char *name;
  std::string (TestCerts::*key)() const;
  std::string (TestCerts::*cert)() const;
  const char *host;
  int flags;
  bool accepted;
  const char *errorHolds;
};

class SekwireVerify : public Sekwire, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(SekwireVerify, ServerCertificateCheck) {
  const VerifyCase &v = GetParam();
  qssl_session_t client = Session(pair.client, QSSL_CLIENT | v.flags);
  qssl_session_t server = Server((certs().*v.key)(), (certs().*v.cert)());
  int c, s;
  Handshake(client, v.host, server, &c, &s);
  if (v.accepted) {
    EXPECT_EQ(c, QSSL_DONE) << Error(client);
    EXPECT_EQ(s, QSSL_DONE) << Error(server);
  } else {
    EXPECT_EQ(c, QSSL_FAILED);
    EXPECT_NE(Error(client).find(v.errorHolds), std::string::npos) << Error(client);
    // The server may have failed or may still be waiting when the handshake loop gives up; it only
    // must not count the handshake as done.
    EXPECT_NE(s, QSSL_DONE);
  }
}

// kHigh includes the peer check and adds to it. The two wildcard rows show the difference: the
// same certificate and host pass with kMedium and fail with kHigh.
constexpr int kMedium = QSSL_VERIFY_PEER, kHigh = QSSL_VERIFY_PEER | QSSL_VERIFY_HIGH;

INSTANTIATE_TEST_SUITE_P(
    Cases, SekwireVerify,
    ::testing::Values(
        VerifyCase{"NameMatches", &TestCerts::serverKey, &TestCerts::serverCert, "localhost", kMedium, true, ""},
        VerifyCase{"AddressMatches", &TestCerts::serverKey, &TestCerts::serverCert, "127.0.0.1", kHigh, true, ""},
        VerifyCase{"OtherName", &TestCerts::otherHostKey, &TestCerts::otherHostCert, "localhost", kMedium, false,
                   "hostname mismatch"},
        VerifyCase{"OtherAddress", &TestCerts::serverKey, &TestCerts::serverCert, "127.0.0.2", kMedium, false,
                   "IP address mismatch"},
        VerifyCase{"OtherNameUnchecked", &TestCerts::otherHostKey, &TestCerts::otherHostCert, "localhost", 0, true,
                   ""},
        VerifyCase{"UntrustedIssuer", &TestCerts::untrustedKey, &TestCerts::untrustedCert, "localhost", kMedium,
                   false, "certificate verify failed"},
        VerifyCase{"WildcardMedium", &TestCerts::wildcardKey, &TestCerts::wildcardCert, "a.conduo.test", kMedium,
                   true, ""},
        VerifyCase{"WildcardHigh", &TestCerts::wildcardKey, &TestCerts::wildcardCert, "a.conduo.test", kHigh, false,
                   "hostname mismatch"},
        VerifyCase{"NoHostToCheck", &TestCerts::serverKey, &TestCerts::serverCert, "", kMedium, false,
                   "no host name"}),
    [](const ::testing::TestParamInfo<VerifyCase> &info) { return std::string(info.param.name); });

TEST_F(Sekwire, ServerThatAuthenticatesClientsWantsTheirCertificate) {
  {
    qssl_session_t client = Session(pair.client, QSSL_CLIENT);
    qssl_session_t server = Server(certs().serverKey(), certs().serverCert(), QSSL_VERIFY_PEER);
    int c, s;
    Handshake(client, "localhost", server, &c, &s);
    // Only the server's result is checked: in TLS 1.3 a client can finish its handshake before the
    // server has judged its certificate.
    EXPECT_EQ(s, QSSL_FAILED);
    EXPECT_NE(Error(server).find("certificate"), std::string::npos) << Error(server);
  }
  // The first connection is used up by the failed handshake. These sessions take their descriptors
  // from `second` when they are made, so the later swap changes only what the handshake loop waits
  // on.
  LoopbackPair second;
  qssl_session_t client = Session(second.client, QSSL_CLIENT | QSSL_CLIENT_CERTIFICATE);
  ASSERT_EQ(ssl->qSSL_set_certificate(client, certs().clientKey().c_str(), certs().clientCert().c_str()), 0);
  qssl_session_t server = Session(second.server, QSSL_SERVER | QSSL_VERIFY_PEER);
  ASSERT_EQ(ssl->qSSL_set_certificate(server, certs().serverKey().c_str(), certs().serverCert().c_str()), 0);
  std::swap(pair.client, second.client);  // the handshake loop waits on `pair`
  std::swap(pair.server, second.server);
  Connected(client, server);
}

TEST_F(Sekwire, ServerWithoutCertificateRefusesToAccept) {
  qssl_session_t server = Session(pair.server, QSSL_SERVER);
  // Fails on the first step, with no client session taking part.
  EXPECT_EQ(ssl->qSSL_accept(server), QSSL_FAILED);
  EXPECT_NE(Error(server).find("no certificate"), std::string::npos) << Error(server);
}

TEST_F(Sekwire, EncryptedKeyLoadsOnlyWithItsPassPhrase) {
  struct Case {
    const char *passPhrase;
    // The pass phrase belongs to the thread that sets it. The join ensures it was set before the
    // session is made, so the expected failure comes from the thread and not from timing.
    bool setOnOtherThread;
    bool loads;
  } cases[] = {
      {TestCerts::kKeyPassPhrase, false, true},
      {"not the pass phrase", false, false},
      {nullptr, false, false},  // fails at once, with nobody asked on a terminal
      {TestCerts::kKeyPassPhrase, true, false},
  };
  for (const Case &c : cases) {
    if (c.setOnOtherThread)
      std::thread([&] { ssl->qSSL_set_private_key_pass(c.passPhrase); }).join();
    else
      ssl->qSSL_set_private_key_pass(c.passPhrase);
    qssl_session_t s = Session(pair.server, QSSL_SERVER);
    int r = ssl->qSSL_set_certificate(s, certs().serverEncryptedKey().c_str(), certs().serverCert().c_str());
    EXPECT_EQ(r == 0, c.loads) << (c.passPhrase ? c.passPhrase : "(none)") << ": " << Error(s);
    if (!c.loads) {
      EXPECT_NE(Error(s).find("private-key file"), std::string::npos) << Error(s);
    }
  }
  // A pass phrase goes to the next session only.
  ssl->qSSL_set_private_key_pass(TestCerts::kKeyPassPhrase);
  // This unused session takes the pass phrase, which leaves none for `later`.
  Session(pair.server, QSSL_SERVER);
  qssl_session_t later = Session(pair.server, QSSL_SERVER);
  EXPECT_NE(ssl->qSSL_set_certificate(later, certs().serverEncryptedKey().c_str(), certs().serverCert().c_str()), 0);
}

TEST_F(Sekwire, CertificateFilesMustLoadAndMatch) {
  qssl_session_t s = Session(pair.server, QSSL_SERVER);
  EXPECT_NE(ssl->qSSL_set_certificate(s, certs().serverKey().c_str(), "/nonexistent/cert.pem"), 0);
  EXPECT_NE(Error(s).find("certificate file"), std::string::npos) << Error(s);
  // Both files load here, but the key belongs to another certificate; the mismatch is reported
  // against the private-key file.
  EXPECT_NE(ssl->qSSL_set_certificate(s, certs().clientKey().c_str(), certs().serverCert().c_str()), 0);
  EXPECT_NE(Error(s).find("private-key file"), std::string::npos) << Error(s);
  EXPECT_NE(ssl->qSSL_set_certificate(s, "", certs().serverCert().c_str()), 0);
}

namespace counted {
// Plain globals, because the functions handed over carry no state of their own. They are not
// reset, so the test compares against a saved count where an exact number matters.
int sends = 0, recvs = 0, wouldBlock = 0;
// Returns the byte count or the negated errno. MSG_NOSIGNAL keeps a write to a closed connection
// from raising SIGPIPE.
int Send(int socket, void *data, int length) {
  ++sends;
  ssize_t n = send(socket, data, length, MSG_NOSIGNAL);
  return n < 0 ? -errno : static_cast<int>(n);
}
int Recv(int socket, void *buffer, int length) {
  ++recvs;
  ssize_t n = recv(socket, buffer, length, 0);
  if (n < 0 && errno == EAGAIN) ++wouldBlock;
  return n < 0 ? -errno : static_cast<int>(n);
}
}  // namespace counted

// A caller's socket layer that must see every call gets them all, would-block
// results included; sessions made before the hand-over keep their calls.
TEST_F(Sekwire, SocketCallsGoThroughTheFunctionsHandedOver) {
  using SetIo = int (*)(qssl_io_fn, qssl_io_fn);
  auto setIo = reinterpret_cast<SetIo>(os_get_proc_address(ssl->library, "qSSL_set_socket_io"));
  ASSERT_NE(setIo, nullptr);
  // One function without the other is refused. `before` is made after this call, so it also shows
  // that the refused Send was not kept.
  EXPECT_EQ(setIo(counted::Send, nullptr), -1);
  qssl_session_t before = Session(pair.server, QSSL_SERVER);
  ASSERT_EQ(setIo(counted::Send, counted::Recv), 0);
  qssl_session_t client = Session(pair.client, QSSL_CLIENT);
  qssl_session_t server = Session(pair.server, QSSL_SERVER);
  // Two nulls end the hand-over for sessions made from here on. The client and server above do
  // their whole handshake after this line and still go through the counted functions.
  ASSERT_EQ(setIo(nullptr, nullptr), 0);
  ASSERT_EQ(ssl->qSSL_set_certificate(server, certs().serverKey().c_str(), certs().serverCert().c_str()), 0);
  Connected(client, server);
  ASSERT_EQ(ssl->qSSL_write(client, "through", 7), 7);
  EXPECT_EQ(Receive(server, pair.server, 7), "through");
  EXPECT_GT(counted::sends, 0);
  EXPECT_GT(counted::recvs, 0);
  // Each side is stepped before its peer has answered, so some receives find the socket empty.
  EXPECT_GT(counted::wouldBlock, 0);

  int recvs = counted::recvs;
  char buffer[8];
  ASSERT_EQ(ssl->qSSL_set_certificate(before, certs().serverKey().c_str(), certs().serverCert().c_str()), 0);
  ssl->qSSL_accept(before);
  ssl->qSSL_read(server, buffer, sizeof buffer);
  // `before` and `server` share a descriptor with nothing waiting on it. The accept receives
  // through the library's own calls and is not counted, while the server's read adds exactly one.
  EXPECT_EQ(counted::recvs, recvs + 1) << "only the session made after the hand-over";
}

TEST_F(Sekwire, MisuseFailsCleanly) {
  qssl_session_t s = nullptr;
  // No role, both roles, and a check flag without a role. The cast gives the braced list a single
  // element type, which the loop needs.
  for (int flags : {0, QSSL_CLIENT | QSSL_SERVER, int(QSSL_VERIFY_PEER)}) {
    EXPECT_EQ(ssl->qSSL_init(&s, pair.client, flags), QSSL_FAILED) << flags;
    // A refused init must leave the caller's handle null.
    EXPECT_EQ(s, nullptr);
  }
  EXPECT_EQ(ssl->qSSL_init(&s, -1, QSSL_CLIENT), QSSL_FAILED);
  EXPECT_EQ(ssl->qSSL_init(nullptr, pair.client, QSSL_CLIENT), QSSL_FAILED);

  char buffer[16];
  EXPECT_EQ(ssl->qSSL_read(nullptr, buffer, sizeof buffer), QSSL_READ_ERROR);
  EXPECT_LT(ssl->qSSL_write(nullptr, "x", 1), 0);
  EXPECT_EQ(ssl->qSSL_connect(nullptr, "localhost"), QSSL_FAILED);
  EXPECT_EQ(ssl->qSSL_accept(nullptr), QSSL_FAILED);
  EXPECT_EQ(ssl->qSSL_cleanup(nullptr), 0);
  EXPECT_STRNE(ssl->qSSL_get_last_error_string(nullptr), "");

  // Data before the handshake, and the wrong handshake for the side.
  qssl_session_t client = Session(pair.client, QSSL_CLIENT);
  // An error and not "nothing", so a caller does not wait for data that cannot come before the
  // handshake.
  EXPECT_EQ(ssl->qSSL_read(client, buffer, sizeof buffer), QSSL_READ_ERROR);
  EXPECT_NE(Error(client).find("handshake"), std::string::npos);
  EXPECT_LT(ssl->qSSL_write(client, "x", 1), 0);
  EXPECT_EQ(ssl->qSSL_accept(client), QSSL_FAILED);
  qssl_session_t server = Server(certs().serverKey(), certs().serverCert());
  EXPECT_EQ(ssl->qSSL_connect(server, "localhost"), QSSL_FAILED);
}

}  // namespace
