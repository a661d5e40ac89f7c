#include "local/shared_mem_region.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "platform/copy_bytes.h"
#include "platform/last_error.h"
#include "platform/named_objects.h"
#include "platform/os.h"
#include "platform/private_profile.h"

namespace {

constexpr int kOsTypeWithoutGlobalNames = 3;
constexpr const char kMappingStem[] = "pfchan_sm_mapping_object_";

bool publishes_through_ini(int osType) { return osType == 20 || osType == 21; }

template <typename... Args>
bool format_into(char *out, std::size_t size, const char *format, Args... args) {
  // snprintf returns the length it wanted, so a result equal to size already means a cut text: the
  // terminator needs a byte too.
  int n = std::snprintf(out, size, format, args...);
  return n >= 0 && static_cast<std::size_t>(n) < size;
}

// The folder and ini file of the publication, or false when "PUBLIC" is
// not set or the path does not fit.
bool ini_paths(const char *name, char *folder, char *iniPath) {
  const char *base = std::getenv("PUBLIC");
  return base && *base && format_into(folder, kShmemIniPathSize, "%s/PressforgeTempFiles", base) &&
         format_into(iniPath, kShmemIniPathSize, "%s/PFsharedMem_%s.ini", folder, name);
}

}  // namespace

bool shmem_name_is_valid(const char *name) {
  if (!name) return false;
  std::size_t n = std::strlen(name);
  // With ".." refused here and slashes refused below, the name cannot lead the ini path out of its
  // folder.
  if (n == 0 || n > kShmemNameMax || std::strstr(name, "..")) return false;
  return std::all_of(name, name + n, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
  });
}

const char *shmem_name_prefix(int global) {
  return global && os_get_current_os_type() != kOsTypeWithoutGlobalNames ? "Global\\" : "";
}

bool shmem_default_mapping_name(char *out, std::size_t outSize, const char *name, int global) {
  return format_into(out, outSize, "%s%s%s", shmem_name_prefix(global), kMappingStem, name);
}

const char *shmem_ready_name_format(int global) {
  return *shmem_name_prefix(global) ? "Global\\pfchan_sm_ready_event_%s" : "pfchan_sm_ready_event_%s";
}

bool shmem_ready_event_name(char *out, std::size_t size, const char *format, const char *name) {
  return format_into(out, size, format, name);
}

char *build_shmem_mapping_name(char *out, std::size_t outSize, const char *name, int global, int readFromIni,
                               char *iniPathOut) {
  if (!out || outSize == 0 || !name || !iniPathOut) return nullptr;
  out[0] = '\0';
  iniPathOut[0] = '\0';
  char folder[kShmemIniPathSize];
  char iniPath[kShmemIniPathSize];
  if (publishes_through_ini(os_get_current_os_type()) && ini_paths(name, folder, iniPath)) {
    if (readFromIni) {
      if (os_read_profile_entry(iniPath, name, "SharedMemFileName", out, outSize))
        std::memcpy(iniPathOut, iniPath, sizeof iniPath);
    } else {
      // The server creates its region under the plain name in its own
      // session and publishes the session-qualified form. The plain name is
      // used only once the publication is written, so that clients, which
      // fall back to the default name, always find the server.
      char value[kShmemMappingNameSize];
      char plain[kShmemMappingNameSize];
      // The fit in outSize is tested before publishing, because the copy below must not fail once
      // clients can read the entry. The folder has to exist before the file in it is written.
      if (format_into(plain, sizeof plain, "%s%s", kMappingStem, name) && std::strlen(plain) < outSize &&
          format_into(value, sizeof value, "Session\\%u\\%s", named_object_session_id(), plain) &&
          os_create_private_directory(folder) &&
          os_write_profile_entry(iniPath, name, "SharedMemFileName", value)) {
        std::memcpy(out, plain, std::strlen(plain) + 1);
        std::memcpy(iniPathOut, iniPath, sizeof iniPath);
      }
    }
  }
  if (!out[0] && !shmem_default_mapping_name(out, outSize, name, global)) {
    out[0] = '\0';
    return nullptr;
  }
  return out;
}

// ---- the ring --------------------------------------------------------------

CSharedMemRegion::CSharedMemRegion(SharedMemControl *control, void *view, int64_t viewSize,
                                   CSharedMemBacking *backing)
    : control_(control),
      header_(static_cast<SharedMemHeader *>(view)),
      data_(view ? static_cast<char *>(view) + kShmemHeaderSize : nullptr),  // none before the region is mapped
      viewSize_(viewSize),
      accessible_(0),
      backing_(backing) {}

