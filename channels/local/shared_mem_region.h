// The shared-memory region that joins a shared-memory server with its
// clients in other processes: the names of its objects, its header, the
// record ring, its growth, and the two cross-process locks.
//
// Everything in the region was written by another process and may be
// wrong: every field and length word is checked before it is used, and a
// region that fails a check is not touched again.
#pragma once

#include <cstddef>
#include <cstdint>

struct named_sem;

constexpr int32_t kShmemMagic = 0x04ACD153;
constexpr int64_t kShmemHeaderSize = 40;      // before the data area at creation
constexpr int64_t kShmemGrownHeaderSize = 44;  // what a growth leaves before the end of the data area
constexpr int64_t kShmemPage = 4096;
constexpr int64_t kShmemMaxSize = 0x7ffff000;  // the largest page multiple that a 32-bit field holds
constexpr std::size_t kShmemNameMax = 128;     // letters of a server name
constexpr std::size_t kShmemIniPathSize = 260;
constexpr std::size_t kShmemMappingNameSize = 1024;

// Results of this channel (texts in the message catalog).
constexpr int kShmemNoMessage = -11;
constexpr int kShmemNameTaken = -10;
constexpr int kShmemCannotCommit = -59918;
constexpr int kShmemBadRegion = -59987;
constexpr int kShmemCannotGrow = -59865;

// The region header. Every field is a 32-bit little-endian word, read and
// written with atomic operations since other processes change it.
struct SharedMemHeader {
  int32_t magic;
  int32_t serverThread;  // 0 once the server has closed
  int32_t readLock;      // lock words: -1 free, 0 held, k > 0 held with k waiting
  int32_t writeLock;
  int32_t writers;       // clients inside the write lock
  int32_t capacity;      // bytes of the data area
  int32_t maxSize;       // bytes of the whole region, header included
  int32_t limitReached;  // 1 once a growth stopped at maxSize
  int32_t readOffset;    // the oldest record
  int32_t writeOffset;   // where the next record goes
};
static_assert(sizeof(SharedMemHeader) == kShmemHeaderSize, "the header is ten 32-bit words");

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

// The formats of the ready event's and the locks' names by that rule:
// "[Global\]pfchan_sm_ready_event_%s" (the server name) and
// "[Global\]pfchan_sm_%s_lock_%s" ("read" or "write", the server name).
const char *shmem_ready_name_format(int global);
const char *shmem_lock_name_format(int global);

struct ShmemObjectNames {
  char ready[kShmemMappingNameSize];
  char readLock[kShmemMappingNameSize];
  char writeLock[kShmemMappingNameSize];
};
// False when a name does not fit.
bool shmem_object_names(const char *readyFormat, const char *lockFormat, const char *name, ShmemObjectNames *out);

// The fast mutex: a lock word in the region and a named semaphore that
// waiters sleep on. CreateFastMutex sets the word free and creates the
// semaphore; NULL with the last error EEXIST when the name is taken.
named_sem *CreateFastMutex(int32_t *lockWord, const char *name);
void LockFastMutex(int32_t *lockWord, named_sem *event);
void UnlockFastMutex(int32_t *lockWord, named_sem *event);
// Try-lock: takes the lock when it is free; the holder releases it with
// UnlockFastMutex.
bool shmem_claim_lock_word(int32_t *lockWord);

// Where the region's bytes come from: how many are real memory now, and
// how to make more of them so.
class CSharedMemBacking {
 public:
  virtual int64_t CommittedSize() = 0;  // -1 when unknown
  virtual bool Commit(int64_t bytes) = 0;  // false with the last error set

 protected:
  ~CSharedMemBacking() = default;
};

// The record ring over one mapped view. Locks are the caller's business:
// the reading operations run under the read lock, the writing ones under
// the write lock, Grow under both.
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

  CSharedMemRegion(void *view, int64_t viewSize, CSharedMemBacking *backing);

  SharedMemHeader *Header() const { return header_; }
  int32_t Load(const int32_t &field) const { return __atomic_load_n(&field, __ATOMIC_ACQUIRE); }
  void Store(int32_t &field, int32_t value) { __atomic_store_n(&field, value, __ATOMIC_RELEASE); }

  // Server: a fresh header over `committed` zeroed bytes of a region of
  // `maxSize` bytes.
  void Initialize(int64_t maxSize, int64_t committed, int32_t serverThread);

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
  // must have more than `need` bytes free.
  void WriteRecord(const Ring &ring, int64_t total, int count, const int *lengths, const char *const *buffers);
  // Makes room for a record of `need` bytes: 0, kShmemCannotGrow,
  // kShmemCannotCommit, or kShmemBadRegion.
  int Grow(int64_t need);

  static int64_t RecordSize(int64_t length) { return 4 + ((length + 3) & ~int64_t{3}); }

 private:
  // Bytes that may be touched: the view, less what is not committed. Asked
  // of the backing again only when the capacity claims more.
  bool Reaches(int64_t end);

  SharedMemHeader *header_;
  char *data_;
  int64_t viewSize_;
  int64_t accessible_;
  CSharedMemBacking *backing_;
};
