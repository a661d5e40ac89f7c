// The shared-memory region that joins a shared-memory server with its
// clients in other processes: the names of its objects, its header, the
// record ring, its growth, and the locks.
//
// The object that holds a region starts with a control page: the locks
// (read, write and announce), the lock that the server holds while it
// serves, the journal of a growth and the folder of the ready event. The
// region, its header first, follows. Any process that uses it may die at
// any moment: a lock whose holder died is taken over and what it guards
// mended, and a record becomes visible only once it is whole.
//
// Everything in the region was written by another process and may be
// wrong: every field and length word is checked before it is used, and a
// region that fails a check is not touched again.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/named_objects.h"
#include "platform/shared_lock.h"

constexpr int32_t kShmemMagic = 0x04ACD153;
constexpr int64_t kShmemHeaderSize = 40;      // before the data area at creation
constexpr int64_t kShmemGrownHeaderSize = 44;  // what a growth leaves before the end of the data area
constexpr int64_t kShmemPage = 4096;
constexpr int64_t kShmemMaxSize = 0x7ffff000;  // the largest page multiple that a 32-bit field holds
constexpr std::size_t kShmemNameMax = 128;     // letters of a server name
constexpr std::size_t kShmemIniPathSize = 260;
constexpr std::size_t kShmemMappingNameSize = 1024;
constexpr int64_t kShmemControlSize = 4096;    // the page before the region
constexpr int32_t kShmemControlMagic = 0x04ACD1C0;
// Lock waits: a client may wait for a writer that waits up to 1.6 s for
// room; the server waits for a client only briefly, and tries again from
// its loop.
constexpr int kShmemLockWaitMs = 5000;
constexpr int kShmemServerLockWaitMs = 1;

// Results of this channel (texts in the message catalog).
constexpr int kShmemNoMessage = -11;
constexpr int kShmemNameTaken = -10;
constexpr int kShmemCannotCommit = -59918;
constexpr int kShmemBadRegion = -59987;
constexpr int kShmemCannotGrow = -59865;
constexpr int kShmemServerClosed = -59933;

// The region header. Every field is a 32-bit little-endian word, read and
// written with atomic operations since other processes change it.
struct SharedMemHeader {
  int32_t magic;
  int32_t serverThread;  // 0 once the server has closed or died
  int32_t unused[2];     // the locks are in the control page
  int32_t writers;       // clients inside the write lock
  int32_t capacity;      // bytes of the data area
  int32_t maxSize;       // bytes of the whole region, header included
  int32_t limitReached;  // 1 once a growth stopped at maxSize
  int32_t readOffset;    // the oldest record
  int32_t writeOffset;   // where the next record goes
};
static_assert(sizeof(SharedMemHeader) == kShmemHeaderSize, "the header is ten 32-bit words");

// The control page. What the server and the writers each use on every
// message has a cache line of its own, so that neither slows the other.
constexpr std::size_t kShmemCacheLine = 64;
struct SharedMemControl {
  int32_t magic;  // kShmemControlMagic once the rest is ready
  int32_t size;   // sizeof(SharedMemControl)
  alignas(kShmemCacheLine) shared_lock serverLife;  // held by the server's thread while it serves
  // Taken by the server's thread right after serverLife: glibc threads a
  // thread's robust locks into a list through the locks themselves, and
  // taking one writes into the one taken last, which is this one, not the
  // server's lock that every post reads.
  alignas(kShmemCacheLine) shared_lock serverGuard;
  alignas(kShmemCacheLine) shared_lock readLock;    // guards readOffset and the record being copied out
  alignas(kShmemCacheLine) shared_lock writeLock;   // guards writeOffset, writers and the record being written
  alignas(kShmemCacheLine) shared_lock announceLock;  // guards announced and the setting of the ready event
  // 1 while the ready event is set: a writer sets it after its write when
  // it is not, the server resets both while it also holds the write lock
  // and finds the region empty.
  alignas(kShmemCacheLine) int32_t announced;
  // A growth that moves records notes its progress here, so that whoever
  // next holds the read lock finishes it when its writer died: the records
  // from growRead to growFrom (the capacity before) move up by growTo -
  // growFrom, the part from growMoved on being moved already.
  alignas(kShmemCacheLine) int32_t growing;
  int32_t growFrom;
  int32_t growTo;
  int32_t growRead;
  int32_t growMoved;
  char eventFolder[kNamedObjectFolderSize];  // where the ready event is
};
static_assert(sizeof(SharedMemControl) <= kShmemControlSize, "the control page holds it");

