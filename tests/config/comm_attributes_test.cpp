// The communication attributes over the real attribute store: exact-match
// tests, getters and their buffer growth, the disabled object, absent and
// refused sources, an absent store, and loading again after a release or a
// new process context.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include <conduo/conduo.h>

#include "config/comm_attributes.h"
#include "stage.h"

namespace {

using test_support::TempDir;

// The same path serves the loaded check and the renames in AbsentStoreThenReleaseAndReload, so
// both act on one file in the stage directory.
std::string store_path() { return test_support::stage_dir() + "/bin/libattribhub.so"; }

bool store_loaded() { return test_support::is_loaded(store_path()); }

// The loaded store and CONDUO_ATTRIBUTES_FILE belong to the whole process, not to a fixture
// object, so each test has to clear both or it would see what the previous one left.
class CommAttributes : public ::testing::Test {
 protected:
  void SetUp() override {
    comm_attributes_library_release();  // every test starts with the store unloaded
    unsetenv("CONDUO_ATTRIBUTES_FILE");
  }
  // The clean-up is repeated here because a test may leave the variable naming a file in `dir`.
  // TearDown runs before the members are destroyed, so the store is released while that directory
  // still exists.
  void TearDown() override {
    comm_attributes_library_release();
    unsetenv("CONDUO_ATTRIBUTES_FILE");
  }
  // Writes a source file that the store accepts and returns its path. A second call with the same
  // name overwrites the first file, so tests that need several sources at once pass different
  // names.
  std::string File(const std::string &text, const std::string &name = "attributes.ini") {
    std::string path = dir.file(name);
    test_support::write_file(path, text);
    // Sets the mode explicitly so that the umask has no say: a file holding a password is refused
    // once group or others can read it. Tests that want a refusal loosen the mode afterwards.
    chmod(path.c_str(), 0600);
    return path;
  }
  // The getter's text and result, as "<result>:<text>" ("-1:(null)" without text).
  // `text` is read after the getter's call (argument order is unspecified).
  static std::string Got(int result, char **text) {
    // The text is copied before the buffer is released. Showing NULL as "(null)" keeps a
    // successful empty answer, "0:", apart from a failed read, "-1:(null)".
    std::string shown = std::to_string(result) + ":" + (*text ? *text : "(null)");
    CCommAttributes::FreeAttribute(*text);
    *text = nullptr;
    return shown;
  }

