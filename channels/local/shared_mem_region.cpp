/*
 * Builds the names under which a server and its clients find each other, and keeps a ring of
 * length-prefixed records in the memory they share. WriteRecord copies a record in and then moves
 * the write offset; TakeRecord copies it out and then moves the read offset, so each offset is the
 * hand-over to the other side. Reading and growing start from Snapshot, which refuses a header
 * until Initialize has stored the magic. Grow rewrites both offsets and so needs both locks, each
 * a word in the header paired with a named semaphore.
 */
#include "local/shared_mem_region.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/copy_bytes.h"
#include "platform/last_error.h"
#include "platform/memory.h"
#include "platform/named_objects.h"
#include "platform/os.h"
#include "platform/private_profile.h"
#include "runtime/conduo_context.h"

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

const char *shmem_lock_name_format(int global) {
  return *shmem_name_prefix(global) ? "Global\\pfchan_sm_%s_lock_%s" : "pfchan_sm_%s_lock_%s";
}

bool shmem_object_names(const char *readyFormat, const char *lockFormat, const char *name, ShmemObjectNames *out) {
  return format_into(out->ready, sizeof out->ready, readyFormat, name) &&
         format_into(out->readLock, sizeof out->readLock, lockFormat, "read", name) &&
         format_into(out->writeLock, sizeof out->writeLock, lockFormat, "write", name);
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

// ---- the fast mutex --------------------------------------------------------

named_sem *CreateFastMutex(int32_t *lockWord, const char *name) {
  __atomic_store_n(lockWord, -1, __ATOMIC_SEQ_CST);
  return named_sem_create(name);
}

void LockFastMutex(int32_t *lockWord, named_sem *event) {
  // A free word goes from -1 to 0 and the caller enters at once; a held one goes from 0 to 1 and
  // the caller sleeps. Once woken it leaves the word alone, since its increment already counts it
  // as the holder.
  if (__atomic_add_fetch(lockWord, 1, __ATOMIC_SEQ_CST) != 0) named_sem_wait(event);
}

// With one waiter the word goes from 1 to 0 and a post is due. With none it goes from 0 to -1, and
// a post would let a later waiter through too early.
void UnlockFastMutex(int32_t *lockWord, named_sem *event) {
  if (__atomic_sub_fetch(lockWord, 1, __ATOMIC_SEQ_CST) >= 0) named_sem_post(event);  // one waiter goes on
}

// A failed claim leaves the word unchanged, whereas the increment in LockFastMutex would register
// a waiter that the holder must wake.
bool shmem_claim_lock_word(int32_t *lockWord) {
  // The system's compare-exchange when the context found one, else our own.
  if (compare_exchange_fn exchange = g_compareExchange) return exchange(lockWord, 0, -1) == -1;
  int32_t expected = -1;
  return __atomic_compare_exchange_n(lockWord, &expected, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

// ---- the ring --------------------------------------------------------------

CSharedMemRegion::CSharedMemRegion(void *view, int64_t viewSize, CSharedMemBacking *backing)
    : header_(static_cast<SharedMemHeader *>(view)),
      data_(static_cast<char *>(view) + kShmemHeaderSize),
      viewSize_(viewSize),
      accessible_(0),
      backing_(backing) {}

void CSharedMemRegion::Initialize(int64_t maxSize, int64_t committed, int32_t serverThread) {
  // All these bytes must be committed already. Clearing also wipes an old magic, so Snapshot
  // refuses the header while it is being filled.
  std::memset(header_, 0, static_cast<std::size_t>(committed));
  SharedMemHeader &h = *header_;
  Store(h.serverThread, serverThread);
  Store(h.maxSize, static_cast<int32_t>(maxSize));
  Store(h.capacity, static_cast<int32_t>(committed - kShmemHeaderSize));
  Store(h.limitReached, 0);
  Store(h.readOffset, 0);
  Store(h.writeOffset, 0);
  Store(h.readLock, -1);
  Store(h.writeLock, -1);
  accessible_ = committed;
  Store(h.magic, kShmemMagic);  // last: a client that sees it sees the rest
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
  int64_t maxSize = Load(header_->maxSize);
  if (maxSize < kShmemPage || maxSize > viewSize_) return kShmemBadRegion;

  const int64_t unread = ring.Unread();
  // This rounds 2 * (capacity + need + 44) up to whole pages: capacity 4056 and need 100 give
  // 12495, cut to 12288.
  int64_t newSize = (2 * (ring.capacity + need) + 4183) & ~(kShmemPage - 1);
  bool atLimit = false;
  if (newSize > maxSize) {
    newSize = maxSize & ~(kShmemPage - 1);
    // The capacity gained must exceed the shortage, not just match it. Going from 4056 to 8148
    // gains 4092, so an empty ring can take a need of 8144 but not 8148.
    if (newSize - kShmemGrownHeaderSize - ring.capacity <= need - ring.Free()) {
      SetLastError(0);
      return kShmemCannotGrow;
    }
    atLimit = true;
  }

  char *saved = static_cast<char *>(qaw_malloc(static_cast<std::size_t>(ring.capacity) + 1));
  if (!saved) {
    SetLastError(ENOMEM);
    return kShmemCannotCommit;
  }
  // The unread bytes are saved oldest first, which joins a wrapped record again and lets the grown
  // ring start at offset 0.
  if (ring.write >= ring.read) {
    std::memcpy(saved, data_ + ring.read, unread);
  } else {
    int64_t first = ring.capacity - ring.read;
    std::memcpy(saved, data_ + ring.read, first);
    std::memcpy(saved + first, data_, ring.write);
  }
  if (!backing_->Commit(newSize)) {
    qaw_free(saved);
    return kShmemCannotCommit;
  }
  accessible_ = std::max(accessible_, std::min(newSize, viewSize_));
  SharedMemHeader &h = *header_;
  // Until writeOffset is stored below, the header and data do not describe one consistent ring,
  // hence the need for both locks.
  Store(h.capacity, static_cast<int32_t>(newSize - kShmemGrownHeaderSize));
  Store(h.readOffset, 0);
  std::memcpy(data_, saved, unread);
  Store(h.writeOffset, static_cast<int32_t>(unread));
  // Only a growth that happened marks the limit; a failed commit leaves
  // the region free to try again.
  if (atLimit) Store(h.limitReached, 1);
  qaw_free(saved);
  return 0;
}