// A server name may become part of object names and of a file path: 1 to
// kShmemNameMax letters, digits, '_', '-' and '.', without "..".
bool shmem_name_is_valid(const char *name);

// The name of the region for server name `name`. On OS types 20 and 21 the
// server (readFromIni 0) publishes a session-qualified name in the ini file
// "$PUBLIC/PressforgeTempFiles/PFsharedMem_<name>.ini", whose path goes to
// `iniPathOut` (kShmemIniPathSize characters) once it is written; a client
// (readFromIni 1) reads it from there. Otherwise, and when nothing was
// published or read, the name is "pfchan_sm_mapping_object_<name>" with
// the "Global\" prefix for a global channel where global names exist.
// NULL when out, name or iniPathOut is missing.
char *build_shmem_mapping_name(char *out, std::size_t outSize, const char *name, int global, int readFromIni,
                               char *iniPathOut);

// "Global\" for a global channel where the system has global names, else "".
const char *shmem_name_prefix(int global);
// "pfchan_sm_mapping_object_<name>" with that prefix; false when it does
// not fit.
bool shmem_default_mapping_name(char *out, std::size_t outSize, const char *name, int global);

// The format of the ready event's name by that rule:
// "[Global\]pfchan_sm_ready_event_%s" (the server name).
const char *shmem_ready_name_format(int global);
// The ready event's name; false when it does not fit.
bool shmem_ready_event_name(char *out, std::size_t size, const char *format, const char *name);

// Where the region's bytes come from: how many are real memory now, and
// how to make more of them so. Both count from the region's start.
class CSharedMemBacking {
 public:
  virtual int64_t CommittedSize() = 0;  // -1 when unknown
  virtual bool Commit(int64_t bytes) = 0;  // false with the last error set

 protected:
  ~CSharedMemBacking() = default;
};

// The record ring over one mapped view, with its control page. The reading
// operations run under the read lock, the writing ones under the write
// lock, Grow under both.
class CSharedMemRegion {
 public:
  // A checked snapshot of the ring's geometry.
  struct Ring {
    int64_t capacity;
    int64_t read;
    int64_t write;
    bool Empty() const { return read == write; }
    int64_t Unread() const { return write >= read ? write - read : write - read + capacity; }
    // Room for a record is taken only while more than its size is free, so
    // that a full ring never looks empty.
    int64_t Free() const { return capacity - Unread(); }
  };

  CSharedMemRegion(SharedMemControl *control, void *view, int64_t viewSize, CSharedMemBacking *backing);

  SharedMemHeader *Header() const { return header_; }
  SharedMemControl *Control() const { return control_; }
  int32_t Load(const int32_t &field) const { return __atomic_load_n(&field, __ATOMIC_ACQUIRE); }
  void Store(int32_t &field, int32_t value) { __atomic_store_n(&field, value, __ATOMIC_RELEASE); }

  // Server: a fresh control page and header over `committed` zeroed bytes
  // of a region of `maxSize` bytes; the calling thread holds the server's
  // lock from now on. False when a lock cannot be made.
  bool Initialize(int64_t maxSize, int64_t committed, int32_t serverThread, const char *eventFolder);
  // Client: whether the control page is one of this layout, its locks
  // made as shared_lock_init makes them.
  bool ControlIsValid() const;
  // Whether the server's thread lives; a server found dead is marked
  // closed in the header.
  bool ServerAlive();
  // Server: lets go of the server's lock; false when the calling thread
  // does not hold it.
  bool ReleaseServerLife();

