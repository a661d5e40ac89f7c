// libattribhub through its three entry points, loaded as the library loads
// it: the file format and what counts as malformed, the size protocol, files
// that others may write or that hold secrets others may reach, sources that
// are absent or refused, the default source.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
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
                      "\t \r\n"
                      "[]\n"
                      "Url = http://host/?a=b\n"
                      "Last = no newline at the end")),
            0);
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
      {"Proxy settings", "<error -2>"},
      {"Missing", "<error -2>"},
  };
  for (const auto &c : cases) EXPECT_EQ(Get(c.name), c.value) << c.name;
}

// A file near the size limit with a distinct name on every line: the
// first line of a name wins, and the last name is found. (How long it takes
// to open is bench/attribhub_bench's to show.)
TEST_F(Attribhub, AFileOfManyNamesKeepsTheFirstLineOfEachName) {
  std::string text = "n0 = first\n";
  int last = 0;
  char line[32];
  while (text.size() < (1 << 20) - 64) {
    std::snprintf(line, sizeof line, "n%x =\n", ++last);
    text += line;
  }
  text += "N0 = later\nlast = line\n";
  ASSERT_EQ(Open(File(text)), 0) << last << " names";
  EXPECT_EQ(Get("N0"), "first");
  std::snprintf(line, sizeof line, "N%X", last);
  EXPECT_EQ(Get(line), "");
  EXPECT_EQ(Get("Last"), "line");
  EXPECT_EQ(Get("n"), "<error -2>");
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

// A source that does not exist is absent; one that exists but cannot be
// used is refused, with a line on standard error that names it.
TEST_F(Attribhub, AbsentAndRefusedSourcesAreTold) {
  std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string unreadable = File("SSL = True\n", 0000, "unreadable.ini");
  std::string large = File(std::string(1 << 20, ';') + "\nSSL = True\n", 0600, "large.ini");
  std::string plain = File("SSL = True\n", 0600, "plain.ini");
  struct {
    std::string path;
    int result;
    const char *why;  // on standard error, "" for none
  } cases[] = {
      {dir.file("missing.ini"), ATTRIB_NO_SOURCE, ""},
      {dir.file("missing/attributes.ini"), ATTRIB_NO_SOURCE, ""},
      {plain + "/attributes.ini", ATTRIB_NO_SOURCE, ""},  // a file where a folder should be
      {dir.path(), ATTRIB_REFUSED, "not a regular file"},
      {fifo, ATTRIB_REFUSED, "not a regular file"},  // and the open does not block
      {unreadable, ATTRIB_REFUSED, "cannot be opened"},
      {large, ATTRIB_REFUSED, "larger than"},
  };
  for (const auto &c : cases) {
    if (c.path == unreadable && geteuid() == 0) continue;  // root reads it anyway
    attrib_handle_t h = reinterpret_cast<attrib_handle_t>(&h);
    testing::internal::CaptureStderr();
    EXPECT_EQ(lib->attrib_mngr_init(c.path.c_str(), &h), c.result) << c.path;
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(h, nullptr) << c.path;
    if (*c.why) {
      EXPECT_NE(log.find(c.path + " is not used"), std::string::npos) << log;
      EXPECT_NE(log.find(c.why), std::string::npos) << log;
    } else {
      EXPECT_EQ(log, "") << c.path;
    }
  }
}

struct ModeCase {
  const char *name;
  mode_t mode;
  const char *text;
  bool opens;
  const char *why;  // a word of the refusal on standard error
};

void PrintTo(const ModeCase &c, std::ostream *os) { *os << c.name; }

class AttribhubModes : public Attribhub, public ::testing::WithParamInterface<ModeCase> {};

// A file with a password is used only when neither its group nor other
// users may read or write it; no file is used that other users may write.
// The refusal names the file on standard error, never a value.
TEST_P(AttribhubModes, FilesThatOthersMayReachAreRefused) {
  const ModeCase &c = GetParam();
  std::string path = File(c.text, c.mode);
  testing::internal::CaptureStderr();
  int r = Open(path);
  std::string log = testing::internal::GetCapturedStderr();
  if (c.opens) {
    ASSERT_EQ(r, 0);
    EXPECT_EQ(Get("SSL"), "True");
    EXPECT_EQ(log, "");
    return;
  }
  EXPECT_EQ(r, ATTRIB_REFUSED);
  EXPECT_EQ(handle, nullptr);
  EXPECT_NE(log.find(path + " is not used"), std::string::npos) << log;
  EXPECT_NE(log.find(c.why), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;
}

#define WITH_PASSWORD "SSL = True\nProxyPassword = s3cr3t\n"
#define WITHOUT_PASSWORD "SSL = True\nProxyName = p\n"

INSTANTIATE_TEST_SUITE_P(
    Cases, AttribhubModes,
    ::testing::Values(ModeCase{"PrivateWithPassword", 0600, WITH_PASSWORD, true, ""},
                      ModeCase{"OwnerReadOnlyWithPassword", 0400, "SSL = True\nServerPassword = s3cr3t\n", true, ""},
                      ModeCase{"GroupMayReadPassword", 0640, WITH_PASSWORD, false, "passwords"},
                      ModeCase{"OthersMayReadPassword", 0604, "SSL = True\nprivatekeypassword = s3cr3t\n", false,
                               "passwords"},
                      ModeCase{"GroupMayWritePassword", 0620, WITH_PASSWORD, false, "passwords"},
                      ModeCase{"OthersMayWritePassword", 0602, WITH_PASSWORD, false, "other users may write"},
                      ModeCase{"GroupAndOthersMayWritePassword", 0622, WITH_PASSWORD, false, "other users may write"},
                      ModeCase{"ReadableWithoutPassword", 0644, WITHOUT_PASSWORD, true, ""},
                      ModeCase{"GroupMayWriteWithoutPassword", 0660, WITHOUT_PASSWORD, true, ""},
                      ModeCase{"ReadableWithEmptyPassword", 0644, "SSL = True\nProxyPassword =\n", true, ""},
                      // The file holds the password, though the first line of its name wins.
                      ModeCase{"GroupMayReadPasswordOfALaterLine", 0640,
                               "SSL = True\nPrivateKeyPassword =\nprivatekeypassword = s3cr3t\n", false, "passwords"},
                      ModeCase{"OthersMayWriteWithoutPassword", 0646, WITHOUT_PASSWORD, false, "other users may write"},
                      ModeCase{"OnlyOthersMayWrite", 0602, WITHOUT_PASSWORD, false, "other users may write"},
                      ModeCase{"EveryoneMayWrite", 0666, WITHOUT_PASSWORD, false, "other users may write"}),
    [](const ::testing::TestParamInfo<ModeCase> &info) { return std::string(info.param.name); });

// The mode that counts is that of the file opened: a path that leads to it
// through a link is judged by the file, not by the link.
TEST_F(Attribhub, TheFileOpenedIsJudgedNotTheLink) {
  std::string target = File(WITH_PASSWORD, 0644, "target.ini");
  std::string link = dir.file("link.ini");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(Open(link), ATTRIB_REFUSED);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(link + " is not used"), std::string::npos) << log;
  chmod(target.c_str(), 0600);
  ASSERT_EQ(Open(link), 0);
  EXPECT_EQ(Get("ProxyPassword"), "s3cr3t");
}

struct MalformedCase {
  const char *name;
  std::string text;
  int line;  // the line the refusal names
};

template <std::size_t N>
std::string bytes(const char (&text)[N]) {
  return std::string(text, N - 1);
}

void PrintTo(const MalformedCase &c, std::ostream *os) { *os << c.name; }

class AttribhubMalformed : public Attribhub, public ::testing::WithParamInterface<MalformedCase> {};

// A line that is neither blank, a comment, a [section] nor Name = value
// makes the whole file malformed: it is refused, and standard error names
// the line by its number, never by its text.
TEST_P(AttribhubMalformed, AMalformedFileIsRefused) {
  const MalformedCase &c = GetParam();
  std::string path = File(c.text);
  testing::internal::CaptureStderr();
  EXPECT_EQ(Open(path), ATTRIB_REFUSED);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(handle, nullptr);
  EXPECT_NE(log.find(path + " is not used: line " + std::to_string(c.line) + " "), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AttribhubMalformed,
    ::testing::Values(MalformedCase{"NoEqualsSign", "SSL = True\nServerAuthentication Medium\n", 2},
                      MalformedCase{"ColonForEquals", "; verify\nServerAuthentication: Medium\nSSL = True\n", 2},
                      MalformedCase{"NoName", "SSL = True\n\n = s3cr3t\n", 3},
                      MalformedCase{"UnclosedSection", "[SSL\nSSL = True\n", 1},
                      MalformedCase{"TextAfterSection", "[SSL] s3cr3t\nSSL = True\n", 1},
                      MalformedCase{"NulByte", bytes("SSL = True\nProxyPassword = s3\0cr3t\n"), 2}),
    [](const ::testing::TestParamInfo<MalformedCase> &info) { return std::string(info.param.name); });

// A value asked for as a secret comes only from a file that neither its
// group nor other users may read or write; an empty value is no secret.
TEST_F(Attribhub, SecretReadsComeOnlyFromPrivateFiles) {
  for (mode_t mode : {0644, 0620}) {
    ASSERT_EQ(Open(File("Token = abc\nNone =\n", mode)), 0);
    EXPECT_EQ(Get("Token"), "abc");
    EXPECT_EQ(Get("None", 1), "");
    testing::internal::CaptureStderr();
    EXPECT_EQ(Get("Token", 1), "<error -3>") << mode;
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Token"), std::string::npos) << log;
    EXPECT_EQ(log.find("abc"), std::string::npos) << log;
    lib->delete_attribs_mngr(handle);
    handle = nullptr;
  }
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
