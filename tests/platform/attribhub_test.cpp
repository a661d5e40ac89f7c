// libattribhub through its three entry points, loaded as the library loads
// it: the file format, the size protocol, secrets in files that others may
// read, the default source.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "config/comm_attributes.h"
#include "stage.h"

namespace {

using test_support::TempDir;

// Holds one open handle per test, on files in a folder of its own. Open overwrites `handle`, so a
// test that opens several sources must delete each one before the next; TearDown deletes the last.
class Attribhub : public ::testing::Test {
 protected:
  void SetUp() override {
    lib = comm_attributes_library_get();
    ASSERT_NE(lib, nullptr);
    ASSERT_TRUE(lib->IsPresent()) << "libattribhub.so was not loaded";
  }
  void TearDown() override {
    if (handle) lib->delete_attribs_mngr(handle);
  }

  std::string File(const std::string &text, mode_t mode = 0600, const std::string &name = "attributes.ini") {
    std::string path = dir.file(name);
    test_support::write_file(path, text);
    // The mode is set after writing, so the umask cannot narrow it and a file with mode 0000 can
    // still be filled first.
    chmod(path.c_str(), mode);
    return path;
  }
  int Open(const std::string &path) { return lib->attrib_mngr_init(path.c_str(), &handle); }
  // The value, or "<error N>".
  std::string Get(const char *name, int secret = 0) {
    char buffer[1024];
    int size = sizeof buffer;
    // `size` carries the room in the buffer into the call. In these tests -2 is the result for a
    // name that is not found and -3 for a secret that is refused.
    int r = lib->attrib_mngr_get_attrib(handle, name, buffer, &size, secret);
    return r == 0 ? std::string(buffer) : "<error " + std::to_string(r) + ">";
  }

