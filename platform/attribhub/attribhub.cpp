// The attribute store behind attribhub.h: the whole file is read into one
// block, cut in place into names and values, and wiped when the handle goes.
#include "attribhub.h"

#include <cerrno>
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

// Both pointers lead into the store's text block, so an entry is valid only while that block is.
struct Entry {
  const char *name;
  const char *value;
};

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
  bool othersMayRead = false;
  std::vector<Entry> entries;

  ~attrib_mngr() {
    if (text) {
      // The wipe must precede free, and explicit_bzero is used because a compiler may drop a plain
      // memset of memory about to be freed.
      explicit_bzero(text, size);
      std::free(text);
    }
  }

  const Entry *find(const char *name) const {
    for (const Entry &e : entries)
      if (strcasecmp(e.name, name) == 0) return &e;
    return nullptr;
  }

  bool holds_secret() const {
    for (const Entry &e : entries)
      if (*e.value && names_secret(e.name)) return true;
    return false;
  }

  int read(const char *file);
  void parse();
};

int attrib_mngr::read(const char *file) {
  path = file;
  // Non-blocking, so that a FIFO in the file's place cannot hold the caller up.
  int fd = open(file, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return ATTRIB_NO_SOURCE;
  struct stat st;
  // Checking the open descriptor rather than the path ensures that the file examined is the one
  // read. Directories, FIFOs and devices are turned away here.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFileSize) {
    close(fd);
    return ATTRIB_NO_SOURCE;
  }
  othersMayRead = (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
  // One byte more than the file, for the final NUL: a 100-byte file gets 101 bytes, of which the
  // loop fills at most 100.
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
      close(fd);
      return ATTRIB_NO_SOURCE;
    }
    if (n == 0) break;  // the file shrank meanwhile
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  // The parser relies on this NUL to find the end of the text, also when fewer bytes arrived than
  // fstat promised.
  text[got] = '\0';
  parse();
  return ATTRIB_OK;
}

// Cuts the block by writing NULs into it, copying nothing. The line " SSL = True" becomes the name
// "SSL" and the value "True"; a line without '=' adds no entry.
void attrib_mngr::parse() {
  char *line = text;
  while (*line) {
    char *end = std::strchr(line, '\n');
    // Found before any trimming, since trim overwrites the newline with a NUL. A last line without
    // a newline makes next point at the final NUL, which ends the loop.
    char *next = end ? end + 1 : line + std::strlen(line);
    if (!end) end = next;
    char *content = trim(line, end);
    char *eq = std::strchr(content, '=');
    if (*content && *content != ';' && *content != '#' && *content != '[' && eq) {
      // The NUL that ends the name lands on the '=' or on a blank before it, so the value after
      // the '=' stays intact.
      char *name = trim(content, eq);
      char *value = trim(eq + 1, eq + 1 + std::strlen(eq + 1));
      if (*name && !find(name)) entries.push_back({name, value});
    }
    line = next;
  }
}

ATTRIBHUB_API int attrib_mngr_init(const char *configurePath, attrib_handle_t *out) {
  if (!out) return ATTRIB_BAD_ARGUMENT;
  *out = nullptr;
  // The callers use a C interface, so an allocation failure is turned into a result code instead
  // of leaving as an exception.
  try {
    std::string file = configurePath ? std::string(configurePath) : default_source();
    if (file.empty()) return ATTRIB_NO_SOURCE;
    auto *store = new attrib_mngr;
    int result = store->read(file.c_str());
    // The permissions matter only once parsing has shown a non-empty secret, so a readable file
    // without one is accepted.
    if (result == ATTRIB_OK && store->othersMayRead && store->holds_secret()) {
      std::fprintf(stderr,
                   "attribhub: %s is not used: it holds passwords and its group or other users may read it "
                   "(make it private: chmod 600)\n",
                   file.c_str());
      result = ATTRIB_REFUSED;
    }
    if (result != ATTRIB_OK) {
      // The destructor also wipes whatever text was already read, so a refused file leaves through
      // the same path as a closed handle.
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
  // Goes by the caller's flag, not by the name, so it also covers secrets whose names lack the
  // suffix and so passed the check at opening.
  if (secretFlag && handle->othersMayRead) {
    std::fprintf(stderr, "attribhub: %s: \"%s\" is not given out: its group or other users may read the file\n",
                 handle->path.c_str(), name);
    return ATTRIB_REFUSED;
  }
  std::size_t needed = std::strlen(entry->value) + 1;
  if (needed > static_cast<std::size_t>(INT_MAX)) return ATTRIB_BAD_ARGUMENT;
  // Tested before the buffer pointer, so a null buffer with size 0 can ask for the capacity. For
  // "True" needed is 5: a size of 4 is set to 5 and the call reports the buffer as too small.
  if (needed > static_cast<std::size_t>(*size)) {
    *size = static_cast<int>(needed);
    return ATTRIB_BUFFER_TOO_SMALL;
  }
  if (!buffer) return ATTRIB_BAD_ARGUMENT;
  std::memcpy(buffer, entry->value, needed);
  return ATTRIB_OK;
}

ATTRIBHUB_API void delete_attribs_mngr(attrib_handle_t handle) { delete handle; }
