#include "local/shared_mem_client.h"

#include <cerrno>
#include <cstring>

#include "platform/last_error.h"
#include "platform/os.h"
#include "runtime/msg_buffer.h"
#include "runtime/pf_chan_exception.h"

namespace {

constexpr int kSharedMemType = 2;
constexpr int kBadArgument = -300;
constexpr int kServerClosed = -59933;
constexpr int kCannotOpenMapping = -59937;
constexpr int kCannotMapView = -59938;
constexpr int kCannotOpenEvent = -59939;
constexpr int kCannotOpenLock = -59940;
// A client prefers waiting for the server to growing only in large regions:
// it yields once above 12 KiB, and above 128 KiB it waits up to 100 ms and
// then three times up to 500 ms, in steps that end as soon as the server
// has made room: first yields, for a reading server frees a record's room
// within microseconds, then sleeps of 50 us, about what a sleeping server
// takes to wake and start reading.
constexpr int64_t kYieldAbove = 0x3000;
constexpr int64_t kWaitAbove = 0x20000;
constexpr int kWaitBudgetMs = 100 + 3 * 500;
constexpr int kRoomYields = 64;
constexpr int kRoomSleepUs = 50;

}  // namespace

CSharedMemClient::CSharedMemClient(const CConduoCommandAnalyzer &analyzer, void *errorData,
                                   conduo_error_callback_t errorCallback)
    : CPfChanClient(kSharedMemType, analyzer.GetMessageSizeLimit(), analyzer.GetMessagesNumLimit(), errorData,
                    errorCallback) {
  global = analyzer.IsShememGlobal();
  lockNameFormat = shmem_lock_name_format(global);
  readyNameFormat = shmem_ready_name_format(global);
  OpenRegion(analyzer.GetServerName());
}

CSharedMemClient::~CSharedMemClient() { Release(); }

void CSharedMemClient::OpenRegion(const char *serverName) {
  // A string without a usable server name names no region.
  if (!serverName) Fail(kCannotOpenMapping, "no server_name", false);
  if (!shmem_name_is_valid(serverName)) {
    SetLastError(EINVAL);
    Fail(kCannotOpenMapping, serverName);
  }
  char iniPath[kShmemIniPathSize];
  ShmemObjectNames names;
  if (!build_shmem_mapping_name(mappingName, sizeof mappingName, serverName, global, 1, iniPath) ||
      !shmem_object_names(readyNameFormat, lockNameFormat, serverName, &names)) {
    SetLastError(ENAMETOOLONG);
    Fail(kCannotOpenMapping, serverName);
  }
  if (shm_region_open(&mapping, mappingName) != 0) Fail(kCannotOpenMapping, mappingName);

  // The whole region is mapped, as its header gives its size; a header
  // without the magic or with an impossible size maps nothing.
  SharedMemHeader peeked{};
  bool plausible = shm_region_peek(&mapping, &peeked, sizeof peeked) && peeked.magic == kShmemMagic &&
                   peeked.maxSize >= kShmemPage && peeked.maxSize <= kShmemMaxSize;
  if (plausible && !shm_region_map(&mapping, static_cast<uint64_t>(peeked.maxSize))) Fail(kCannotMapView);

  readyEvent = named_event_open(names.ready);
  if (!readyEvent) Fail(kCannotOpenEvent);

  if (plausible) {
    ring = CSharedMemRegion(mapping.view, static_cast<int64_t>(mapping.viewSize), this);
    region = ring.Header();
  }
  if (!region || ring.Load(region->magic) != kShmemMagic) Fail(kShmemBadRegion, mappingName, false);

  readLockEvent = named_sem_open(names.readLock);
  writeLockEvent = readLockEvent ? named_sem_open(names.writeLock) : nullptr;
  if (!writeLockEvent) Fail(kCannotOpenLock, names.writeLock);
}

void CSharedMemClient::Release() {
  region = nullptr;
  ring = CSharedMemRegion(nullptr, 0, nullptr);
  shm_region_close(&mapping);
  ivo_event_close(readyEvent);
  readyEvent = nullptr;
  named_sem_close(readLockEvent);
  readLockEvent = nullptr;
  named_sem_close(writeLockEvent);
  writeLockEvent = nullptr;
}