  // GoogleTest builds a new fixture object for each test, so files of one test are not found by
  // the next.
  TempDir dir;
};

using BoolTest = bool (CCommAttributes::*)();

// One row of the table below: the file gets the single line "attribute = value", and `test` must
// then answer `expected`.
struct MatchCase {
  const char *attribute;
  const char *value;
  BoolTest test;
  bool expected;
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one that CommAttributes already has.
class ExactMatch : public CommAttributes, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(ExactMatch, ValueMustBeExactlyTheExpectedText) {
  const MatchCase &c = GetParam();
  std::string path = File(std::string(c.attribute) + " = " + c.value + "\n");
  CCommAttributes attributes(path.c_str(), false);
  // The parentheses around the member access are required, because a call binds tighter than `.*`.
  EXPECT_EQ((attributes.*c.test)(), c.expected) << c.attribute << " = " << c.value;
  // Only SSL has a free function beside its member test. That function takes no path, so the
  // variable has to name the file before the call.
  if (std::string(c.attribute) == "SSL") {
    // The default source answers the same.
    setenv("CONDUO_ATTRIBUTES_FILE", path.c_str(), 1);
    EXPECT_EQ(comm_attributes_is_ssl_on(), c.expected ? 1 : 0) << c.value;
  }
}

// SSL takes both "True" and "1", the other switches only "True". The lower-case and upper-case
// rows rule out a comparison that ignores case, and "Truex" rules out one that stops at the
// expected length. "Medium" and "High" are each put to both authentication tests, so that one
// value cannot satisfy the two.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExactMatch,
    ::testing::Values(MatchCase{"SSL", "True", &CCommAttributes::IsSslOn, true},
                      MatchCase{"SSL", "1", &CCommAttributes::IsSslOn, true},
                      MatchCase{"SSL", "true", &CCommAttributes::IsSslOn, false},
                      MatchCase{"SSL", "Truex", &CCommAttributes::IsSslOn, false},
                      MatchCase{"SSL", "0", &CCommAttributes::IsSslOn, false},
                      MatchCase{"Proxy", "True", &CCommAttributes::IsProxyOn, true},
                      MatchCase{"Proxy", "1", &CCommAttributes::IsProxyOn, false},
                      MatchCase{"Proxy", "true", &CCommAttributes::IsProxyOn, false},
                      MatchCase{"ClientCertificate", "True", &CCommAttributes::IsClientCertificateOn, true},
                      MatchCase{"ClientCertificate", "1", &CCommAttributes::IsClientCertificateOn, false},
                      MatchCase{"ClientAuthentication", "True", &CCommAttributes::IsClientAuthenticationOn, true},
                      MatchCase{"ClientAuthentication", "TRUE", &CCommAttributes::IsClientAuthenticationOn, false},
                      MatchCase{"ServerAuthentication", "Medium", &CCommAttributes::IsServerAuthenticationMedium,
                                true},
                      MatchCase{"ServerAuthentication", "Medium", &CCommAttributes::IsServerAuthenticationHigh, false},
                      MatchCase{"ServerAuthentication", "High", &CCommAttributes::IsServerAuthenticationHigh, true},
                      MatchCase{"ServerAuthentication", "High", &CCommAttributes::IsServerAuthenticationMedium, false},
                      MatchCase{"ServerAuthentication", "medium", &CCommAttributes::IsServerAuthenticationMedium,
                                false},
                      MatchCase{"ServerAuthentication", "medium", &CCommAttributes::IsServerAuthenticationHigh,
                                false}));

// The tests read into a fixed buffer of 256 bytes and never grow it; the
// getters grow theirs to the size the store asks for.
TEST_F(CommAttributes, LongValues) {
  // The lengths sit around the 256-byte buffer: 4 + 251 = 255 characters just fit with the
  // terminator, 256 no longer do, and 300 are well past it. The 255 begin with "True", so a
  // comparison of the prefix alone would wrongly turn SSL on.
  const std::string v255 = "True" + std::string(251, 'x'), v256(256, 'n'), v300(300, 'p');
  std::string path = File("SSL = " + v255 + "\nProxy = " + v256 + "\nProxyName = " + v300 +
                          "\nProxyDomain = " + v255 + "\nProxyUsername = " + v256 + "\n");
  CCommAttributes attributes(path.c_str(), false);
  EXPECT_FALSE(attributes.IsSslOn());
  EXPECT_FALSE(attributes.IsProxyOn());
  char *text = nullptr;
  // The same three lengths go through the getters, which must return every character, whether or
  // not the value would have fitted into 256 bytes.
  EXPECT_EQ(Got(attributes.GetProxyName(&text), &text), "0:" + v300);
  EXPECT_EQ(Got(attributes.GetProxyDomain(&text), &text), "0:" + v255);
  EXPECT_EQ(Got(attributes.GetProxyUsername(&text), &text), "0:" + v256);
}

TEST_F(CommAttributes, EachGetterReadsItsOwnAttribute) {
  using Getter = int (CCommAttributes::*)(char **);
  struct {
    const char *attribute;
    Getter getter;
  } getters[] = {
      {"ProxyName", &CCommAttributes::GetProxyName},
      {"ProxyPort", &CCommAttributes::GetProxyPort},
      {"ProxyDomain", &CCommAttributes::GetProxyDomain},
      {"ProxyUsername", &CCommAttributes::GetProxyUsername},
      {"ProxyPassword", &CCommAttributes::GetProxyPassword},
      {"ServerDomain", &CCommAttributes::GetServerDomain},
      {"ServerUsername", &CCommAttributes::GetServerUsername},
      {"ServerPassword", &CCommAttributes::GetServerPassword},
      {"PrivateKeyPassword", &CCommAttributes::GetPrivateKeyPassword},
      {"PrivateKeyFileName", &CCommAttributes::GetPrivateKeyFileName},
      {"CertificateFileName", &CCommAttributes::GetCertificateFileName},
  };
  std::string text;
  // Each value contains its own attribute's name, for example "ProxyPort = value of ProxyPort", so
  // a getter that read another attribute would return a visibly different text.
  for (const auto &g : getters) text += std::string(g.attribute) + " = value of " + g.attribute + "\n";
  std::string path = File(text);
  CCommAttributes attributes(path.c_str(), false);
  CCommAttributes disabled(nullptr, false);
  // This file needs its own name, since the default one would overwrite the source that
  // `attributes` was given.
  CCommAttributes empty(File("SSL = True\n", "empty.ini").c_str(), false);
  for (const auto &g : getters) {
    char *value = nullptr;
    // Three outcomes are told apart for each getter: a value that is there gives 0 and the text, a
    // disabled object gives 0 and an empty text, and an open source without the attribute gives -1
    // and no text.
    EXPECT_EQ(Got((attributes.*g.getter)(&value), &value), std::string("0:value of ") + g.attribute);
    EXPECT_EQ(Got((disabled.*g.getter)(&value), &value), "0:") << g.attribute;
    EXPECT_EQ(Got((empty.*g.getter)(&value), &value), "-1:(null)") << g.attribute;
  }
}

// With neither a path nor the default source the object is disabled and the
// store is not even loaded.
TEST_F(CommAttributes, NoSourceDisablesWithoutLoading) {
  CCommAttributes attributes(nullptr, false);
  for (BoolTest t : {&CCommAttributes::IsProxyOn, &CCommAttributes::IsSslOn, &CCommAttributes::IsClientCertificateOn,
                 &CCommAttributes::IsServerAuthenticationMedium, &CCommAttributes::IsServerAuthenticationHigh,
                 &CCommAttributes::IsClientAuthenticationOn})
    EXPECT_FALSE((attributes.*t)());
  char *text = nullptr;
  EXPECT_EQ(Got(attributes.GetAttribute(&text, "SSL", 0), &text), "0:");
  // Checked after the reads, so that a store loaded on first use would be noticed as well as one
  // loaded by the constructor. It relies on SetUp having released the store.
  EXPECT_FALSE(store_loaded());
}

TEST_F(CommAttributes, DefaultSourceAndGivenPath) {
  std::string byDefault = File("SSL = True\nProxyName = default\n", "default.ini");
  std::string given = File("ProxyName = given\n", "given.ini");
  setenv("CONDUO_ATTRIBUTES_FILE", byDefault.c_str(), 1);
  char *text = nullptr;
  CCommAttributes fromDefault(nullptr, true);
  EXPECT_TRUE(fromDefault.IsSslOn());
  EXPECT_EQ(Got(fromDefault.GetProxyName(&text), &text), "0:default");
  CCommAttributes pathWins(given.c_str(), true);
  // The given file has no SSL line while the default one says True, so false here shows that a
  // missing attribute is not looked up in the default source.
  EXPECT_FALSE(pathWins.IsSslOn());
  EXPECT_EQ(Got(pathWins.GetProxyName(&text), &text), "0:given");
}

// A source that cannot be opened leaves no handle: every read fails, and
// comm_attributes_is_ssl_on answers 0 without closing a handle it never got.
TEST_F(CommAttributes, UnknownAttributesAndMissingSourcesFail) {
  CCommAttributes attributes(File("SSL = True\n").c_str(), false);
  // Starts as a non-null pointer that was never allocated. The failing getter has to set it to
  // NULL itself, otherwise Got would print and free this address.
  char *text = reinterpret_cast<char *>(&text);
  EXPECT_EQ(Got(attributes.GetAttribute(&text, "NoSuchAttribute", 0), &text), "-1:(null)");

  CCommAttributes missing(dir.file("missing.ini").c_str(), false);
  EXPECT_FALSE(missing.IsSslOn());
  EXPECT_EQ(Got(missing.GetProxyName(&text), &text), "-1:(null)");
  setenv("CONDUO_ATTRIBUTES_FILE", dir.file("missing.ini").c_str(), 1);
  EXPECT_EQ(comm_attributes_is_ssl_on(), 0);
}

// The store file goes missing for a while: attribute objects are disabled
// until the store is released and loaded again.
TEST_F(CommAttributes, AbsentStoreThenReleaseAndReload) {
  std::string path = File("SSL = True\nProxyName = p\n");
  setenv("CONDUO_ATTRIBUTES_FILE", path.c_str(), 1);
  std::string away = store_path() + ".away";
  // Nothing between this rename and the one back is an ASSERT, so a failed check in between still
  // puts the store file back for the later tests.
  ASSERT_EQ(std::rename(store_path().c_str(), away.c_str()), 0);
  {
    CCommAttributes attributes(path.c_str(), false);
    EXPECT_FALSE(attributes.IsSslOn());
    char *text = nullptr;
    // An absent store answers like a disabled object, 0 with an empty text, and not -1 as a
    // missing source file does.
    EXPECT_EQ(Got(attributes.GetProxyName(&text), &text), "0:");
    EXPECT_EQ(comm_attributes_is_ssl_on(), 0);
  }
  ASSERT_EQ(std::rename(away.c_str(), store_path().c_str()), 0);
  // The file is back, yet the earlier failure to load is remembered; only the release below makes
  // the next object try again.
  EXPECT_FALSE(CCommAttributes(path.c_str(), false).IsSslOn()) << "absent until released";
  comm_attributes_library_release();
  EXPECT_TRUE(CCommAttributes(path.c_str(), false).IsSslOn());
  EXPECT_TRUE(store_loaded());
}

// The last conduo_pp_uninit unloads the store; the next context loads it again.
TEST_F(CommAttributes, ContextTeardownUnloadsTheStore) {
  std::string path = File("SSL = 1\n");
  // The second round shows that a store unloaded with its context can be loaded anew.
  for (int round = 0; round < 2; ++round) {
    conduo_pp_init();
    // The temporary object is gone at the end of this statement, so no attribute object is alive
    // when the context is torn down.
    EXPECT_TRUE(CCommAttributes(path.c_str(), false).IsSslOn()) << round;
    EXPECT_TRUE(store_loaded());
    conduo_pp_uninit();
    EXPECT_FALSE(store_loaded()) << round;
  }
}

// A source that is there but refused is told apart from one that is not
// there: both answer nothing, but only the refused one says so, and its
// users fail. A refused default source allows no SSL.
TEST_F(CommAttributes, RefusedSourcesAreToldApartFromAbsentOnes) {
  // "private" and "readable password" hold the same text and differ only in file mode. "malformed"
  // keeps the strict mode and is refused for the colon in its second line.
  struct {
    const char *name;
    std::string path;
    bool useDefault;
    bool refused;
    bool sslOn;
  } cases[] = {
      {"private", File("SSL = True\nProxyPassword = s3cr3t\n", "private.ini"), false, false, true},
      {"absent", dir.file("missing.ini"), false, false, false},
      {"readable password", File("SSL = True\nProxyPassword = s3cr3t\n", "readable.ini"), false, true, false},
      {"malformed", File("SSL = True\nServerAuthentication: Medium\n", "malformed.ini"), false, true, false},
      {"default, refused", File("SSL = True\nProxyPassword = s3cr3t\n", "default.ini"), true, true, false},
      {"default, absent", dir.file("missing-default.ini"), true, false, false},
      {"disabled", "", false, false, false},
  };
  // The indices follow the order of the table: 2 is "readable password" and 4 is "default,
  // refused". Mode 0640 shows that read access for the group alone is enough for a refusal.
  chmod(cases[2].path.c_str(), 0644);
  chmod(cases[4].path.c_str(), 0640);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Set for every row, also for those that pass a path of their own, so that no row sees the
    // default source of the row before it.
    setenv("CONDUO_ATTRIBUTES_FILE", c.path.c_str(), 1);
    // Capturing begins before the object is built, so that a notice written by the constructor is
    // caught too.
    testing::internal::CaptureStderr();
    {
      CCommAttributes attributes(c.useDefault || c.path.empty() ? nullptr : c.path.c_str(), c.useDefault);
      EXPECT_EQ(attributes.IsRefused(), c.refused);
      EXPECT_EQ(attributes.IsSslOn(), c.sslOn);
      char *text = nullptr;
      // Only "private" reads the password. The row without a path is disabled and gives "0:", and
      // the others, refused or absent, give "-1:(null)", which is why IsRefused is needed to tell
      // those two apart.
      const std::string expected = c.sslOn ? "0:s3cr3t" : c.path.empty() ? "0:" : "-1:(null)";
      EXPECT_EQ(Got(attributes.GetProxyPassword(&text), &text), expected);
      EXPECT_EQ(attributes.IsRefused(), c.refused) << "after the reads";
    }
    if (c.useDefault) {
      EXPECT_EQ(comm_attributes_is_ssl_on(), 0);
    }
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;
    // Compared with `refused` in both directions: a refused source must be named in the notice,
    // and an absent or accepted one must not be.
    EXPECT_EQ(log.find(c.path + " is not used") != std::string::npos, c.refused) << log;
  }
}