bool CSharedMemRegion::Initialize(int64_t maxSize, int64_t committed, int32_t serverThread,
                                  const char *eventFolder) {
  SharedMemControl &c = *control_;
  std::memset(&c, 0, sizeof c);
  std::memset(header_, 0, static_cast<std::size_t>(committed));
  for (shared_lock *lock : {&c.serverLife, &c.serverGuard, &c.readLock, &c.writeLock, &c.announceLock})
    if (!shared_lock_init(lock)) return false;
  if (shared_lock_take(&c.serverLife, 0) != SharedLockTaken::Yes) return false;
  if (shared_lock_take(&c.serverGuard, 0) != SharedLockTaken::Yes) {
    shared_lock_release(&c.serverLife);
    return false;
  }
  c.size = sizeof c;
  format_into(c.eventFolder, sizeof c.eventFolder, "%s", eventFolder);
  Store(c.magic, kShmemControlMagic);
  SharedMemHeader &h = *header_;
  Store(h.serverThread, serverThread);
  Store(h.maxSize, static_cast<int32_t>(maxSize));
  Store(h.capacity, static_cast<int32_t>(committed - kShmemHeaderSize));
  Store(h.limitReached, 0);
  Store(h.readOffset, 0);
  Store(h.writeOffset, 0);
  accessible_ = committed;
  Store(h.magic, kShmemMagic);  // last: a client that sees it sees the rest
  return true;
}

bool CSharedMemRegion::ControlIsValid() const {
  const SharedMemControl &c = *control_;
  const shared_lock *locks[] = {&c.serverLife, &c.serverGuard, &c.readLock, &c.writeLock, &c.announceLock};
  return Load(c.magic) == kShmemControlMagic && Load(c.size) == static_cast<int32_t>(sizeof c) &&
         std::memchr(c.eventFolder, '\0', sizeof c.eventFolder) &&
         std::all_of(std::begin(locks), std::end(locks), shared_lock_is_sound);
}

bool CSharedMemRegion::ReleaseServerLife() {
  return shared_lock_release(&control_->serverGuard) && shared_lock_release(&control_->serverLife);
}

bool CSharedMemRegion::ServerAlive() {
  if (shared_lock_held_by_the_living(&control_->serverLife)) return true;
  Store(header_->serverThread, 0);
  return false;
}

// ---- the locks -------------------------------------------------------------

int CSharedMemRegion::LockRead(int waitMs) {
  return Taken(&control_->readLock, shared_lock_take(&control_->readLock, waitMs), true, waitMs);
}

void CSharedMemRegion::UnlockRead() { Release(&control_->readLock); }

int CSharedMemRegion::LockWrite(int waitMs, bool holdingRead) {
  return Taken(&control_->writeLock, shared_lock_take(&control_->writeLock, waitMs), holdingRead, waitMs);
}

void CSharedMemRegion::UnlockWrite() { Release(&control_->writeLock); }

// Nothing to mend: whoever holds it sets or resets the event and the flag
// together anyway.
int CSharedMemRegion::LockAnnounce(int waitMs) {
  switch (shared_lock_take(&control_->announceLock, waitMs)) {
    case SharedLockTaken::FromTheDead:
      shared_lock_mended(&control_->announceLock);
      return 0;
    case SharedLockTaken::Yes:
      return 0;
    case SharedLockTaken::Busy:
      return kShmemNoMessage;
    case SharedLockTaken::Mine:
    case SharedLockTaken::Unusable:
      break;
  }
  return kShmemBadRegion;
}

void CSharedMemRegion::UnlockAnnounce() { Release(&control_->announceLock); }

// A growth is finished by whoever holds the read lock next; a writer that
// finds one under way waits for that (or does it) before it touches the
// ring.
int CSharedMemRegion::Taken(shared_lock *lock, SharedLockTaken taken, bool holdingRead, int waitMs) {
  if (taken == SharedLockTaken::Busy) return kShmemNoMessage;
  if (taken == SharedLockTaken::Unusable || taken == SharedLockTaken::Mine) return kShmemBadRegion;
  bool whole = true;
  if (taken == SharedLockTaken::FromTheDead && lock == &control_->writeLock)
    Store(header_->writers, 0);  // only the holder counts itself in
  if (Load(control_->growing)) {
    if (holdingRead) {
      whole = FinishGrowth();
    } else {
      int read = LockRead(waitMs);
      if (read == 0) UnlockRead();
      whole = read == 0 && !Load(control_->growing);
    }
  }
  if (taken == SharedLockTaken::FromTheDead) shared_lock_mended(lock);
  if (whole) return 0;
  Release(lock);
  return kShmemBadRegion;
}

