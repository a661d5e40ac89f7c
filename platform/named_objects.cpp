#include "named_objects.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <vector>
#include <new>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "event.h"
#include "last_error.h"

namespace {

constexpr mode_t kObjectMode = 0600;
// A folder needs the execute bit too, or its owner could not reach the entries inside.
constexpr mode_t kFolderMode = 0700;
// A POSIX name becomes a file name, on /dev/shm or as "region.<name>" in
// the private folder, which NAME_MAX bounds.
constexpr std::size_t kPosixNameMax = 240;
// sizeof counts the terminating zero, so the code compares and skips sizeof - 1 characters, which
// is 7 here.
constexpr const char kGlobalPrefix[] = "Global\\";
constexpr const char kSessionPrefix[] = "Session\\";

// Returns false so that a bool function can end in `return fail(...)`; functions with another
// result type use the comma form, as in `return fail(errno), -1`.
bool fail(int error) {
  SetLastError(error);
  return false;
}

bool legal_component(const char *name) {
  return *name && !std::strchr(name, '/') && !std::strchr(name, '\\');
}

// The length of a leading "u<digits>." (the per-user form), or 0.
std::size_t user_prefix_length(const char *name) {
  // "u1000.job" gives 6, the length of "u1000."; "user" gives 0 because no digit follows the 'u'.
  if (name[0] != 'u') return 0;
  std::size_t digits = std::strspn(name + 1, "0123456789");
  return digits > 0 && name[1 + digits] == '.' ? digits + 2 : 0;
}

bool format_path(char *out, std::size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
bool format_path(char *out, std::size_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(out, size, format, args);
  va_end(args);
  return n > 0 && static_cast<std::size_t>(n) < size;
}

// Whether `fd` is ours and closed to everyone else.
bool private_to_us(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// Opens `path` as a folder of ours that no one else may enter, made first
// when `create`. A folder that is not a real directory of ours with no
// access for others is refused (EACCES), since whoever could write into it
// could replace our objects.
int open_own_folder(const char *path, bool create) {
  if (create && mkdir(path, kFolderMode) != 0 && errno != EEXIST) return fail(errno), -1;
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(errno == ELOOP || errno == ENOTDIR ? EACCES : errno), -1;  // a link, or not a folder
  if (!private_to_us(fd)) {
    close(fd);
    return fail(EACCES), -1;
  }
  return fd;
}

// The first choice: beside the regions on /dev/shm, or in /tmp where there
// is no /dev/shm.
bool first_folder_path(char *out, std::size_t size) {
  struct stat st;
  const char *base = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
  return format_path(out, size, "%s/conduo-%u", base, named_object_session_id());
}

// The fallback: "conduo" in the user's runtime folder, which is the user's
// own and closed to others by definition.
bool runtime_folder_path(char *out, std::size_t size) {
  char base[kNamedObjectFolderSize];
  const char *given = std::getenv("XDG_RUNTIME_DIR");
  if (given && given[0] == '/') {
    if (!format_path(base, sizeof base, "%s", given)) return false;
  } else if (!format_path(base, sizeof base, "/run/user/%u", named_object_session_id())) {
    return false;
  }
  int fd = open(base, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool usable = fd >= 0 && private_to_us(fd);
  if (fd >= 0) close(fd);
  return usable && format_path(out, size, "%s/conduo", base);
}

// The private folder, opened, with its path in `path`. The first choice
// unless another user holds its name; the runtime folder also when the
// first does not exist but the runtime one does, for the objects made
// while the first was held.
int open_private_folder(bool create, char *path = nullptr, std::size_t size = 0) {
  char first[kNamedObjectFolderSize], fallback[kNamedObjectFolderSize];
  if (!first_folder_path(first, sizeof first)) return fail(ENAMETOOLONG), -1;
  int fd = open_own_folder(first, create);
  const char *chosen = first;
  if (fd < 0) {
    int error = GetLastError();
    bool other = error == EACCES || (error == ENOENT && !create);
    if (other && runtime_folder_path(fallback, sizeof fallback)) {
      fd = open_own_folder(fallback, create);
      chosen = fallback;
    }
    if (fd < 0) {
      if (path) format_path(path, size, "%s", first);
      return fail(error), -1;
    }
  }
  if (path && !format_path(path, size, "%s", chosen)) {
    close(fd);
    return fail(ENAMETOOLONG), -1;
  }
  return fd;
}

// The file name of an event in the private folder: its POSIX name without
// the leading '/'.
bool event_file_name(const char *logical, char *out, std::size_t size) {
  char posix[kNamedObjectNameSize];
  if (!named_object_posix_name(logical, posix, sizeof posix)) return false;
  // A translated name has at most kPosixNameMax characters and callers pass kNamedObjectNameSize
  // bytes, so the copy is not cut.
  std::snprintf(out, size, "%s", posix + 1);
  return true;
}

}  // namespace

// The effective uid is also what open_private_folder compares the folder's owner with, so names
// and folder agree on the user.
unsigned named_object_session_id() { return static_cast<unsigned>(geteuid()); }

bool named_object_folder(char *out, std::size_t size, bool create) {
  int fd = open_private_folder(create, out, size);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// For uid 1000, "job" becomes "/u1000.job", "Session\7\job" becomes "/u7.job" and "Global\job"
// becomes "/job". The last error is cleared first, so a value left by an earlier call is not taken
// for a failure of this one.
bool named_object_posix_name(const char *logical, char *out, std::size_t size) {
  SetLastError(0);
  if (!logical || !out) return fail(EINVAL);
  int n;
  if (std::strncmp(logical, kGlobalPrefix, sizeof kGlobalPrefix - 1) == 0) {
    const char *name = logical + sizeof kGlobalPrefix - 1;
    // A global name must not look like another user's bare one.
    if (!legal_component(name) || user_prefix_length(name)) return fail(EINVAL);
    n = std::snprintf(out, size, "/%s", name);
  } else if (std::strncmp(logical, kSessionPrefix, sizeof kSessionPrefix - 1) == 0) {
    const char *id = logical + sizeof kSessionPrefix - 1;
    std::size_t digits = std::strspn(id, "0123456789");
    // The test of id[digits] comes before legal_component, so that the name is read only after the
    // backslash before it is known to exist. Ten digits are enough for any 32-bit id.
    if (digits == 0 || digits > 10 || id[digits] != '\\' || !legal_component(id + digits + 1)) return fail(EINVAL);
    n = std::snprintf(out, size, "/u%.*s.%s", static_cast<int>(digits), id, id + digits + 1);
  } else {
    if (!legal_component(logical)) return fail(EINVAL);
    n = std::snprintf(out, size, "/u%u.%s", named_object_session_id(), logical);
  }
  // snprintf returns the length it wanted, so a cut name shows as n >= size. At the limit of 240,
  // which counts the '/', a semaphore's file name has 239 + 4 = 243 characters, below the NAME_MAX
  // of 255 on Linux.
  if (n < 0 || static_cast<std::size_t>(n) >= size || static_cast<std::size_t>(n) > kPosixNameMax)
    return fail(ENAMETOOLONG);
  return true;
}

// Takes an exclusive flock on the private folder itself, so no separate lock file is needed. On
// failure fd_ stays or becomes -1, and the caller must ask held(). Each object opens the folder
// anew, so two of them exclude each other even within one process, and a second one nested in the
// same thread would wait forever.
NamedObjectCreationLock::NamedObjectCreationLock() {
  fd_ = open_private_folder(true);
  if (fd_ < 0) return;
  while (flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      fail(errno);
      close(fd_);
      fd_ = -1;
      return;
    }
  }
}

NamedObjectCreationLock::~NamedObjectCreationLock() {
  if (fd_ >= 0) close(fd_);  // releases the lock
}

// ---- regions ---------------------------------------------------------------

namespace {

// The file of a region in the private folder: "region." and its POSIX name
// without the '/'.
bool region_file_name(const char *posixName, char *out, std::size_t size) {
  return format_path(out, size, "region.%s", posixName + 1);
}

// Whether `fd` is a file of ours.
bool our_file(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
}

// Opens the region file `file` in the private folder, or creates it; its
// folder goes to `region->folder`.
int open_in_folder(shm_region *region, const char *file, int flags) {
  int folder = open_private_folder(flags & O_CREAT, region->folder, sizeof region->folder);
  if (folder < 0) return -1;
  int fd = openat(folder, file, flags | O_NOFOLLOW | O_CLOEXEC, kObjectMode);
  int error = errno;
  close(folder);
  if (fd >= 0 && our_file(fd)) return fd;
  if (fd >= 0) close(fd);
  region->folder[0] = '\0';
  return fail(fd >= 0 ? EACCES : error), -1;
}

bool unlink_region(const shm_region *region) {
  if (!region->folder[0]) return shm_unlink(region->posixName) == 0;
  char file[kNamedObjectNameSize], path[kNamedObjectFolderSize + kNamedObjectNameSize];
  return region_file_name(region->posixName, file, sizeof file) &&
         format_path(path, sizeof path, "%s/%s", region->folder, file) && unlink(path) == 0;
}

// Unlinks the region open as `fd` unless its creator's shared lock holds
// it: 1 removed, 0 held, -1 failure.
int remove_unless_held(int fd, const shm_region &named) {
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? 0 : (fail(errno), -1);
  return unlink_region(&named) || errno == ENOENT ? 1 : (fail(errno), -1);
}

}  // namespace

int shm_region_create(shm_region *region, const char *logical) {
  *region = shm_region{};
  if (!named_object_posix_name(logical, region->posixName, sizeof region->posixName)) return -1;
  int fd = shm_open(region->posixName, O_RDWR | O_CREAT | O_EXCL, kObjectMode);
  if (fd < 0) {
    if (errno != EEXIST) return fail(errno), -1;
    // Taken: by the user (alive or stale, the caller sees to that), or by
    // another user, whose object is left alone and gone around.
    int taken = shm_open(region->posixName, O_RDONLY, 0);
    bool theirs = (taken < 0 && errno == EACCES) || (taken >= 0 && !our_file(taken));
    if (taken >= 0) close(taken);
    if (!theirs) return fail(EEXIST), kNamedObjectExists;
    char file[kNamedObjectNameSize];
    if (!region_file_name(region->posixName, file, sizeof file)) return fail(ENAMETOOLONG), -1;
    fd = open_in_folder(region, file, O_RDWR | O_CREAT | O_EXCL);
    if (fd < 0) return GetLastError() == EEXIST ? kNamedObjectExists : -1;
  }
  fchmod(fd, kObjectMode);  // exactly owner-only, whatever the umask
  if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
    fail(errno);
    unlink_region(region);
    close(fd);
    return -1;
  }
  region->fd = fd;
  region->creator = true;
  return 0;
}

int shm_region_open(shm_region *region, const char *logical) {
  *region = shm_region{};
  if (!named_object_posix_name(logical, region->posixName, sizeof region->posixName)) return -1;
  int fd = shm_open(region->posixName, O_RDWR, 0);
  if (fd >= 0 && our_file(fd)) {
    region->fd = fd;
    return 0;
  }
  int error = fd >= 0 ? EACCES : errno;
  if (fd >= 0) close(fd);
  // Absent, or another user's: a server whose name was taken keeps its
  // region in the private folder.
  char file[kNamedObjectNameSize];
  if ((error == ENOENT || error == EACCES) && region_file_name(region->posixName, file, sizeof file)) {
    region->fd = open_in_folder(region, file, O_RDWR);
    if (region->fd >= 0) return 0;
  }
  return fail(error), -1;
}

bool shm_region_peek(const shm_region *region, void *buffer, std::size_t size) {
  SetLastError(0);
  ssize_t n = pread(region->fd, buffer, size, 0);
  if (n < 0) return fail(errno);
  // A short read means that the creator has not committed `size` bytes yet; a region just created
  // has size 0 and gives EBADMSG.
  return static_cast<std::size_t>(n) == size || fail(EBADMSG);
}

bool shm_region_map(shm_region *region, uint64_t viewSize) {
  SetLastError(0);
  if (viewSize == 0) return fail(EINVAL);
  // mmap accepts a length beyond the object's end, so the view can be made once at its full size
  // while shm_region_commit grows the object beneath it, with no remapping.
  void *view = mmap(nullptr, viewSize, PROT_READ | PROT_WRITE, MAP_SHARED, region->fd, 0);
  if (view == MAP_FAILED) return fail(errno);
  region->view = static_cast<char *>(view);
  region->viewSize = viewSize;
  return true;
}

bool shm_region_commit(shm_region *region, uint64_t bytes) {
  SetLastError(0);
  // posix_fallocate returns the error number instead of setting errno, so the result itself is
  // passed on.
  int error = posix_fallocate(region->fd, 0, static_cast<off_t>(bytes));
  return error == 0 || fail(error);
}

int64_t shm_region_committed(const shm_region *region) {
  struct stat st;
  if (fstat(region->fd, &st) != 0) return fail(errno), -1;
  return st.st_size;
}

void shm_region_close(shm_region *region, uint64_t keep) {
  if (region->view && region->viewSize > keep) munmap(region->view + keep, region->viewSize - keep);
  if (region->creator) unlink_region(region);
  if (region->fd >= 0) close(region->fd);
  *region = shm_region{};
}

int shm_region_remove_stale(const char *logical) {
  shm_region named;
  if (!named_object_posix_name(logical, named.posixName, sizeof named.posixName)) return -1;
  int result = 1;
  int fd = shm_open(named.posixName, O_RDWR, 0);
  if (fd >= 0) {
    if (our_file(fd)) result = remove_unless_held(fd, named);  // never another user's
    close(fd);
  } else if (errno != ENOENT && errno != EACCES) {
    result = (fail(errno), -1);
  }
  char file[kNamedObjectNameSize];
  if (!region_file_name(named.posixName, file, sizeof file)) return result;
  fd = open_in_folder(&named, file, O_RDWR);
  if (fd >= 0) {
    result = std::min(result, remove_unless_held(fd, named));
    close(fd);
  }
  return result;
}

// ---- events ----------------------------------------------------------------

namespace {

struct FifoEvent {
  bool creator;
  char path[kNamedObjectFolderSize + kNamedObjectNameSize];  // the private folder and the file name
};

// A write to a FIFO whose reader is gone raises SIGPIPE; the signal is held
// back and taken again, so that a client never dies of a server's exit.
int fifo_set(ivo_event *event) {
  sigset_t pipeSignal, previous, pending;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  // A SIGPIPE raised by write goes to the writing thread, so blocking it in this thread is enough
  // to hold it back.
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  sigpending(&pending);
  // A SIGPIPE that was pending before the write has another cause and must stay pending, so it is
  // not taken below.
  bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
  char byte = 1;
  ssize_t n = write(event->writeFd, &byte, 1);
  int error = errno;
  if (n < 0 && error == EPIPE && !alreadyPending) {
    timespec now{};
    // The zero timeout takes the pending signal without waiting. This has to happen before the
    // mask is restored, or the signal would be delivered then.
    sigtimedwait(&pipeSignal, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (n == 1 || error == EAGAIN) return 0;  // a full FIFO is signalled already
  SetLastError(error);
  return -1;
}

// Several sets leave several bytes, and one left behind would keep the event signalled, so it
// reads until the non-blocking descriptor has no more. An opened end has no readFd and gets -1.
int fifo_reset(ivo_event *event) {
  if (event->readFd < 0) return -1;
  char drain[256];
  while (read(event->readFd, drain, sizeof drain) > 0) {
  }
  return 0;
}

// Takes a single byte, unlike fifo_reset: after three sets, one consume leaves two bytes and the
// FIFO still readable.
bool fifo_consume(ivo_event *event) {
  char byte;
  return event->readFd >= 0 && read(event->readFd, &byte, 1) == 1;
}

void fifo_close(ivo_event *event) {
  auto *fifo = static_cast<FifoEvent *>(event->kindData);
  // Unlinked before it is closed: a sweep never finds it linked and unread
  // while its creator lives.
  if (fifo->creator) unlink(fifo->path);
  // The creator's readFd is this same descriptor, so one close serves both; closing readFd as well
  // would close a descriptor twice.
  close(event->writeFd);
  delete fifo;
}

ivo_event *fifo_event(int fd, bool creator, int folder, const char *folderPath, const char *name) {
  auto *fifo = new (std::nothrow) FifoEvent;
  auto *event = new (std::nothrow) ivo_event;
  if (!fifo || !event) {
    if (creator) unlinkat(folder, name, 0);
    close(fd);
    delete fifo;
    delete event;
    return fail(ENOMEM), nullptr;
  }
  fifo->creator = creator;
  std::snprintf(fifo->path, sizeof fifo->path, "%s/%s", folderPath, name);
  event->readFd = creator ? fd : -1;
  event->writeFd = fd;
  event->manualReset = true;
  event->set = fifo_set;
  event->reset = fifo_reset;
  event->consume = fifo_consume;
  event->close = fifo_close;
  event->kindData = fifo;
  return event;
}

}  // namespace

ivo_event_t *named_event_create(const char *logical) {
  char name[kNamedObjectNameSize];
  if (!event_file_name(logical, name, sizeof name)) return nullptr;
  char folderPath[kNamedObjectFolderSize];
  int folder = open_private_folder(true, folderPath, sizeof folderPath);
  if (folder < 0) return nullptr;
  if (mkfifoat(folder, name, kObjectMode) != 0) {
    fail(errno);
    close(folder);
    return nullptr;
  }
  // Read and write: the creator is the reader that marks the event as held,
  // and an event that it holds open for writing never reports end of file.
  int fd = openat(folder, name, O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    fail(errno);
    unlinkat(folder, name, 0);
    close(folder);
    return nullptr;
  }
  fchmod(fd, kObjectMode);
  ivo_event *event = fifo_event(fd, true, folder, folderPath, name);
  close(folder);
  return event;
}

ivo_event_t *named_event_open(const char *logical, const char *givenFolder) {
  char name[kNamedObjectNameSize];
  if (!event_file_name(logical, name, sizeof name)) return nullptr;
  char folderPath[kNamedObjectFolderSize];
  if (givenFolder && !format_path(folderPath, sizeof folderPath, "%s", givenFolder)) return fail(ENAMETOOLONG), nullptr;
  int folder = givenFolder ? open_own_folder(folderPath, false)
                           : open_private_folder(false, folderPath, sizeof folderPath);
  if (folder < 0) return nullptr;
  // Without a reader the open fails with ENXIO: the creator is gone.
  int fd = openat(folder, name, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    fail(fd < 0 ? errno : EINVAL);
    if (fd >= 0) close(fd);
    close(folder);
    return nullptr;
  }
  ivo_event *event = fifo_event(fd, false, folder, folderPath, name);
  close(folder);
  return event;
}

// Probes by opening for writing, which succeeds only while a FIFO has a reader. Nothing is
// written, so the probe does not signal the event.
int named_event_orphaned(const char *logical) {
  char name[kNamedObjectNameSize];
  if (!event_file_name(logical, name, sizeof name)) return -1;
  int folder = open_private_folder(false);
  // Without a private folder there are no events, so none is orphaned.
  if (folder < 0) return GetLastError() == ENOENT ? 0 : -1;
  int fd = openat(folder, name, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  int error = errno;
  close(folder);
  if (fd >= 0) {
    close(fd);
    return 0;
  }
  if (error == ENXIO) return 1;
  if (error == ENOENT) return 0;
  fail(error);
  return -1;
}

// Does not look for a living creator; named_event_orphaned answers that beforehand.
bool named_event_remove(const char *logical) {
  char name[kNamedObjectNameSize];
  if (!event_file_name(logical, name, sizeof name)) return false;
  int folder = open_private_folder(false);
  if (folder < 0) return false;
  bool removed = unlinkat(folder, name, 0) == 0 || fail(errno);
  close(folder);
  return removed;
}

void named_event_for_each_orphan(void (*visit)(void *context, const char *logical), void *context) {
  int folder = open_private_folder(false);
  if (folder < 0) return;
  // The names are gathered first: the visits remove entries.
  std::vector<std::string> orphans;
  // fdopendir takes over the descriptor it is given and closedir closes it, so it gets a copy
  // while `folder` stays open for the calls on each entry.
  int listing = dup(folder);
  DIR *dir = listing >= 0 ? fdopendir(listing) : nullptr;
  if (!dir && listing >= 0) close(listing);
  const std::string mine = "u" + std::to_string(named_object_session_id()) + ".";
  while (dir) {
    dirent *entry = readdir(dir);
    if (!entry) break;
    struct stat st;
    // Passes over "." and ".." along with everything else that is not a FIFO.
    if (fstatat(folder, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISFIFO(st.st_mode)) continue;
    int fd = openat(folder, entry->d_name, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      close(fd);
      continue;
    }
    if (errno != ENXIO) continue;
    std::string name = entry->d_name;
    // Turns the file name back into a logical one: for uid 1000, "u1000.job" is visited as "job"
    // and a plain "job" as "Global\job". A name with another id's prefix is left out.
    if (name.compare(0, mine.size(), mine) == 0) {
      orphans.push_back(name.substr(mine.size()));
    } else if (!user_prefix_length(name.c_str())) {
      orphans.push_back(kGlobalPrefix + name);
    }
  }
  if (dir) closedir(dir);
  close(folder);
  // The folder is closed by now, and a visit may call named_event_remove, which opens it for
  // itself.
  for (const std::string &logical : orphans) visit(context, logical.c_str());
}