// A refused file reaches the library's own log as well, without the
// password.
TEST_F(CommAttributes, RefusedSecretsFileIsLogged) {
  std::string logName = dir.file("trace");
  // The settings are written before conduo_pp_init so that they are in place when the context
  // starts.
  test_support::write_settings("ChannelDebugFilename = " + logName + "\nChannelDebugSeverity = 1\n");
  std::string path = File("ProxyName = proxy\nProxyPassword = s3cr3t\n");
  chmod(path.c_str(), 0644);
  conduo_pp_init();
  // Keeps the notice on stderr out of the test's output. Its text is dropped here because the test
  // above checks it.
  testing::internal::CaptureStderr();
  {
    CCommAttributes attributes(path.c_str(), false);
    EXPECT_TRUE(attributes.IsRefused());
    char *text = nullptr;
    EXPECT_EQ(Got(attributes.GetProxyName(&text), &text), "-1:(null)") << "nothing is read from a refused file";
  }
  testing::internal::GetCapturedStderr();
  conduo_pp_uninit();
  test_support::remove_settings();
  char name[512];
  // The log's name is the configured one, an underscore, the program's short name and the process
  // id with nothing between them, so process 123 of a program `t` gives "trace_t123.txt".
  snprintf(name, sizeof name, "%s_%s%d.txt", logName.c_str(), program_invocation_short_name, getpid());
  std::string log = test_support::read_file(name);
  EXPECT_NE(log.find(path + " is not used"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;
}

}  // namespace
