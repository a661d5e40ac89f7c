// Named objects that the processes of one machine share: memory regions
// and manual-reset events, named in the Windows manner.
//
// A logical name is "Global\<name>" (one name space for the machine),
// "Session\<id>\<name>" (the name space of session <id>) or a bare "<name>"
// (the caller's own session). A session is a user here, and its id is the
// uid, so bare names of two users never meet. The POSIX form of a name is
// "/<name>" for global names and "/u<id>.<name>" for the others.
//
//   region      shm_open + mmap; pages committed with posix_fallocate, so
//               that a full tmpfs gives ENOSPC and never SIGBUS
//   event       a FIFO in the user's private folder, readable while
//               signalled (it holds a byte); its creator keeps it open for
//               reading, so a FIFO that nobody reads is left from a creator
//               that died
//
// The private folder is "/dev/shm/conduo-<uid>" (or in /tmp without
// /dev/shm). Any local user may take names on /dev/shm first; so where
// another user holds the folder's name, the folder is "conduo" in the
// user's runtime folder ($XDG_RUNTIME_DIR, else /run/user/<uid>), and a
// region whose name another user holds is a file in the private folder.
// Objects of other users are never used nor removed.
//
// Every object is created with mode 0600 (the private folder 0700) and
// unlinked when its creator closes it. A failure stores errno as the thread's
// last error (platform/last_error.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include <conduo/response_loop.h>

constexpr int kNamedObjectExists = -10;  // create: the name is taken
constexpr std::size_t kNamedObjectNameSize = 256;
constexpr std::size_t kNamedObjectFolderSize = 192;

// The id of the caller's session (its user).
unsigned named_object_session_id();
// The POSIX form of `logical`; false (EINVAL or ENAMETOOLONG) when it has
// none: an empty name, a '/', other backslashes, a global name of the
// per-user shape "u<digits>.", or too long.
bool named_object_posix_name(const char *logical, char *out, std::size_t size);

// The path of the private folder in use, made first when `create`. False
// when there is none; `out` then names the folder that was refused, and the
// last error says why (EACCES: another user holds its name and there is no
// runtime folder).
bool named_object_folder(char *out, std::size_t size, bool create);

// Serialises the creation and removal of the calling user's objects among
// its processes, so that a stale sweep never meets a creation half done.
class NamedObjectCreationLock {
 public:
  NamedObjectCreationLock();
  ~NamedObjectCreationLock();
  NamedObjectCreationLock(const NamedObjectCreationLock &) = delete;
  NamedObjectCreationLock &operator=(const NamedObjectCreationLock &) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A memory region. The view may reach beyond the committed bytes (the
// object's size); only committed bytes may be touched.
struct shm_region {
  int fd = -1;
  char *view = nullptr;
  uint64_t viewSize = 0;
  bool creator = false;
  char posixName[kNamedObjectNameSize] = {};
  char folder[kNamedObjectFolderSize] = {};  // the private folder that holds it; empty on /dev/shm
};

// 0, kNamedObjectExists, or -1. Nothing is committed or mapped yet. The
// creator holds a shared lock on the object until it closes it, by which
// a region left by a creator that died is known.
int shm_region_create(shm_region *region, const char *logical);
// 0, or -1 (ENOENT when there is no such region of the user's).
int shm_region_open(shm_region *region, const char *logical);
// Reads `size` bytes at offset 0 without mapping; false when fewer exist.
bool shm_region_peek(const shm_region *region, void *buffer, std::size_t size);
bool shm_region_map(shm_region *region, uint64_t viewSize);
// Makes the first `bytes` of the object real memory (it never shrinks).
bool shm_region_commit(shm_region *region, uint64_t bytes);
// Bytes committed now (the object's size); -1 on failure.
int64_t shm_region_committed(const shm_region *region);
// Unmaps and closes; the creator also unlinks the name. `keep` bytes at
// the view's start stay mapped for good.
void shm_region_close(shm_region *region, uint64_t keep = 0);
// Unlinks the user's region of that name when its creator is gone: 1 when
// none is left (removed, or there was none), 0 when its creator holds it,
// -1 on failure. Call holding NamedObjectCreationLock.
int shm_region_remove_stale(const char *logical);

// A manual-reset event, created not signalled. The creator's end can be
// waited on in a loop (ivo_response_add_win32_event), set and reset; an
// opened end can only be set. Close either with ivo_event_close.
ivo_event_t *named_event_create(const char *logical);  // NULL, EEXIST when the name is taken
// NULL, ENOENT or ENXIO when no creator holds it. `folder`, when given, is
// the private folder its creator made it in (named_object_folder).
ivo_event_t *named_event_open(const char *logical, const char *folder = nullptr);
// 1 when the event exists and its creator is gone, 0 when it is absent or
// held, -1 on failure.
int named_event_orphaned(const char *logical);
bool named_event_remove(const char *logical);
// Calls `visit` with the logical name of every event of the calling user
// whose creator is gone. Call holding NamedObjectCreationLock.
void named_event_for_each_orphan(void (*visit)(void *context, const char *logical), void *context);
