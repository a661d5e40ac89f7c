// The attribute store behind attribhub.h: the whole file is read into one
// block, cut in place into names and values, and wiped when the handle goes.
// The entries are sorted by name once, so that neither a file of many
// names nor a lookup costs a pass over every name.
#include "attribhub.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <pwd.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#define ATTRIBHUB_API extern "C" __attribute__((visibility("default")))

namespace {

constexpr off_t kMaxFileSize = 1 << 20;  // an attribute file is a handful of lines
constexpr const char kSecretSuffix[] = "Password";
// Who besides the owner may reach a file: a file with secrets must allow
// none of it; no file may be writable by other users, since its settings
// decide verification and where credentials go.
constexpr mode_t kGroupOrOthers = S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;

// Both pointers lead into the store's text block, so an entry is valid only while that block is.
struct Entry {
  const char *name;
  const char *value;
};

bool name_before(const Entry &e, const char *name) { return strcasecmp(e.name, name) < 0; }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Compares only the tail, without case: for "sslPassword" n is 11 and s is 8, so the comparison
// starts at offset 3. The length test comes first because a shorter name would put the pointer
// before its start.
bool names_secret(const char *name) {
  std::size_t n = std::strlen(name), s = sizeof kSecretSuffix - 1;
  return n >= s && strcasecmp(name + n - s, kSecretSuffix) == 0;
}

// Trims [begin, end) in place and NUL-terminates it.
char *trim(char *begin, char *end) {
  while (begin < end && is_blank(*begin)) ++begin;
  while (end > begin && is_blank(end[-1])) --end;
  *end = '\0';
  return begin;
}

// The one line on standard error that says which file is not used and why;
// never a value or a line of the file.
__attribute__((format(printf, 2, 3))) int refuse(const std::string &file, const char *why, ...) {
  char reason[256];
  va_list args;
  va_start(args, why);
  std::vsnprintf(reason, sizeof reason, why, args);
  va_end(args);
  std::fprintf(stderr, "attribhub: %s is not used: %s\n", file.c_str(), reason);
  return ATTRIB_REFUSED;
}

// An empty result means that no source could be determined. The two directory variables count only
// when they hold an absolute path; otherwise the search moves on, for HOME to the password
// database.
std::string default_source() {
  const char *file = secure_getenv("CONDUO_ATTRIBUTES_FILE");
  if (file && *file) return file;
  const char *config = secure_getenv("XDG_CONFIG_HOME");
  if (config && config[0] == '/') return std::string(config) + "/conduo/attributes.ini";
  const char *home = secure_getenv("HOME");
  std::string homeDir;
  if (home && home[0] == '/') {
    homeDir = home;
  } else {
    // sysconf answers -1 when the system sets no limit, hence the fallback size.
    long bufferSize = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(bufferSize > 0 ? bufferSize : 16384);
    passwd entry, *found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
      return std::string();
    // Copied into a string because pw_dir points into the local buffer, which ends with this
    // block.
    homeDir = found->pw_dir;
  }
  return homeDir + "/.config/conduo/attributes.ini";
}

}  // namespace

struct attrib_mngr {
  std::string path;
  char *text = nullptr;  // the file's bytes, cut into names and values
  std::size_t size = 0;
  mode_t mode = 0;  // of the file opened
  std::vector<Entry> entries;
  bool holdsSecret = false;  // on any line, the first of its name or not

  ~attrib_mngr() {
    if (text) {
      // The wipe must precede free, and explicit_bzero is used because a compiler may drop a plain
      // memset of memory about to be freed.
      explicit_bzero(text, size);
      std::free(text);
    }
  }

  const Entry *find(const char *name) const {
    auto found = std::lower_bound(entries.begin(), entries.end(), name, name_before);
    return found != entries.end() && strcasecmp(found->name, name) == 0 ? &*found : nullptr;
  }

  int read(const char *file);
  int parse(std::size_t length);
};

