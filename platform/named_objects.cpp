/*
 * Turns logical names into POSIX names and builds three kinds of shared object on them: mapped
 * regions, semaphores and events made from FIFOs. Each create, open or remove call translates the
 * name first, so a name without a POSIX form fails before any object is touched. A creator flag in
 * each handle decides whether closing also unlinks the name. Regions and events reveal a dead
 * creator by something the kernel drops when a process exits, a file lock or a FIFO reader, and
 * the stale and orphan calls probe for it.
 */
#include "named_objects.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <vector>
#include <new>
#include <pthread.h>
#include <semaphore.h>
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
// Semaphores live in files named "sem.<name>", which NAME_MAX bounds.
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

// The folder of the user's FIFOs: beside the regions on /dev/shm, or in
// /tmp where there is no /dev/shm.
bool private_folder_path(char *out, std::size_t size) {
  struct stat st;
  const char *base = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
  int n = std::snprintf(out, size, "%s/conduo-%u", base, named_object_session_id());
  return n > 0 && static_cast<std::size_t>(n) < size;
}

// The private folder, opened; made first when `create`. A folder that is
// not a real directory of ours with no access for others is refused
// (EACCES), since whoever could write into it could replace our events.
int open_private_folder(bool create) {
  char path[128];
  if (!private_folder_path(path, sizeof path)) return fail(ENAMETOOLONG), -1;
  // An existing folder is accepted at this point; the checks on the opened descriptor decide
  // whether it will do.
  if (create && mkdir(path, kFolderMode) != 0 && errno != EEXIST) return fail(errno), -1;
  // The checks below run on this descriptor and callers reach entries relative to it, so the
  // folder that was checked is the one used, even if the path is changed meanwhile.
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(errno), -1;
  struct stat st;
  // Mode 0700 passes; 0750 leaves 050 under the mask and is refused.
  if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    close(fd);
    return fail(EACCES), -1;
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

int shm_region_create(shm_region *region, const char *logical) {
  *region = shm_region{};
  if (!named_object_posix_name(logical, region->posixName, sizeof region->posixName)) return -1;
  // O_EXCL makes the call fail on a taken name, so success means that this caller made the object
  // and may unlink it.
  int fd = shm_open(region->posixName, O_RDWR | O_CREAT | O_EXCL, kObjectMode);
  if (fd < 0) {
    int error = errno;
    fail(error);
    return error == EEXIST ? kNamedObjectExists : -1;
  }
  fchmod(fd, kObjectMode);  // exactly owner-only, whatever the umask
  // The lock belongs to the open file, so the kernel drops it when the last copy of this
  // descriptor is closed, including at a crash. That is what shm_region_remove_stale tests.
  if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
    // The error is stored before the cleanup calls, which could overwrite errno.
    fail(errno);
    shm_unlink(region->posixName);
    close(fd);
    return -1;
  }
  region->fd = fd;
  // Set only after full success: after kNamedObjectExists the flag is still false, so
  // shm_region_close does not unlink the other creator's region although posixName is filled in.
  region->creator = true;
  return 0;
}

// An opener takes no lock, so it does not keep a region from counting as stale once the creator is
// gone. Its descriptor and mapping outlive the unlinking of the name.
int shm_region_open(shm_region *region, const char *logical) {
  *region = shm_region{};
  if (!named_object_posix_name(logical, region->posixName, sizeof region->posixName)) return -1;
  region->fd = shm_open(region->posixName, O_RDWR, 0);
  if (region->fd < 0) return fail(errno), -1;
  return 0;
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

// Each step tests its own field, so a region whose creation or opening failed can be closed as
// well, and the reset at the end makes a second close do nothing. The name is unlinked while the
// descriptor still holds the creator's lock; otherwise a sweep could find the region linked but
// unlocked.
void shm_region_close(shm_region *region) {
  if (region->view) munmap(region->view, region->viewSize);
  if (region->creator) shm_unlink(region->posixName);
  if (region->fd >= 0) close(region->fd);
  *region = shm_region{};
}

// Also returns 1 when there is no such region, since the name is free either way. The creation
// lock is needed because shm_region_create has a moment between shm_open and flock when a live
// region is unlocked and would pass for stale.
int shm_region_remove_stale(const char *logical) {
  char posix[kNamedObjectNameSize];
  if (!named_object_posix_name(logical, posix, sizeof posix)) return -1;
  int fd = shm_open(posix, O_RDWR, 0);
  if (fd < 0) {
    if (errno == EACCES) return 0;  // another user's
    return errno == ENOENT ? 1 : (fail(errno), -1);
  }
  // The creator's shared lock keeps an exclusive one away while it lives.
  int result = 0;
  // Does not wait: EWOULDBLOCK means that a creator lives, and result stays 0.
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    result = shm_unlink(posix) == 0 || errno == ENOENT ? 1 : (fail(errno), -1);
  } else if (errno != EWOULDBLOCK) {
    result = (fail(errno), -1);
  }
  close(fd);
  return result;
}