  // The locks: 0 when taken, kShmemNoMessage when the wait ran out,
  // kShmemBadRegion (not taken) when the lock or the region is beyond
  // repair: a lock of another shape, or one whose word names the caller
  // (which never takes a lock it holds, so nobody would ever release it).
  // A lock whose holder died is taken over: its holder's growth
  // is finished, a record it was writing is dropped (it was never
  // published), and the region is checked by the caller's Snapshot.
  // `holdingRead`: the caller holds the read lock already.
  int LockRead(int waitMs);
  void UnlockRead();
  int LockWrite(int waitMs, bool holdingRead = false);
  void UnlockWrite();
  int LockAnnounce(int waitMs);
  void UnlockAnnounce();

  // False when the magic, capacity or an offset is wrong: a capacity that
  // is not a positive multiple of 4 or reaches beyond the committed bytes,
  // an offset outside the data area or not a multiple of 4.
  bool Snapshot(Ring *ring);

  // The length of the oldest record: 1 with `length` set, 0 when empty, -1
  // when the length word is impossible (negative, above capacity - 4, or
  // longer than what was written).
  int PeekLength(Ring *ring, int32_t *length);
  // Copies the oldest record, whose length PeekLength gave, and frees its
  // room; false when the region changed under the caller into nonsense.
  bool TakeRecord(char *buffer, int32_t length);

  // The largest record size (4 + length, rounded) the region can ever take.
  int64_t LargestNeed();
  // Writes one record of the parts from the last to the first; the ring
  // must have more than `need` bytes free. The record is published by the
  // last store, of writeOffset.
  void WriteRecord(const Ring &ring, int64_t total, int count, const int *lengths, const char *const *buffers);
  // Makes room for a record of `need` bytes: 0 (also when the server made
  // room meanwhile), kShmemCannotGrow (the region is left as it was),
  // kShmemCannotCommit, or kShmemBadRegion.
  int Grow(int64_t need);

  static int64_t RecordSize(int64_t length) { return 4 + ((length + 3) & ~int64_t{3}); }

  // Whether a release failed: another process changed a lock while this
  // thread held it. The system may still count that lock among the
  // thread's held ones, so the region is used no more and its control page
  // stays mapped for good.
  bool LockKept() const { return lockKept_; }

 private:
  // Bytes that may be touched: the view, less what is not committed. Asked
  // of the backing again only when the capacity claims more.
  bool Reaches(int64_t end);
  // Under the read lock: finishes a growth that the journal says is under
  // way; false when the journal is nonsense.
  bool FinishGrowth();
  int Taken(shared_lock *lock, SharedLockTaken taken, bool holdingRead, int waitMs);
  void Release(shared_lock *lock) {
    if (!shared_lock_release(lock)) lockKept_ = true;
  }

  SharedMemControl *control_;
  SharedMemHeader *header_;
  char *data_;
  int64_t viewSize_;
  int64_t accessible_;
  CSharedMemBacking *backing_;
  bool lockKept_ = false;
};

// The object that holds a region, opened or created by name: the control
// page, then the region.
class CSharedMemObject : public CSharedMemBacking {
 public:
  int Create(const char *name) { return shm_region_create(&object_, name); }  // as shm_region_create
  int Open(const char *name) { return shm_region_open(&object_, name); }      // as shm_region_open
  // Reads the header without mapping anything.
  bool Peek(SharedMemHeader *header);
  // Maps the control page and `regionSize` bytes of region.
  bool Map(int64_t regionSize);
  CSharedMemRegion Region();
  void Close() { shm_region_close(&object_); }
  // Leaves the control page mapped for good: the locks a thread still
  // holds in it must stay where it took them.
  void CloseKeepingControl();
  bool Mapped() const { return object_.view != nullptr; }

  int64_t CommittedSize() override;
  bool Commit(int64_t bytes) override;

 private:
  shm_region object_;
};
