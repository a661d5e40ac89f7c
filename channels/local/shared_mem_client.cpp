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
constexpr int kCannotOpenMapping = -59937;
constexpr int kCannotMapView = -59938;
constexpr int kCannotOpenEvent = -59939;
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
  char ready[kShmemMappingNameSize];
  if (!build_shmem_mapping_name(mappingName, sizeof mappingName, serverName, global, 1, iniPath) ||
      !shmem_ready_event_name(ready, sizeof ready, readyNameFormat, serverName)) {
    SetLastError(ENAMETOOLONG);
    Fail(kCannotOpenMapping, serverName);
  }
  if (object.Open(mappingName) != 0) Fail(kCannotOpenMapping, mappingName);

  // The whole region is mapped, as its header gives its size; a region
  // without the magic values or with an impossible size maps nothing.
  SharedMemHeader peeked{};
  bool plausible = object.Peek(&peeked) && peeked.magic == kShmemMagic && peeked.maxSize >= kShmemPage &&
                   peeked.maxSize <= kShmemMaxSize;
  if (plausible && !object.Map(peeked.maxSize)) Fail(kCannotMapView);
  if (plausible) {
    ring = object.Region();
    region = ring.Header();
  }
  if (!region || ring.Load(region->magic) != kShmemMagic || !ring.ControlIsValid())
    Fail(kShmemBadRegion, mappingName, false);

  // Where the server made it, whatever this process's environment says.
  readyEvent = named_event_open(ready, ring.Control()->eventFolder);
  if (!readyEvent) Fail(kCannotOpenEvent);
}

void CSharedMemClient::Release() {
  region = nullptr;
  // The system's list of this thread's held locks may run through a lock
  // whose release failed.
  ring.LockKept() ? object.CloseKeepingControl() : object.Close();
  ring = CSharedMemRegion(nullptr, nullptr, 0, nullptr);
  ivo_event_close(readyEvent);
  readyEvent = nullptr;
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
  if (ring.Load(region->serverThread) == 0) return ServerClosed();

  int result = ring.LockWrite(kShmemLockWaitMs);
  int error = 0;
  if (result == 0) {
    // Only the holder of the write lock counts itself in, and it is alone
    // there: whatever count another process left, it is 1 now and 0 after.
    ring.Store(region->writers, 1);
    result = Append(total, count, lengths, reinterpret_cast<const char *const *>(buffers));
    error = GetLastError();
    ring.Store(region->writers, 0);
    ring.UnlockWrite();
  }
  int answer = Answer(result, error);
  // A record written is announced first (Answer did), and then the region
  // is given up.
  if (ring.LockKept() && region) Refuse();
  return answer;
}

int CSharedMemClient::Answer(int result, int error) {
  switch (result) {
    case 0:
      return Announce();
    case kShmemNoMessage:  // full at its maximum, or the lock stayed taken: not reported
      return kShmemNoMessage;
    case kShmemServerClosed:
      return ServerClosed();
    case kShmemBadRegion:
      return Refuse();
    case kShmemCannotCommit:
      SetLastError(error);
      ReportError(result);
      return kShmemNoMessage;
    default:
      ReportOwnError(result);
      return kShmemNoMessage;
  }
}

// Another process wrote nonsense: the region is not touched again.
int CSharedMemClient::Refuse() {
  region = nullptr;
  ReportOwnError(kShmemBadRegion, mappingName);
  return kShmemNoMessage;
}

// Sets the ready event after the write lock is released, unless it is set.
// The server resets it only while it holds the write lock, finds the region
// empty and holds the announce lock, so a record is either taken before a
// reset or announced after it. Setting whenever the event is not set, empty
// region or not, also announces a record whose writer died before it could.
// An announce lock beyond repair has the event set all the same: the record
// is whole, and the server learns of the lock once the region is empty.
int CSharedMemClient::Announce() {
  SharedMemControl &control = *ring.Control();
  if (ring.Load(control.announced)) return 0;
  const int locked = ring.LockAnnounce(kShmemLockWaitMs);
  if (locked == kShmemNoMessage) return 0;  // its holder is setting the event
  bool gone = false;
  if (locked != 0 || !ring.Load(control.announced)) {
    gone = ivo_event_set(readyEvent) != 0 && GetLastError() == EPIPE;  // no reader: the server is gone
    if (locked == 0) ring.Store(control.announced, gone ? 0 : 1);
  }
  if (locked == 0) ring.UnlockAnnounce();
  if (locked != 0 && !gone) {
    Refuse();
    return 0;
  }
  if (!gone) return 0;
  ring.Store(region->serverThread, 0);
  return ServerClosed();
}

int CSharedMemClient::ServerClosed() {
  ReportOwnError(kShmemServerClosed);
  return kShmemServerClosed;
}

int CSharedMemClient::Append(int64_t total, int count, const int *lengths, const char *const *buffers) {
  const int64_t need = CSharedMemRegion::RecordSize(total);
  CSharedMemRegion::Ring now;
  if (!ring.Snapshot(&now)) return kShmemBadRegion;
  // A record that the region could never hold is refused at once.
  if (need > ring.LargestNeed()) return kShmemCannotGrow;
  // A record for a server that died would be lost.
  if (!ring.ServerAlive()) return kShmemServerClosed;

  if (now.Free() <= need) {
    if (ring.Load(region->limitReached)) return kShmemNoMessage;
    if (now.capacity > kYieldAbove) os_sleep(0);
    // The write lock stays held: the server reads on under the read lock.
    const long long waitEnds = os_monotonic_ms() + kWaitBudgetMs;
    for (int step = 0;; ++step) {
      if (!ring.Snapshot(&now)) return kShmemBadRegion;
      // Waiting helps only when the server's reading can free enough.
      if (now.Free() > need || now.capacity <= kWaitAbove || now.capacity <= need) break;
      if (!ring.ServerAlive()) return kShmemServerClosed;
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
      int grown = ring.LockRead(kShmemLockWaitMs);
      if (grown == 0) {
        grown = ring.Grow(need);
        int error = GetLastError();
        ring.UnlockRead();
        SetLastError(error);
      }
      if (grown != 0) return grown;
      if (!ring.Snapshot(&now) || now.Free() <= need) return kShmemBadRegion;
    }
  }
  ring.WriteRecord(now, total, count, lengths, buffers);
  return 0;
}
