// The SSL adapter against a recording stand-in of the SSL library: loading
// and teardown, the flags and files a session is set up with, and entry
// points that are missing.
#include <gtest/gtest.h>

#include <conduo/conduo.h>
#include <conduo/response_loop.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <atomic>
#include <thread>
#include <vector>

#include "config/comm_attributes.h"
#include "platform/library.h"
#include "loopback.h"
#include "socket/socket_associator.h"
#include "socket/ssl_adapter.h"
#include "stage.h"

namespace {

using test_support::TempDir;

// Full path of the staged library. AbsentLibrary renames this very file, so the path must be the
// one the adapter loads from.
std::string library_path() { return test_support::stage_dir() + "/bin/libsekwire.so"; }

// Asks whether the library is mapped in this process, so that unloading is checked apart from what
// the call log says.
bool library_loaded() { return test_support::is_loaded(library_path()); }

// Gives each test its own log and a process without an adapter. The adapter is shared by the whole
// process, so a test must not rely on what an earlier one loaded, and a session has to end before
// the library goes.
class SslAdapter : public ::testing::Test {
 protected:
  // Tearing down first makes the first Instance() of the test body do the loading, which several
  // tests expect to see as global_init and set_socket_io in the log.
  void SetUp() override {
    ssl_adapter_teardown();
    setenv("RECORDING_SEKWIRE_LOG", dir.file("calls.log").c_str(), 1);
    setenv("RECORDING_SEKWIRE_PASS", "pass phrase", 1);
    // The environment outlives a test: LibraryFailuresComeBack leaves a certificate failure of -9
    // set, and FailedSetUpNeverFallsBackToPlainText an init failure of -4. Without these two lines
    // they would carry over to the next test.
    unsetenv("RECORDING_SEKWIRE_INIT");
    unsetenv("RECORDING_SEKWIRE_CERTIFICATE");
  }
  void TearDown() override {
    // The cleanup is called through a pointer into the library, so it has to run before the
    // teardown unloads it.
    if (session) CSslAdapter::Instance()->qSSL_cleanup(session);
    ssl_adapter_teardown();
    // Hidden names would otherwise stay hidden for the tests that follow.
    os_test_hide_proc_address(nullptr);
    comm_attributes_library_release();
  }
  // The calls made since the last look, one per line.
  std::string Calls() {
    // Reading and then removing the log makes every look start from nothing; with no calls since,
    // the result is an empty string. Tests also call this and ignore the result, to drop lines
    // they do not want to compare, such as those of loading.
    std::string calls = test_support::read_file(dir.file("calls.log"));
    std::remove(dir.file("calls.log").c_str());
    return calls;
  }
  std::string Attributes(const std::string &text) {
    std::string path = dir.file("attributes.ini");
    test_support::write_file(path, text);
    // Only the owner may read or write the file, since a password that others can read gets the
    // attributes refused. Tests that want another mode must call chmod after this.
    chmod(path.c_str(), 0600);
    return path;
  }
  // Socket 7 is only a number that shows up in the log as "socket=7"; no connection is made here.
  // The session pointer is overwritten, so a test that sets up twice must clean up the first
  // session itself.
  int Init(int mode, const std::string &attributes) {
    std::string path = Attributes(attributes);
    return CSslAdapter::Instance()->InitSession(&session, 7, mode, path.c_str(), 0);
  }