bool CSharedMemRegion::Reaches(int64_t end) {
  if (end > viewSize_) return false;
  if (end <= accessible_) return true;
  // An unknown size of -1 makes accessible_ -1 as well, so this call refuses and the next one asks
  // the backing again.
  int64_t committed = backing_ ? backing_->CommittedSize() : viewSize_;
  accessible_ = std::min(committed, viewSize_);
  return end <= accessible_;
}

bool CSharedMemRegion::Snapshot(Ring *ring) {
  const SharedMemHeader &h = *header_;
  if (Load(h.magic) != kShmemMagic) return false;
  int64_t capacity = Load(h.capacity);
  int64_t read = Load(h.readOffset);
  int64_t write = Load(h.writeOffset);
  // Capacity and offsets in multiples of 4 keep a length word from straddling the end of the data
  // area, so one atomic load can read it.
  if (capacity < 8 || capacity % 4 != 0 || !Reaches(kShmemHeaderSize + capacity)) return false;
  for (int64_t offset : {read, write})
    if (offset < 0 || offset >= capacity || offset % 4 != 0) return false;
  *ring = Ring{capacity, read, write};
  return true;
}

int CSharedMemRegion::PeekLength(Ring *ring, int32_t *length) {
  if (!Snapshot(ring)) return -1;
  if (ring->Empty()) return 0;
  int32_t n = __atomic_load_n(reinterpret_cast<int32_t *>(data_ + ring->read), __ATOMIC_ACQUIRE);
  // A length of 5 takes 4 + 8 = 12 bytes, so at least 12 must be unread.
  if (n < 0 || n > ring->capacity - 4 || RecordSize(n) > ring->Unread()) return -1;
  *length = n;
  return 1;
}

bool CSharedMemRegion::TakeRecord(char *buffer, int32_t length) {
  Ring ring;
  int32_t n;
  if (PeekLength(&ring, &n) != 1 || n != length) return false;
  int64_t start = ring.read + 4;
  int64_t next;
  if (start + n < ring.capacity) {
    if (n) copy_bytes(buffer, data_ + start, n);
    next = (start + n + 3) & ~int64_t{3};
  } else {
    // The payload reaches or passes the end. With capacity 4056, read 4040 and n 20, start is
    // 4044: 12 bytes come from there, 8 from offset 0, and next is 8. A length word in the last
    // four bytes gives first = 0.
    int64_t first = ring.capacity - start;
    if (first) copy_bytes(buffer, data_ + start, first);
    if (n - first) copy_bytes(buffer + first, data_, n - first);
    next = (n - first + 3) & ~int64_t{3};
  }
  // Rounding can land on the end: start 4044 and n 9 stop at 4053, which rounds to 4056.
  if (next == ring.capacity) next = 0;
  // Stored after the copy, because a writer may reuse the room once the offset moves.
  Store(header_->readOffset, static_cast<int32_t>(next));
  return true;
}

int64_t CSharedMemRegion::LargestNeed() {
  Ring ring;
  if (!Snapshot(&ring)) return -1;
  int64_t maxSize = std::min<int64_t>(Load(header_->maxSize), viewSize_);
  // A region of 8192 bytes can grow to a capacity of 8148. The result is then 8144, since a record
  // must leave some room free and sizes go in steps of 4.
  int64_t grown = (maxSize & ~(kShmemPage - 1)) - kShmemGrownHeaderSize;
  return std::max(ring.capacity, grown) - 4;
}

void CSharedMemRegion::WriteRecord(const Ring &ring, int64_t total, int count, const int *lengths,
                                   const char *const *buffers) {
  const int64_t capacity = ring.capacity;
  // Relaxed is enough, as the release store of writeOffset publishes this word too. The total must
  // equal the sum of lengths, or reader and writer disagree on where the next record starts.
  __atomic_store_n(reinterpret_cast<int32_t *>(data_ + ring.write), static_cast<int32_t>(total), __ATOMIC_RELAXED);
  int64_t pos = ring.write + 4;
  if (pos == capacity) pos = 0;
  for (int i = count - 1; i >= 0; --i) {
    const char *source = buffers[i];
    int64_t left = lengths[i];
    while (left > 0) {
      int64_t chunk = std::min(left, capacity - pos);
      copy_bytes(data_ + pos, source, chunk);
      source += chunk;
      left -= chunk;
      pos += chunk;
      if (pos == capacity) pos = 0;
    }
  }
  int64_t next = (pos + 3) & ~int64_t{3};
  if (next == capacity) next = 0;
  Store(header_->writeOffset, static_cast<int32_t>(next));  // publishes the record
}