  CCommAttributesLibrary *lib = nullptr;
  attrib_handle_t handle = nullptr;
  TempDir dir;
};

TEST_F(Attribhub, ReadsNamesAndValuesOfAnIniFile) {
  ASSERT_EQ(Open(File("; a comment\n"
                      "# another\n"
                      "[Proxy settings]\n"
                      "  ProxyName =  proxy.example.org  \n"
                      "ProxyPort=8080\r\n"
                      "[SSL]\n"
                      "ssl = True\n"
                      "SSL = False\n"
                      "Empty =\n"
                      "no equals sign here\n"
                      "Url = http://host/?a=b\n"
                      "Last = no newline at the end")),
            0);
  // Lookups pass no section, so names under [Proxy settings] and [SSL] are found alike, and a
  // section title is not itself a name.
  struct {
    const char *name;
    const char *value;
  } cases[] = {
      {"ProxyName", "proxy.example.org"},
      {"proxyname", "proxy.example.org"},  // names compare without case
      {"ProxyPort", "8080"},               // a CR before the newline is trimmed
      {"SSL", "True"},                     // the first occurrence wins
      {"Empty", ""},
      {"Url", "http://host/?a=b"},         // the value runs to the end of the line
      {"Last", "no newline at the end"},
      {"no equals sign here", "<error -2>"},
      {"Proxy settings", "<error -2>"},
      {"Missing", "<error -2>"},
  };
  for (const auto &c : cases) EXPECT_EQ(Get(c.name), c.value) << c.name;
}

// Too small a buffer is left alone and told the size it needs, the NUL
// included.
TEST_F(Attribhub, TooSmallABufferIsToldTheSizeNeeded) {
  const std::string v255(255, 'a'), v256(256, 'b'), v300(300, 'c');
  ASSERT_EQ(Open(File("V255 = " + v255 + "\nV256 = " + v256 + "\nV300 = " + v300 + "\n")), 0);
  struct {
    const char *name;
    int needed;
  } cases[] = {{"V255", 256}, {"V256", 257}, {"V300", 301}};
  for (const auto &c : cases) {
    char buffer[512];
    std::memset(buffer, 'Z', sizeof buffer);
    // The call is told 256 although the array has 512, so the same buffer can serve the retry. 255
    // characters and the NUL fit exactly; 256 characters need 257, which the refused call puts
    // into `size`.
    int size = 256;
    int r = lib->attrib_mngr_get_attrib(handle, c.name, buffer, &size, 0);
    if (c.needed <= 256) {
      EXPECT_EQ(r, 0) << c.name;
      EXPECT_EQ(std::strlen(buffer), static_cast<std::size_t>(c.needed - 1));
      continue;
    }
    EXPECT_EQ(r, ATTRIB_BUFFER_TOO_SMALL) << c.name;
    EXPECT_EQ(size, c.needed) << c.name;
    EXPECT_EQ(buffer[0], 'Z') << "nothing is copied into too small a buffer";
    // `size` now holds the length just reported, and passing it back unchanged has to be enough.
    EXPECT_EQ(lib->attrib_mngr_get_attrib(handle, c.name, buffer, &size, 0), 0);
    EXPECT_EQ(std::strlen(buffer), static_cast<std::size_t>(c.needed - 1));
  }
}

TEST_F(Attribhub, BadHandlesAndArgumentsFailCleanly) {
  char buffer[16];
  int size = sizeof buffer;
  // The value needs 5 bytes with its NUL and 16 are offered, so a failure here comes from the null
  // handle, not from the room.
  EXPECT_NE(lib->attrib_mngr_get_attrib(nullptr, "SSL", buffer, &size, 0), 0);
  lib->delete_attribs_mngr(nullptr);
  EXPECT_NE(lib->attrib_mngr_init(File("SSL = True\n").c_str(), nullptr), 0);

  ASSERT_EQ(Open(File("SSL = True\n")), 0);
  EXPECT_NE(lib->attrib_mngr_get_attrib(handle, nullptr, buffer, &size, 0), 0);
  EXPECT_NE(lib->attrib_mngr_get_attrib(handle, "SSL", buffer, nullptr, 0), 0);
  size = -1;
  EXPECT_NE(lib->attrib_mngr_get_attrib(handle, "SSL", buffer, &size, 0), 0);
  size = 16;
  EXPECT_NE(lib->attrib_mngr_get_attrib(handle, "SSL", nullptr, &size, 0), 0);
}

TEST_F(Attribhub, SourcesThatAreNoReadableFileDoNotOpen) {
  std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string unreadable = File("SSL = True\n", 0000, "unreadable.ini");
  for (const std::string &path : {dir.file("missing.ini"), dir.path(), fifo, unreadable}) {
    if (path == unreadable && geteuid() == 0) continue;  // root reads it anyway
    // Starts as a non-null value, so the check below proves that a failed open writes null and
    // does not merely leave the handle untouched.
    attrib_handle_t h = reinterpret_cast<attrib_handle_t>(&h);
    EXPECT_NE(lib->attrib_mngr_init(path.c_str(), &h), 0) << path;  // a FIFO must not block the caller
    EXPECT_EQ(h, nullptr) << path;
  }
}

struct SecretCase {
  // Becomes the suffix of the test's name, for which GoogleTest accepts no spaces or punctuation
  // such as dashes.
  const char *name;
  mode_t mode;
  const char *text;
  bool opens;
};

class AttribhubSecrets : public Attribhub, public ::testing::WithParamInterface<SecretCase> {};

// A file with a password that its group or other users may read is not
// used at all; the refusal names the file on standard error, never the value.
TEST_P(AttribhubSecrets, FilesWithPasswordsMustBePrivate) {
  const SecretCase &c = GetParam();
  std::string path = File(c.text, c.mode);
  // The capture has to start before Open, because the refusal is logged while the file is being
  // opened.
  testing::internal::CaptureStderr();
  int r = Open(path);
  std::string log = testing::internal::GetCapturedStderr();
  if (c.opens) {
    ASSERT_EQ(r, 0);
    EXPECT_EQ(Get("SSL"), "True");
    EXPECT_EQ(log, "");
    return;
  }
  EXPECT_NE(r, 0);
  EXPECT_EQ(handle, nullptr);
  EXPECT_NE(log.find(path), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;
}

// 0640 lets the group read and 0604 lets others read; either is enough to refuse a file with a
// password, and the name counts in lower case too. An empty password gives nothing away, so that
// file opens at 0644 like one without a password.
INSTANTIATE_TEST_SUITE_P(
    Cases, AttribhubSecrets,
    ::testing::Values(SecretCase{"PrivateWithPassword", 0600, "SSL = True\nProxyPassword = s3cr3t\n", true},
                      SecretCase{"OwnerReadOnly", 0400, "SSL = True\nServerPassword = s3cr3t\n", true},
                      SecretCase{"GroupMayRead", 0640, "SSL = True\nProxyPassword = s3cr3t\n", false},
                      SecretCase{"OthersMayRead", 0604, "SSL = True\nprivatekeypassword = s3cr3t\n", false},
                      SecretCase{"ReadableWithoutPassword", 0644, "SSL = True\nProxyName = p\n", true},
                      SecretCase{"ReadableWithEmptyPassword", 0644, "SSL = True\nProxyPassword =\n", true}),
    [](const ::testing::TestParamInfo<SecretCase> &info) { return std::string(info.param.name); });

TEST_F(Attribhub, SecretReadsComeOnlyFromPrivateFiles) {
  ASSERT_EQ(Open(File("Token = abc\n", 0644)), 0);
  EXPECT_EQ(Get("Token"), "abc");
  testing::internal::CaptureStderr();
  // "Token" is not taken for a password, so the 0644 file opens and a plain read works. Asking for
  // the same value as a secret applies the stricter rule at the read, and the message names the
  // attribute without its value.
  EXPECT_EQ(Get("Token", 1), "<error -3>");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Token"), std::string::npos) << log;
  EXPECT_EQ(log.find("abc"), std::string::npos) << log;
}

// The default source: CONDUO_ATTRIBUTES_FILE, else the XDG configuration
// folder, else ~/.config.
TEST_F(Attribhub, DefaultSourceFollowsTheEnvironment) {
  // The values are copied because a pointer from getenv may not survive the setenv calls below.
  // `set` tells a variable that was empty from one that was absent, so each is put back as it was.
  struct Saved {
    const char *name;
    std::string value;
    bool set;
  } saved[] = {{"CONDUO_ATTRIBUTES_FILE", "", false}, {"XDG_CONFIG_HOME", "", false}, {"HOME", "", false}};
  for (Saved &s : saved)
    if (const char *v = getenv(s.name)) s.value = v, s.set = true;

  std::string home = dir.file("home"), xdg = dir.file("xdg");
  ASSERT_EQ(system(("mkdir -p '" + home + "/.config/conduo' '" + xdg + "/conduo'").c_str()), 0);
  File("Where = home\n", 0600, "home/.config/conduo/attributes.ini");
  File("Where = xdg\n", 0600, "xdg/conduo/attributes.ini");
  std::string named = File("Where = named\n", 0600, "named.ini");
  // A null entry means the variable is unset, while "" sets it to nothing, which has to count as
  // unset. All three files exist in each round, so the value read tells which one was chosen.
  struct {
    const char *file, *xdg;
    const char *expected;
  } cases[] = {
      {named.c_str(), xdg.c_str(), "named"},
      {"", xdg.c_str(), "xdg"},
      {nullptr, xdg.c_str(), "xdg"},
      {nullptr, "relative/path", "home"},  // only an absolute XDG folder counts
      {nullptr, nullptr, "home"},
  };
  for (const auto &c : cases) {
    setenv("HOME", home.c_str(), 1);
    c.file ? setenv("CONDUO_ATTRIBUTES_FILE", c.file, 1) : unsetenv("CONDUO_ATTRIBUTES_FILE");
    c.xdg ? setenv("XDG_CONFIG_HOME", c.xdg, 1) : unsetenv("XDG_CONFIG_HOME");
    ASSERT_EQ(lib->attrib_mngr_init(nullptr, &handle), 0) << c.expected;
    EXPECT_EQ(Get("Where"), c.expected);
    lib->delete_attribs_mngr(handle);
    // Cleared so that TearDown does not delete the same handle a second time.
    handle = nullptr;
  }
  for (Saved &s : saved) s.set ? setenv(s.name, s.value.c_str(), 1) : unsetenv(s.name);
}

}  // namespace