  TempDir dir;
  // TearDown cleans this up when it is not null. A test that has cleaned it up itself must set it
  // back to null, or it would be cleaned up twice.
  qssl_session_t session = nullptr;
};

TEST_F(SslAdapter, LoadedOnceAndTornDownInOrder) {
  // The second round shows that a teardown leaves nothing behind that would stop the next
  // Instance() from loading and initialising again.
  for (int round = 0; round < 2; ++round) {
    CSslAdapter *a = CSslAdapter::Instance();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(CSslAdapter::Instance(), a);
    EXPECT_NE(a->qSSL_init, nullptr);
    EXPECT_TRUE(library_loaded());
    EXPECT_EQ(Calls(), "global_init\nset_socket_io\n");
    ssl_adapter_teardown();
    EXPECT_EQ(Calls(), "global_term\nDestroyLibrary\n");
    EXPECT_FALSE(library_loaded()) << round;
  }
  ssl_adapter_teardown();  // nothing left to tear down
  EXPECT_EQ(Calls(), "");
}

// Threads that reach for the adapter at once share one, loaded once.
TEST_F(SslAdapter, ThreadsRacingForTheAdapterShareOne) {
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  CSslAdapter *seen[kThreads] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      // A start line: each thread counts itself in and spins until all eight are there, so that
      // the calls to Instance() fall as close together as possible.
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      // Each thread writes only its own slot and the slots are read after the joins, so the array
      // needs no lock.
      seen[i] = CSslAdapter::Instance();
    });
  for (std::thread &t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (CSslAdapter *a : seen) EXPECT_EQ(a, seen[0]);
  EXPECT_EQ(Calls(), "global_init\nset_socket_io\n");
}

// The last conduo_pp_uninit tears the adapter down; the next use loads it again.
TEST_F(SslAdapter, ContextTeardownUnloadsTheLibrary) {
  for (int round = 0; round < 2; ++round) {
    conduo_pp_init();
    ASSERT_NE(CSslAdapter::Instance(), nullptr);
    // The second init makes the count two: the first uninit leaves the library loaded and the
    // second unloads it.
    conduo_pp_init();
    conduo_pp_uninit();
    EXPECT_TRUE(library_loaded());
    conduo_pp_uninit();
    EXPECT_FALSE(library_loaded()) << round;
    EXPECT_EQ(Calls(), "global_init\nset_socket_io\nglobal_term\nDestroyLibrary\n");
  }
}