// ---- semaphores ------------------------------------------------------------

struct named_sem {
  sem_t *sem;
  bool creator;
  // Kept because sem_unlink needs the name again when the creator closes.
  char posixName[kNamedObjectNameSize];
};

namespace {

// Shared by create and open; O_CREAT in `flags` selects the longer sem_open call, marks the handle
// as the creator's and makes a failure undo the creation.
named_sem *sem_from(const char *logical, int flags) {
  char posix[kNamedObjectNameSize];
  if (!named_object_posix_name(logical, posix, sizeof posix)) return nullptr;
  sem_t *sem = (flags & O_CREAT) ? sem_open(posix, flags, kObjectMode, 0u) : sem_open(posix, flags);
  if (sem == SEM_FAILED) return fail(errno), nullptr;
  auto *named = new (std::nothrow) named_sem;
  if (!named) {
    sem_close(sem);
    // Without a handle nobody would unlink the new semaphore later, and its name would stay taken.
    if (flags & O_CREAT) sem_unlink(posix);
    return fail(ENOMEM), nullptr;
  }
  named->sem = sem;
  named->creator = (flags & O_CREAT) != 0;
  std::memcpy(named->posixName, posix, sizeof posix);
  return named;
}

}  // namespace

named_sem *named_sem_create(const char *logical) { return sem_from(logical, O_CREAT | O_EXCL); }

named_sem *named_sem_open(const char *logical) { return sem_from(logical, 0); }

bool named_sem_wait(named_sem *sem) {
  while (sem_wait(sem->sem) != 0) {
    // A signal handler can interrupt the wait without a post, so only other errors end it.
    if (errno != EINTR) return fail(errno);
  }
  return true;
}

bool named_sem_post(named_sem *sem) { return sem_post(sem->sem) == 0 || fail(errno); }

// Unlinking removes only the name; processes that have the semaphore open go on using it.
void named_sem_close(named_sem *sem) {
  if (!sem) return;
  if (sem->creator) sem_unlink(sem->posixName);
  sem_close(sem->sem);
  delete sem;
}

// Makes no test for a living creator, as a semaphore carries no mark of one here; the caller must
// know that the name is stale.
bool named_sem_remove(const char *logical) {
  char posix[kNamedObjectNameSize];
  if (!named_object_posix_name(logical, posix, sizeof posix)) return false;
  return sem_unlink(posix) == 0 || fail(errno);
}

// ---- events ----------------------------------------------------------------

namespace {

struct FifoEvent {
  bool creator;
  // The full path is stored because the folder's descriptor is closed once the event is made, and
  // fifo_close must still find the file.
  char path[128 + kNamedObjectNameSize];  // the private folder and the file name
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

// Takes over `fd`: on failure it is closed and a FIFO just created is unlinked, so callers need no
// cleanup of their own. `folder` is only borrowed and stays the caller's to close.
ivo_event *fifo_event(int fd, bool creator, int folder, const char *name) {
  auto *fifo = new (std::nothrow) FifoEvent;
  auto *event = new (std::nothrow) ivo_event;
  char folderPath[128];
  bool named = private_folder_path(folderPath, sizeof folderPath);
  if (!fifo || !event || !named) {
    if (creator) unlinkat(folder, name, 0);
    close(fd);
    delete fifo;
    delete event;
    return fail(ENOMEM), nullptr;
  }
  fifo->creator = creator;
  std::snprintf(fifo->path, sizeof fifo->path, "%s/%s", folderPath, name);
  // The -1 of an opened end is what makes fifo_reset and fifo_consume refuse it.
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
  int folder = open_private_folder(true);
  if (folder < 0) return nullptr;
  // Fails with EEXIST on a taken name. Until the openat below, the new FIFO has no reader and
  // looks orphaned, so creation belongs under NamedObjectCreationLock.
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
  ivo_event *event = fifo_event(fd, true, folder, name);
  close(folder);
  return event;
}

ivo_event_t *named_event_open(const char *logical) {
  char name[kNamedObjectNameSize];
  if (!event_file_name(logical, name, sizeof name)) return nullptr;
  int folder = open_private_folder(false);
  if (folder < 0) return nullptr;
  // Without a reader the open fails with ENXIO: the creator is gone.
  int fd = openat(folder, name, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  struct stat st;
  // Another type of file would accept a write-only open without any reader, so the type is checked
  // before the descriptor is used as an event.
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    fail(fd < 0 ? errno : EINVAL);
    if (fd >= 0) close(fd);
    close(folder);
    return nullptr;
  }
  ivo_event *event = fifo_event(fd, false, folder, name);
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