int CSharedMemRegion::Grow(int64_t need) {
  Ring ring;
  if (!Snapshot(&ring) || !backing_) return kShmemBadRegion;
  // The server may have read while this writer waited for the read lock.
  if (ring.Free() > need) return 0;
  int64_t maxSize = Load(header_->maxSize);
  if (maxSize < kShmemPage || maxSize > viewSize_) return kShmemBadRegion;

  int64_t newSize = (2 * (ring.capacity + need) + 4183) & ~(kShmemPage - 1);
  bool atLimit = false;
  if (newSize > maxSize) {
    newSize = maxSize & ~(kShmemPage - 1);
    // Never smaller, and never a growth that still leaves too little room.
    int64_t gain = newSize - kShmemGrownHeaderSize - ring.capacity;
    if (gain <= 0 || gain <= need - ring.Free()) {
      SetLastError(0);
      return kShmemCannotGrow;
    }
    atLimit = true;
  }
  if (!backing_->Commit(newSize)) return kShmemCannotCommit;
  accessible_ = std::max(accessible_, std::min(newSize, viewSize_));

  // The records stay where they are, so that a writer that dies here leaves
  // a whole ring: one store makes a ring that does not wrap larger; one that
  // wraps has its part at the end moved up to the new end first, which the
  // journal lets another process finish.
  const auto capacity = static_cast<int32_t>(newSize - kShmemGrownHeaderSize);
  if (ring.write >= ring.read) {
    Store(header_->capacity, capacity);
  } else {
    SharedMemControl &c = *control_;
    Store(c.growFrom, static_cast<int32_t>(ring.capacity));
    Store(c.growTo, capacity);
    Store(c.growRead, static_cast<int32_t>(ring.read));
    Store(c.growMoved, static_cast<int32_t>(ring.capacity));
    Store(c.growing, 1);
    if (!FinishGrowth()) return kShmemBadRegion;
  }
  // Only a growth that happened marks the limit; a failed commit leaves
  // the region free to try again.
  if (atLimit) Store(header_->limitReached, 1);
  return 0;
}

// Moves the records from growRead to growFrom up by the growth, from the
// top down in steps no longer than the growth: a step never overwrites
// what a later one still reads, so a step cut short is done again. Each
// step is noted; the last stores publish the larger ring.
bool CSharedMemRegion::FinishGrowth() {
  SharedMemControl &c = *control_;
  const int64_t from = Load(c.growFrom), to = Load(c.growTo), read = Load(c.growRead);
  int64_t moved = Load(c.growMoved);
  if (from < 8 || to <= from || from % 4 || to % 4 || read < 0 || read >= from || read % 4 || moved < read ||
      moved > from || !Reaches(kShmemHeaderSize + to))
    return false;
  const int64_t distance = to - from;
  while (moved > read) {
    int64_t start = std::max(read, moved - distance);
    copy_bytes(data_ + start + distance, data_ + start, moved - start);
    moved = start;
    Store(c.growMoved, static_cast<int32_t>(moved));
  }
  SharedMemHeader &h = *header_;
  Store(h.readOffset, static_cast<int32_t>(read + distance));
  Store(h.capacity, static_cast<int32_t>(to));
  Store(c.growing, 0);
  return true;
}

// ---- the object ------------------------------------------------------------

bool CSharedMemObject::Peek(SharedMemHeader *header) {
  struct {
    char control[kShmemControlSize];
    SharedMemHeader header;
  } start;
  if (!shm_region_peek(&object_, &start, sizeof start)) return false;
  *header = start.header;
  return true;
}

bool CSharedMemObject::Map(int64_t regionSize) {
  return shm_region_map(&object_, static_cast<uint64_t>(kShmemControlSize + regionSize));
}

CSharedMemRegion CSharedMemObject::Region() {
  return CSharedMemRegion(reinterpret_cast<SharedMemControl *>(object_.view), object_.view + kShmemControlSize,
                          static_cast<int64_t>(object_.viewSize) - kShmemControlSize, this);
}

void CSharedMemObject::CloseKeepingControl() { shm_region_close(&object_, kShmemControlSize); }

int64_t CSharedMemObject::CommittedSize() {
  int64_t size = shm_region_committed(&object_);
  return size < 0 ? size : std::max<int64_t>(size - kShmemControlSize, 0);
}

bool CSharedMemObject::Commit(int64_t bytes) {
  return shm_region_commit(&object_, static_cast<uint64_t>(kShmemControlSize + bytes));
}