// At process exit OpenSSL may already be finished: the library stays loaded
// and its teardown is not called.
TEST_F(SslAdapter, ProcessExitLeavesTheLibraryAlone) {
  // The block runs in a child process, which takes the log path from the environment, so the
  // parent can read what the child's library recorded. The proof is in what is absent: no
  // global_term and no DestroyLibrary after the two loading lines.
  EXPECT_EXIT(
      {
        conduo_pp_init();
        CSslAdapter::Instance();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(Calls(), "global_init\nset_socket_io\n");
}

// One set-up and its outcome. The calls are compared as exact text, so their order counts as well
// as their arguments.
struct FlagCase {
  const char *name;
  int mode;
  const char *attributes;
  const char *calls;
};

class SslFlags : public SslAdapter, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(SslFlags, SessionGetsFlagsFilesAndPassPhrase) {
  const FlagCase &c = GetParam();
  // Loads the adapter now and drops the loading lines, leaving only those of the set-up to
  // compare.
  CSslAdapter::Instance();
  Calls();
  EXPECT_EQ(Init(c.mode, c.attributes), 0);
  EXPECT_EQ(Calls(), c.calls);
}

// Joined to the literal before it at compile time, so any text in front must end in its own
// newline.
#define FILES "PrivateKeyFileName = /k.pem\nCertificateFileName = /c.pem\n"
// The flags add up: a client starts at 1 and a server at 2, Medium adds 4, High adds 20 and
// ClientCertificate adds 8, so the first case gives 1 + 20 + 8 = 29. On a server
// ClientAuthentication adds 4, giving 6. A client hands over its files only with
// ClientCertificate, a server whenever both are named.
INSTANTIATE_TEST_SUITE_P(
    Cases, SslFlags,
    ::testing::Values(
        FlagCase{"ClientHighWithCertificate", 1, "ServerAuthentication = High\nClientCertificate = True\n" FILES,
                 "init socket=7 flags=29\nset_certificate /k.pem /c.pem\n"},
        FlagCase{"ClientMedium", 1, "ServerAuthentication = Medium\n" FILES, "init socket=7 flags=5\n"},
        FlagCase{"ClientHigh", 1, "ServerAuthentication = High\n", "init socket=7 flags=21\n"},
        FlagCase{"ClientPlain", 1, FILES, "init socket=7 flags=1\n"},
        FlagCase{"ClientCertificateOnly", 1, "ClientCertificate = True\n" FILES,
                 "init socket=7 flags=9\nset_certificate /k.pem /c.pem\n"},
        FlagCase{"ServerAuthenticatesClients", 2, "ClientAuthentication = True\n" FILES,
                 "init socket=7 flags=6\nset_certificate /k.pem /c.pem\n"},
        // A server presents its certificate whether or not it checks clients.
        FlagCase{"ServerPlain", 2, FILES, "init socket=7 flags=2\nset_certificate /k.pem /c.pem\n"},
        FlagCase{"ServerIgnoresServerAuthentication", 2, "ServerAuthentication = High\n", "init socket=7 flags=2\n"},
        FlagCase{"ServerWithOneFileOnly", 2, "ClientAuthentication = True\nPrivateKeyFileName = /k.pem\n",
                 "init socket=7 flags=6\n"},
        FlagCase{"PassPhraseBeforeInit", 2, "PrivateKeyPassword = pass phrase\n" FILES,
                 "set_pass expected\ninit socket=7 flags=2\nset_certificate /k.pem /c.pem\n"},
        FlagCase{"EmptyPassPhraseNotHandedOver", 1, "PrivateKeyPassword =\n", "init socket=7 flags=1\n"}),
    [](const ::testing::TestParamInfo<FlagCase> &info) { return std::string(info.param.name); });

// Attributes that are refused set nothing up: no pass phrase, no session,
// whatever they would have asked for; absent ones give the plain mode.
TEST_F(SslAdapter, RefusedAttributesSetNothingUp) {
  // The first two cases share one text and differ only in file mode, so the mode alone decides
  // between a session and a refusal.
  struct {
    const char *name;
    mode_t mode;
    const char *text;
    int result;
    const char *calls;
  } cases[] = {
      {"private", 0600, "ServerAuthentication = Medium\nPrivateKeyPassword = pass phrase\n", 0,
       "set_pass expected\ninit socket=7 flags=5\n"},
      {"password others may read", 0644, "ServerAuthentication = Medium\nPrivateKeyPassword = pass phrase\n", -1, ""},
      {"others may write", 0602, "ServerAuthentication = Medium\n", -1, ""},
      {"malformed", 0600, "ServerAuthentication: Medium\n", -1, ""},
  };
  CSslAdapter::Instance();
  Calls();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Attributes(c.text);
    // Must follow Attributes(), which sets the mode to 0600.
    chmod(path.c_str(), c.mode);
    // A marker that shows the failure text is written only on a refusal; success must leave the
    // caller's pointer as it was.
    const char *failure = "untouched";
    testing::internal::CaptureStderr();
    EXPECT_EQ(CSslAdapter::Instance()->InitSession(&session, 7, 1, path.c_str(), 0, &failure), c.result);
    testing::internal::GetCapturedStderr();
    EXPECT_STREQ(failure, c.result ? kCommAttributesRefused : "untouched");
    EXPECT_EQ(Calls(), c.calls);
    // Cleaned up after the log was compared, so the cleanup line is not part of the case; the
    // Calls() below then drops it before the next one.
    if (session) CSslAdapter::Instance()->qSSL_cleanup(session);
    session = nullptr;
    Calls();
  }
  EXPECT_EQ(CSslAdapter::Instance()->InitSession(&session, 7, 1, dir.file("absent.ini").c_str(), 0), 0);
  EXPECT_EQ(Calls(), "init socket=7 flags=1\n");
}

// A null path behaves like an absent file. Socket 9 instead of 7 shows that the number is passed
// through.
TEST_F(SslAdapter, NoAttributeSourceGivesThePlainMode) {
  CSslAdapter::Instance();
  Calls();
  EXPECT_EQ(CSslAdapter::Instance()->InitSession(&session, 9, 1, nullptr, 0), 0);
  EXPECT_EQ(Calls(), "init socket=9 flags=1\n");
}

// The results of qSSL_init and qSSL_set_certificate come back as they are;
// a session that failed at its certificate is kept for its cleanup.
TEST_F(SslAdapter, LibraryFailuresComeBack) {
  CSslAdapter::Instance();
  Calls();
  setenv("RECORDING_SEKWIRE_INIT", "-7", 1);
  EXPECT_EQ(Init(2, FILES), -7);
  // With init failing there is no session to attach a certificate to, so set_certificate is
  // missing from the log although both files are named.
  EXPECT_EQ(session, nullptr);
  EXPECT_EQ(Calls(), "init socket=7 flags=2\n");
  unsetenv("RECORDING_SEKWIRE_INIT");
  setenv("RECORDING_SEKWIRE_CERTIFICATE", "-9", 1);
  EXPECT_EQ(Init(2, FILES), -9);
  // The session exists although the set-up returned -9; TearDown cleans it up.
  EXPECT_NE(session, nullptr);
}

// One entry point the lookup will not find, and how far a set-up gets without it.
struct MissingCase {
  const char *name;
  const char *hidden;
  int mode;
  const char *attributes;
  int result;
  const char *calls;
};

class SslMissingEntryPoint : public SslAdapter, public ::testing::WithParamInterface<MissingCase> {};

TEST_P(SslMissingEntryPoint, FailsWhereTheEntryPointIsNeeded) {
  const MissingCase &c = GetParam();
  // Hidden before Instance(), because the entry points are looked up when the library is loaded.
  os_test_hide_proc_address(c.hidden);
  CSslAdapter::Instance();
  Calls();
  EXPECT_EQ(Init(c.mode, c.attributes), c.result);
  EXPECT_EQ(Calls(), c.calls);
}

// Without qSSL_init not even the pass phrase is handed over. Without qSSL_set_certificate the
// session is opened first and the set-up then fails with -1, so the init line is still logged.
INSTANTIATE_TEST_SUITE_P(
    Cases, SslMissingEntryPoint,
    ::testing::Values(
        MissingCase{"Init", "qSSL_init", 2, "PrivateKeyPassword = pass phrase\n" FILES, -1, ""},
        MissingCase{"PassPhraseNeeded", "qSSL_set_private_key_pass", 2, "PrivateKeyPassword = pass phrase\n", -1, ""},
        MissingCase{"PassPhraseNotNeeded", "qSSL_set_private_key_pass", 1, "", 0, "init socket=7 flags=1\n"},
        MissingCase{"CertificateNeeded", "qSSL_set_certificate", 2, FILES, -1, "init socket=7 flags=2\n"},
        MissingCase{"CertificateNotNeeded", "qSSL_set_certificate", 1, FILES, 0, "init socket=7 flags=1\n"}),
    [](const ::testing::TestParamInfo<MissingCase> &info) { return std::string(info.param.name); });

// With all four names hidden, loading and teardown leave no line in the log, yet the library is
// still unloaded.
TEST_F(SslAdapter, TeardownCallsOnlyWhatExists) {
  os_test_hide_proc_address("qSSL_global_init");
  os_test_hide_proc_address("qSSL_global_term");
  os_test_hide_proc_address("DestroyLibrary");
  os_test_hide_proc_address("qSSL_set_socket_io");
  EXPECT_EQ(CSslAdapter::Instance()->globalContext, nullptr);
  ssl_adapter_teardown();
  EXPECT_EQ(Calls(), "");
  EXPECT_FALSE(library_loaded());
}

// Without the library file the adapter exists but every set-up fails, until
// a teardown lets the next use try again.
TEST_F(SslAdapter, AbsentLibrary) {
  std::string away = library_path() + ".away";
  ASSERT_EQ(std::rename(library_path().c_str(), away.c_str()), 0);
  CSslAdapter *a = CSslAdapter::Instance();
  // The file goes back before the adapter is checked, so a failed assertion below cannot leave the
  // other tests without their library.
  ASSERT_EQ(std::rename(away.c_str(), library_path().c_str()), 0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->library, nullptr);
  EXPECT_EQ(a->qSSL_init, nullptr);
  EXPECT_EQ(Init(2, FILES), -1);
  ssl_adapter_teardown();
  EXPECT_EQ(Calls(), "");
  // The teardown dropped the empty adapter, so this Init loads the restored file and succeeds with
  // the same attributes that failed above.
  EXPECT_EQ(Init(2, FILES), 0);
}

// The associator's SSL operations against the recording library: what they
// call, and what they answer without a session.
class AssociatorRecordedSsl : public SslAdapter {
 protected:
  // The base comes first, so that the associator meets a fresh log and no adapter. Nothing here
  // loads the library; the first InitSsl does.
  void SetUp() override {
    SslAdapter::SetUp();
    loop = ivo_response_loop_create();
    ASSERT_NE(loop, nullptr);
    a = new CSocketAssociator(pair.client, loop);
  }
  // The associator goes first, while its loop and the library its session needs are still there.
  // It is ended by RequestDestruction, not by delete.
  void TearDown() override {
    if (a) a->RequestDestruction();
    ivo_response_loop_destroy(loop);
    SslAdapter::TearDown();
  }
  // Every operation once, with their results, as "connect read write text cleanup".
  std::string Operations() {
    // The sizes come back in the log: ten bytes give "read 10" and "abc" gives "write 3", whose
    // result is 3. Cleanup runs last because it ends the session the others need.
    char buffer[10];
    std::string r = std::to_string(a->ConnectSsl("localhost"));  // one by one: in this order
    r += " " + std::to_string(a->AcceptSsl());
    r += " " + std::to_string(a->ReadSsl(buffer, sizeof buffer));
    r += " " + std::to_string(a->WriteSsl("abc", 3));
    r += std::string(" [") + a->GetSslErrorText() + "]";
    r += " " + std::to_string(a->CleanupSsl());
    return r;
  }

  test_support::LoopbackPair pair;
  ivo_response_loop_t *loop = nullptr;
  // Set to null by a test that has already requested its destruction, so that TearDown does not do
  // it again.
  CSocketAssociator *a = nullptr;
};

TEST_F(AssociatorRecordedSsl, WithoutASessionNothingIsCalled) {
  EXPECT_EQ(a->HasSsl(), 0);
  EXPECT_EQ(Operations(), "-1 -1 -1 -1 [] 0");
  EXPECT_EQ(Calls(), "") << "not even loaded";

  ASSERT_EQ(a->InitSsl(1, nullptr, 0), 0);
  EXPECT_NE(a->HasSsl(), 0);
  EXPECT_EQ(Operations(), "0 0 0 3 [recorded error] 0");
  EXPECT_EQ(Calls(), "global_init\nset_socket_io\ninit socket=" + std::to_string(pair.client) +
                         " flags=1\nconnect localhost\naccept\nread 10\nwrite 3\nget_last_error_string\ncleanup\n");

  // After the cleanup: no session, still SSL: nothing goes out in plain text.
  EXPECT_NE(a->HasSsl(), 0);
  // The same operations that succeeded before the cleanup now fail without reaching the library.
  EXPECT_EQ(Operations(), "-1 -1 -1 -1 [] 0");
  EXPECT_EQ(Calls(), "");
}

TEST_F(AssociatorRecordedSsl, FailedSetUpNeverFallsBackToPlainText) {
  setenv("RECORDING_SEKWIRE_INIT", "-4", 1);
  EXPECT_EQ(a->InitSsl(2, nullptr, 0), -4);
  // A failed set-up still marks the socket as SSL, so a caller that asks HasSsl() is not led to
  // send in plain text.
  EXPECT_NE(a->HasSsl(), 0);
  EXPECT_EQ(Operations(), "-1 -1 -1 -1 [] 0");
  EXPECT_EQ(Calls(), "global_init\nset_socket_io\ninit socket=" + std::to_string(pair.client) + " flags=2\n");

  os_test_hide_proc_address("qSSL_init");  // and an SSL library without sessions at all
  // The loaded adapter already holds qSSL_init, so hiding the name takes effect only when the next
  // InitSsl loads the library again.
  ssl_adapter_teardown();
  AssociatorRecordedSsl::Calls();
  CSocketAssociator *other = new CSocketAssociator(pair.server, loop);
  EXPECT_EQ(other->InitSsl(1, nullptr, 0), -1);
  EXPECT_NE(other->HasSsl(), 0);
  char buffer[4];
  EXPECT_EQ(other->ReadSsl(buffer, sizeof buffer), -1);
  EXPECT_STREQ(other->GetSslErrorText(), "");
  // This associator belongs to the test, since the fixture ends only its own. The log below shows
  // the library loaded but no init and no cleanup.
  other->RequestDestruction();
  EXPECT_EQ(Calls(), "global_init\nset_socket_io\n");
}

// Refused attributes fail the set-up before the SSL library is asked for
// anything; the error text says why, and the socket stays SSL or nothing.
TEST_F(AssociatorRecordedSsl, RefusedAttributesFailTheSetUp) {
  std::string path = Attributes("ServerAuthentication = Medium\nPrivateKeyPassword = pass phrase\n");
  // Read permission for the group is enough for a refusal when the file holds a password.
  chmod(path.c_str(), 0640);
  testing::internal::CaptureStderr();
  EXPECT_NE(a->InitSsl(1, path.c_str(), 0), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_NE(a->HasSsl(), 0);
  EXPECT_STREQ(a->GetSslErrorText(), kCommAttributesRefused);
  // The library was loaded, but neither set_pass nor init was called.
  EXPECT_EQ(Calls(), "global_init\nset_socket_io\n");
  char buffer[4];
  EXPECT_EQ(a->ReadSsl(buffer, sizeof buffer), -1);
  EXPECT_EQ(a->WriteSsl("abc", 3), -1);

  chmod(path.c_str(), 0600);  // set up again: the text is the library's once more
  ASSERT_EQ(a->InitSsl(1, path.c_str(), 0), 0);
  EXPECT_STREQ(a->GetSslErrorText(), "recorded error");
}

TEST_F(AssociatorRecordedSsl, SecondSetUpAndDestructionEndTheSession) {
  ASSERT_EQ(a->InitSsl(1, nullptr, 0), 0);
  ASSERT_EQ(a->InitSsl(1, nullptr, 0), 0);
  a->RequestDestruction();
  a = nullptr;
  std::string calls = Calls();
  // The cleanup stands between the two inits: the first session ends before the second is opened.
  EXPECT_NE(calls.find("flags=1\ncleanup\ninit"), std::string::npos) << calls;
  // "cleanup\n" is eight characters long, so this compares the last line of the log: destruction
  // ended the second session.
  EXPECT_EQ(calls.substr(calls.size() - 8), "cleanup\n") << calls;
}

// One hidden entry point and the text Operations() then gives.
struct OperationCase {
  const char *hidden;
  const char *results;
};

class AssociatorMissingEntryPoint : public AssociatorRecordedSsl,
                                    public ::testing::WithParamInterface<OperationCase> {};

TEST_P(AssociatorMissingEntryPoint, OperationFailsWithoutCalling) {
  os_test_hide_proc_address(GetParam().hidden);
  // The set-up succeeds, since each hidden name is needed by a single operation only.
  ASSERT_EQ(a->InitSsl(1, nullptr, 0), 0);
  Calls();
  EXPECT_EQ(Operations(), GetParam().results);
  // Log lines carry the name without its first five characters, so "qSSL_read" is searched for as
  // "read".
  EXPECT_EQ(Calls().find(std::string(GetParam().hidden).substr(5)), std::string::npos);
}

// The columns are connect, accept, read, write, error text and cleanup. Each case changes just its
// own column, to -1 or to an empty text, and the other operations still answer as usual.
INSTANTIATE_TEST_SUITE_P(Cases, AssociatorMissingEntryPoint,
                         ::testing::Values(OperationCase{"qSSL_connect", "-1 0 0 3 [recorded error] 0"},
                                           OperationCase{"qSSL_accept", "0 -1 0 3 [recorded error] 0"},
                                           OperationCase{"qSSL_read", "0 0 -1 3 [recorded error] 0"},
                                           OperationCase{"qSSL_write", "0 0 0 -1 [recorded error] 0"},
                                           OperationCase{"qSSL_get_last_error_string", "0 0 0 3 [] 0"}));

}  // namespace
