// Any bytes as an attribute file, opened by path as the library opens it,
// once private (0600) and once readable by its group (0640). The file is
// used whole or refused whole, and the answers agree with a reading of the
// format written here from its description in attribhub.h:
// - a well-formed file opens, says nothing on standard error, and every
//   name answers the value of its first line (names without case), with
//   the size protocol of attrib_mngr_get_attrib; any other name fails;
// - a malformed file is refused with no handle and one line on standard
//   error that names the file and the number of its first bad line;
// - a group-readable file holding a password is refused; one without is
//   used, but no non-empty value is given out from it as a secret.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "platform/attribhub/attribhub.h"

// Sanitizer reports keep going to the real standard error while the store's
// is captured (weak: a fuzzer built without sanitizers has no such call).
extern "C" void __sanitizer_set_report_fd(void *fd) __attribute__((weak));

namespace {

int g_stderr = -1;   // the real standard error
int g_capture = -1;  // what the store writes on standard error
int g_file = -1;     // the attribute file, written through this descriptor
std::string g_dir, g_path;

void remove_file() {
  unlink(g_path.c_str());
  rmdir(g_dir.c_str());
}

void fail(const char *what) {
  dup2(g_stderr, STDERR_FILENO);  // so that libFuzzer's own report is seen
  std::fprintf(stderr, "attribhub_fuzzer: %s\n", what);
  remove_file();  // abort runs no exit handler
  std::abort();
}

void check(bool holds, const char *what) {
  if (!holds) fail(what);
}

void set_up() {
  g_stderr = dup(STDERR_FILENO);
  g_capture = memfd_create("attribhub-stderr", MFD_CLOEXEC);
  // In memory where there is a /dev/shm: a file on disk is slow to cut
  // back for every input.
  const char *tmp = std::getenv("TMPDIR");
  struct stat st;
  std::string base = tmp && *tmp ? tmp : stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
  std::string folder = base + "/attribhub_fuzzer.XXXXXX";
  std::vector<char> name(folder.begin(), folder.end());
  name.push_back('\0');
  if (g_stderr < 0 || g_capture < 0 || !mkdtemp(name.data())) {
    std::perror("attribhub_fuzzer: set-up");
    std::exit(1);
  }
  g_dir = name.data();
  g_path = g_dir + "/attributes.ini";
  g_file = open(g_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (g_file < 0) {
    std::perror("attribhub_fuzzer: set-up");
    std::exit(1);
  }
  std::atexit(remove_file);
  if (__sanitizer_set_report_fd)
    __sanitizer_set_report_fd(reinterpret_cast<void *>(static_cast<std::intptr_t>(g_stderr)));
}

void write_input(const std::uint8_t *data, std::size_t size, mode_t mode) {
  std::size_t done = 0;
  bool ok = ftruncate(g_file, 0) == 0 && fchmod(g_file, mode) == 0;
  while (ok && done < size) {
    ssize_t n = pwrite(g_file, data + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  if (!ok) {
    std::perror("attribhub_fuzzer: writing the attribute file");
    std::exit(1);
  }
}

// Standard error, for as long as one lives, goes to g_capture, emptied first.
class Captured {
 public:
  Captured() {
    if (ftruncate(g_capture, 0) != 0 || lseek(g_capture, 0, SEEK_SET) != 0 || dup2(g_capture, STDERR_FILENO) < 0)
      fail("cannot capture standard error");
  }
  ~Captured() { dup2(g_stderr, STDERR_FILENO); }
  static std::string text() {
    std::string text;
    char buffer[4096];
    ssize_t n;
    for (off_t at = 0; (n = pread(g_capture, buffer, sizeof buffer, at)) > 0; at += n) text.append(buffer, n);
    return text;
  }
};

std::string lower_case(std::string s) {
  for (char &c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The format as attribhub.h describes it.
struct Reading {
  int badLine = 0;  // 0 when well-formed
  bool holdsPassword = false;
  std::vector<std::pair<std::string, std::string>> attributes;  // first occurrence of each name
  std::unordered_map<std::string, std::size_t> byName;          // lower-case name: index in attributes

  const std::string *find(const std::string &name) const {
    auto found = byName.find(lower_case(name));
    return found == byName.end() ? nullptr : &attributes[found->second].second;
  }
  void add(const std::string &name, const std::string &value) {
    if (byName.emplace(lower_case(name), attributes.size()).second) attributes.emplace_back(name, value);
  }
};

std::string trimmed(const std::string &s) {
  const char *blanks = " \t\r";
  std::size_t first = s.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

bool ends_with_password(const std::string &name) {
  static const std::string suffix = "password";
  return name.size() >= suffix.size() && lower_case(name.substr(name.size() - suffix.size())) == suffix;
}

Reading read_text(const std::string &text) {
  Reading r;
  int number = 0;
  for (std::size_t at = 0; at < text.size();) {
    ++number;
    std::size_t newline = text.find('\n', at);
    if (newline == std::string::npos) newline = text.size();
    std::string raw = text.substr(at, newline - at);
    at = newline + 1;
    std::string line = trimmed(raw);
    bool good;
    if (raw.find('\0') != std::string::npos) {
      good = false;
    } else if (line.empty() || line[0] == ';' || line[0] == '#') {
      good = true;
    } else if (line[0] == '[') {
      good = line.back() == ']';
    } else {
      std::size_t eq = line.find('=');
      std::string name = eq == std::string::npos ? std::string() : trimmed(line.substr(0, eq));
      good = !name.empty();
      if (good) {
        std::string value = trimmed(line.substr(eq + 1));
        if (!value.empty() && ends_with_password(name)) r.holdsPassword = true;
        r.add(name, value);
      }
    }
    if (!good) {
      r.badLine = number;
      r.attributes.clear();
      r.byName.clear();
      return r;
    }
  }
  return r;
}

std::string other_case(std::string s) {
  for (char &c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Names to ask for: those of the file in both cases and names near them
// (which the reading decides), names that no file can hold, and values.
std::vector<std::string> names_to_ask(const Reading &r) {
  std::vector<std::string> names = {"", "SSL", "ProxyPassword", "=", " ", "x"};
  for (const auto &a : r.attributes) {
    const std::string &n = a.first;
    for (const std::string &asked :
         {n, other_case(n), n + "x", n.substr(0, n.size() - 1), n.substr(1), " " + n, n + " ", n + "=", a.second})
      names.push_back(asked);
    if (names.size() > 2000) break;
  }
  return names;
}

// The number of secrets refused, each with a line on standard error.
int check_lookups(attrib_handle_t handle, const Reading &r, bool groupMayRead) {
  std::vector<char> buffer;
  int refused = 0;
  for (const std::string &name : names_to_ask(r)) {
    if (name.find('\0') != std::string::npos) continue;  // cannot be asked for
    const std::string *value = r.find(name);
    int size = 0;
    int result = attrib_mngr_get_attrib(handle, name.c_str(), nullptr, &size, 0);
    if (!value) {
      check(result == ATTRIB_NOT_FOUND, "a name the file does not hold is found");
      continue;
    }
    // Too small a buffer is told the size needed and left untouched.
    const int needed = static_cast<int>(value->size()) + 1;
    check(result == ATTRIB_BUFFER_TOO_SMALL && size == needed, "a name of the file is not found, or a wrong size");
    buffer.assign(static_cast<std::size_t>(needed) + 1, '\x7f');
    size = needed - 1;
    result = attrib_mngr_get_attrib(handle, name.c_str(), buffer.data(), &size, 0);
    check(result == ATTRIB_BUFFER_TOO_SMALL && size == needed && buffer[0] == '\x7f',
          "a buffer one byte short is not refused whole");
    result = attrib_mngr_get_attrib(handle, name.c_str(), buffer.data(), &size, 0);
    check(result == ATTRIB_OK && std::memcmp(buffer.data(), value->c_str(), needed) == 0 && buffer[needed] == '\x7f',
          "a value is not the one of the name's first line");

    // As a secret: given out from a private file, and from another only
    // when it is empty.
    buffer.assign(buffer.size(), '\x7f');
    result = attrib_mngr_get_attrib(handle, name.c_str(), buffer.data(), &size, 1);
    if (groupMayRead && !value->empty()) {
      check(result == ATTRIB_REFUSED && buffer[0] == '\x7f', "a secret is given out from a file that others may read");
      ++refused;
    } else {
      check(result == ATTRIB_OK && std::memcmp(buffer.data(), value->c_str(), needed) == 0, "a secret is not given out");
    }
  }
  return refused;
}

std::size_t lines_of(const std::string &log) {
  std::size_t count = 0;
  for (char c : log) count += c == '\n';
  return count;
}

void check_file(const std::uint8_t *data, std::size_t size, const Reading &r, bool groupMayRead) {
  write_input(data, size, groupMayRead ? 0640 : 0600);
  attrib_handle_t handle = reinterpret_cast<attrib_handle_t>(&handle);
  const bool used = r.badLine == 0 && !(groupMayRead && r.holdsPassword);
  int refused = 0;
  {
    Captured captured;
    int result = attrib_mngr_init(g_path.c_str(), &handle);
    if (used) {
      check(result == ATTRIB_OK && handle != nullptr, "a well-formed file is refused");
      refused = check_lookups(handle, r, groupMayRead);
      delete_attribs_mngr(handle);
    } else {
      check(result == ATTRIB_REFUSED && handle == nullptr, "a file that must be refused is used");
    }
  }
  std::string log = Captured::text();
  if (used) {
    // One line for each secret refused, naming the file, and nothing else.
    std::string start = "attribhub: " + g_path + ": \"";
    check(lines_of(log) == static_cast<std::size_t>(refused) && (log.empty() || log.back() == '\n'),
          "a file that is used is complained about, or a secret refused in silence");
    for (std::size_t at = 0; at < log.size(); at = log.find('\n', at) + 1)
      check(log.compare(at, start.size(), start) == 0, "a refused secret's line does not name the file");
    return;
  }
  // One line that names the file, and the first bad line by its number.
  std::string start = "attribhub: " + g_path + " is not used: ";
  check(log.compare(0, start.size(), start) == 0 && lines_of(log) == 1 && log.back() == '\n',
        "a refusal is not one line naming the file");
  if (r.badLine) {
    std::string where = "line " + std::to_string(r.badLine) + " ";
    check(log.compare(start.size(), where.size(), where) == 0, "a refusal names the wrong line");
  } else {
    check(log.find("passwords") != std::string::npos, "a file with passwords is refused for another reason");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  set_up();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const Reading r = read_text(std::string(reinterpret_cast<const char *>(data), size));
  check_file(data, size, r, false);
  check_file(data, size, r, true);
  return 0;
}