// ATTRIB_NO_SOURCE only when the file is not there at all; a file that is
// there but cannot be used is refused.
int attrib_mngr::read(const char *file) {
  path = file;
  char why[128];
  // Non-blocking, so that a FIFO in the file's place cannot hold the caller up.
  int fd = open(file, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return ATTRIB_NO_SOURCE;
    return refuse(path, "it cannot be opened (%s)", strerror_r(errno, why, sizeof why));
  }
  // The descriptor's file, not the path: it cannot be swapped in between.
  struct stat st;
  int result = ATTRIB_OK;
  if (fstat(fd, &st) != 0)
    result = refuse(path, "its mode cannot be read (%s)", strerror_r(errno, why, sizeof why));
  else if (!S_ISREG(st.st_mode))
    result = refuse(path, "it is not a regular file");
  else if (st.st_size > kMaxFileSize)
    result = refuse(path, "it is larger than %ld bytes", static_cast<long>(kMaxFileSize));
  else if (st.st_mode & S_IWOTH)
    result = refuse(path, "other users may write it (chmod o-w)");
  if (result != ATTRIB_OK) {
    close(fd);
    return result;
  }
  mode = st.st_mode;
  size = static_cast<std::size_t>(st.st_size) + 1;
  text = static_cast<char *>(std::malloc(size));
  if (!text) {
    close(fd);
    return ATTRIB_NO_MEMORY;
  }
  std::size_t got = 0;
  while (got < size - 1) {
    ssize_t n = ::read(fd, text + got, size - 1 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = refuse(path, "it cannot be read (%s)", strerror_r(errno, why, sizeof why));
      break;
    }
    if (n == 0) break;  // the file shrank meanwhile
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  if (result != ATTRIB_OK) return result;
  text[got] = '\0';
  if (int line = parse(got))
    return refuse(path, "line %d is neither blank, a comment, a [section] nor Name = value", line);
  if (holdsSecret && (mode & kGroupOrOthers))
    return refuse(path,
                  "it holds passwords and its group or other users may read or write it (make it private: chmod 600)");
  return ATTRIB_OK;
}

// Cuts the first `length` bytes of `text` into entries: 0, or the number of
// the first line that is neither blank, a comment, a section nor
// `Name = value` (a NUL byte makes its line such a line).
int attrib_mngr::parse(std::size_t length) {
  char *const stop = text + length;
  int number = 0;
  for (char *line = text; line < stop;) {
    ++number;
    char *end = static_cast<char *>(std::memchr(line, '\n', static_cast<std::size_t>(stop - line)));
    if (!end) end = stop;
    char *next = end < stop ? end + 1 : stop;
    if (std::memchr(line, '\0', static_cast<std::size_t>(end - line))) return number;
    char *content = trim(line, end);
    const std::size_t n = std::strlen(content);
    line = next;
    if (n == 0 || *content == ';' || *content == '#') continue;
    if (*content == '[') {
      if (content[n - 1] != ']') return number;
      continue;
    }
    char *eq = std::strchr(content, '=');
    if (!eq) return number;
    char *name = trim(content, eq);
    if (!*name) return number;
    char *value = trim(eq + 1, content + n);
    if (*value && names_secret(name)) holdsSecret = true;
    entries.push_back({name, value});
  }
  // A stable sort keeps the lines of one name in file order: the first wins.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry &a, const Entry &b) { return name_before(a, b.name); });
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [](const Entry &a, const Entry &b) { return strcasecmp(a.name, b.name) == 0; }),
                entries.end());
  return 0;
}

ATTRIBHUB_API int attrib_mngr_init(const char *configurePath, attrib_handle_t *out) {
  if (!out) return ATTRIB_BAD_ARGUMENT;
  *out = nullptr;
  try {
    std::string file = configurePath ? std::string(configurePath) : default_source();
    if (file.empty()) return ATTRIB_NO_SOURCE;
    auto *store = new attrib_mngr;
    int result = store->read(file.c_str());
    if (result != ATTRIB_OK) {
      delete store;
      return result;
    }
    *out = store;
    return ATTRIB_OK;
  } catch (const std::bad_alloc &) {
    return ATTRIB_NO_MEMORY;
  }
}

ATTRIBHUB_API int attrib_mngr_get_attrib(attrib_handle_t handle, const char *name, char *buffer, int *size,
                                         int secretFlag) {
  if (!handle || !name || !size || *size < 0) return ATTRIB_BAD_ARGUMENT;
  const Entry *entry = handle->find(name);
  if (!entry) return ATTRIB_NOT_FOUND;
  if (secretFlag && *entry->value && (handle->mode & kGroupOrOthers)) {
    std::fprintf(stderr,
                 "attribhub: %s: \"%s\" is not given out: its group or other users may read or write the file\n",
                 handle->path.c_str(), name);
    return ATTRIB_REFUSED;
  }
  std::size_t needed = std::strlen(entry->value) + 1;
  if (needed > static_cast<std::size_t>(INT_MAX)) return ATTRIB_BAD_ARGUMENT;
  if (needed > static_cast<std::size_t>(*size)) {
    *size = static_cast<int>(needed);
    return ATTRIB_BUFFER_TOO_SMALL;
  }
  if (!buffer) return ATTRIB_BAD_ARGUMENT;
  std::memcpy(buffer, entry->value, needed);
  return ATTRIB_OK;
}

ATTRIBHUB_API void delete_attribs_mngr(attrib_handle_t handle) { delete handle; }
