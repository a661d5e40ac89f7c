#include "private_profile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "config_store.h"
#include "last_error.h"

namespace {

bool fail(int error) {
  SetLastError(error);
  return false;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Whether the store reads the entry back as given: it trims names and
// values, cuts a section name at its ']' and a key at its '=', skips a key
// that is empty or opens a comment or a section, and ends all of them at a
// line break.
bool reads_back(const char *section, const char *key, const char *value) {
  for (const char *text : {section, key, value}) {
    std::size_t n = std::strlen(text);
    if (std::strpbrk(text, "\r\n") || (n > 0 && (is_blank(text[0]) || is_blank(text[n - 1])))) return false;
  }
  return !std::strchr(section, ']') && *key && !std::strchr(key, '=') && !std::strchr(";#[", key[0]);
}

}  // namespace

bool os_create_private_directory(const char *path) {
  SetLastError(0);
  if (!path || !*path) return fail(EINVAL);
  if (mkdir(path, 0700) == 0) return true;
  if (errno != EEXIST) return fail(errno);
  struct stat st;
  // lstat does not follow links, so a link to a folder fails the directory test below.
  if (lstat(path, &st) != 0) return fail(errno);
  if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR);
  return st.st_uid == geteuid() || fail(EACCES);
}

bool os_write_profile_entry(const char *path, const char *section, const char *key, const char *value) {
  SetLastError(0);
  if (!path || !section || !key || !value) return fail(EINVAL);
  // A line break would add entries of its own; other text would read back
  // as another entry, or as none.
  if (!reads_back(section, key, value)) return fail(EINVAL);
  std::string text = std::string("[") + section + "]\n" + key + "=" + value + "\n";
  // Written aside and renamed into place: a reader meets the old file or the
  // new one, never a part, and a link in place of the file is replaced, not
  // followed.
  std::string temporary = std::string(path) + "." + std::to_string(getpid()) + ".tmp";
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno);
  fchmod(fd, 0600);
  bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  int error = written ? 0 : (errno ? errno : EIO);
  if (close(fd) != 0 && written) {
    written = false;
    error = errno;
  }
  if (written && rename(temporary.c_str(), path) != 0) {
    written = false;
    error = errno;
  }
  if (!written) {
    unlink(temporary.c_str());
    return fail(error);
  }
  return true;
}

bool os_read_profile_entry(const char *path, const char *section, const char *key, char *out, unsigned long size) {
  if (!out || size == 0) return false;
  out[0] = '\0';
  config_handle store = new_config();
  if (!store) return false;
  bool found = false;
  if (config_add_ini_file_source(store, path) == 0) {
    const char *value = config_get_attrib_val(store, 0, section, key);
    // A value that does not fit counts as missing and is not cut: 8 characters need a size of at
    // least 9.
    if (value && std::strlen(value) < size) {
      std::memcpy(out, value, std::strlen(value) + 1);
      found = true;
    }
  }
  delete_config(store);
  return found;
}

bool os_delete_file(const char *path) {
  SetLastError(0);
  return (path && unlink(path) == 0) || fail(errno);
}