void CSharedMemClient::Fail(int code, const char *insert, bool systemError) {
  if (systemError) {
    insert ? ReportError(code, insert) : ReportError(code);
  } else {
    insert ? ReportOwnError(code, insert) : ReportOwnError(code);
  }
  Release();
  throw CPfChanException(code, "");
}

int CSharedMemClient::SendData(const void *data, int length) { return PostMessage(0, 1, &length, &data); }

int CSharedMemClient::PostMessage(int, int count, const int *lengths, const void *const *buffers) {
  // A count of 0 writes an empty record; negative counts and lengths, and
  // missing parts, are refused before anything is touched.
  long long total = count < 0 ? -1 : gathered_message_length(count, lengths, buffers);
  if (total < 0) return kBadArgument;
  if (!region) {
    ReportOwnError(kShmemBadRegion, mappingName);
    return kShmemNoMessage;
  }
  if (ring.Load(region->serverThread) == 0) {
    ReportOwnError(kServerClosed);
    return kServerClosed;
  }

  LockFastMutex(&region->writeLock, writeLockEvent);
  __atomic_add_fetch(&region->writers, 1, __ATOMIC_SEQ_CST);
  bool wasEmpty = false;
  int result = Append(total, count, lengths, reinterpret_cast<const char *const *>(buffers), &wasEmpty);
  int error = GetLastError();
  __atomic_sub_fetch(&region->writers, 1, __ATOMIC_SEQ_CST);
  UnlockFastMutex(&region->writeLock, writeLockEvent);

  if (result == 0) {
    // Set after the write lock is released: the server resets the event
    // only while it holds that lock and finds the region empty.
    if (wasEmpty) ivo_event_set(readyEvent);
    return 0;
  }
  if (result == kShmemNoMessage) return kShmemNoMessage;  // full at its maximum: not reported
  if (result == kShmemBadRegion) {
    // Another process wrote nonsense: the region is not touched again.
    region = nullptr;
    ReportOwnError(kShmemBadRegion, mappingName);
  } else if (result == kShmemCannotCommit) {
    SetLastError(error);
    ReportError(result);
  } else {
    ReportOwnError(result);
  }
  return kShmemNoMessage;
}

int CSharedMemClient::Append(int64_t total, int count, const int *lengths, const char *const *buffers,
                             bool *wasEmpty) {
  const int64_t need = CSharedMemRegion::RecordSize(total);
  CSharedMemRegion::Ring now;
  if (!ring.Snapshot(&now)) return kShmemBadRegion;
  // A record that the region could never hold is refused at once.
  if (need > ring.LargestNeed()) return kShmemCannotGrow;

  if (now.Free() <= need) {
    if (ring.Load(region->limitReached)) return kShmemNoMessage;
    if (now.capacity > kYieldAbove) os_sleep(0);
    // The write lock stays held: the server reads on under the read lock.
    const long long waitEnds = os_monotonic_ms() + kWaitBudgetMs;
    for (int step = 0;; ++step) {
      if (!ring.Snapshot(&now)) return kShmemBadRegion;
      // Waiting helps only when the server's reading can free enough.
      if (now.Free() > need || now.capacity <= kWaitAbove || now.capacity <= need) break;
      if (step < kRoomYields) {
        os_sleep(0);
      } else if (os_monotonic_ms() < waitEnds) {
        os_sleep_us(kRoomSleepUs);
      } else {
        break;
      }
    }
    if (!ring.Snapshot(&now)) return kShmemBadRegion;
    if (now.Free() <= need) {
      LockFastMutex(&region->readLock, readLockEvent);
      int grown = ring.Grow(need);
      int error = GetLastError();
      UnlockFastMutex(&region->readLock, readLockEvent);
      SetLastError(error);
      if (grown != 0) return grown;
      if (!ring.Snapshot(&now) || now.Free() <= need) return kShmemBadRegion;
    }
  }
  *wasEmpty = now.Empty();
  ring.WriteRecord(now, total, count, lengths, buffers);
  return 0;
}
