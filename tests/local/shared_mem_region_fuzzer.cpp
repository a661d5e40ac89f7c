// The shared-memory region as another process of the user may leave it:
// the header, the growth journal, the event folder, the lock bytes, the
// length words and the records, written by the input into the real region
// of a real server; then a real client opens it and posts, and the server
// takes records out as its loop does on a ready event, in the order the
// input says. Both mappings lie between two inaccessible pages where the
// address space allows, and bytes past the committed ones fault, so a read
// or write outside them ends the run even without the sanitizers.
//
// What must hold, whatever the bytes:
// - a record handed out is the one at the read offset, exactly as long as
//   its length word says and wholly inside the data area, and the read
//   offset moves past it and no further; the server writes no record byte;
// - a region whose header breaks the rules hands out nothing and takes no
//   record; a client refuses to open one without the magic values, with an
//   impossible size, an unterminated folder or a lock of another shape;
// - a post writes one whole record at the write offset and nothing else, or
//   refuses and changes nothing;
// - no loop runs longer than the region's size allows, nothing hangs.
// Where the input leaves the locks, the control page, the server's thread
// and the region's size as the server made them, the records handed out are
// exactly those that the region held (up to a broken one, reported once)
// followed by those posted, and a post that fits is taken.
//
// The input, read from the front (zeros once it runs out): the layout
// (limits, committed size, header fields, records, journal, control page,
// locks), then actions (open, post, receive, drain, spoil, close).
#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <conduo/conduo.h>
#include <conduo/response_loop.h>

#include "api/channel_handles.h"
#include "local/shared_mem_region.h"
#include "local/shared_mem_server.h"
#include "platform/named_objects.h"
#include "platform/os.h"

namespace {

// SHM_FUZZ_TRACE=1 in the environment tells what a run does.
void trace(const char *format, ...) __attribute__((format(printf, 1, 2)));
void trace(const char *format, ...) {
  static const bool on = std::getenv("SHM_FUZZ_TRACE") != nullptr;
  if (!on) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

void check(bool holds, const char *what) {
  if (holds) return;
  std::fprintf(stderr, "shared_mem_region_fuzzer: %s\n", what);
  std::abort();
}

constexpr int64_t kPage = 4096;
constexpr int64_t kHeader = kShmemHeaderSize;
// Below the capacity from which a writer that finds no room waits for the
// server (which this single thread never is while it posts).
constexpr int64_t kMostCommitted = 32 * kPage;
constexpr int64_t kMostPosted = 96 * 1024;
constexpr int kMostActions = 64;
constexpr int kBufferTooSmall = -59923;
constexpr int kCannotOpenEvent = -59939;
constexpr unsigned kOwnerDied = 0x40000000u;
constexpr unsigned kWaiters = 0x80000000u;
constexpr unsigned kTidMask = 0x3fffffffu;

struct Limits {
  int maxMsgSize, maxMsgsNum;
};
// 4096, 12288, 32768 and 122880 bytes, and the default reservation.
constexpr Limits kLimits[] = {{100, 10}, {1000, 10}, {3000, 10}, {10000, 12}, {0, 0}};

class Input {
 public:
  Input(const uint8_t *data, std::size_t size) : p_(data), end_(data + size) {}
  bool Done() const { return p_ == end_; }
  uint8_t U8() { return p_ < end_ ? *p_++ : 0; }
  uint16_t U16() {
    uint16_t low = U8();
    return static_cast<uint16_t>(low | U8() << 8);
  }
  uint32_t U32() {
    uint32_t low = U16();
    return low | static_cast<uint32_t>(U16()) << 16;
  }
  int32_t I32() { return static_cast<int32_t>(U32()); }
  std::string Bytes(std::size_t n) {
    n = std::min(n, static_cast<std::size_t>(end_ - p_));
    std::string out(reinterpret_cast<const char *>(p_), n);
    p_ += n;
    return out;
  }

 private:
  const uint8_t *p_;
  const uint8_t *end_;
};

void record_error(void *codes, int code, const char *) { static_cast<std::vector<int> *>(codes)->push_back(code); }
int no_notify(void *) { return 0; }

struct World {
  World() : name("fzshm" + std::to_string(getpid())), tid(static_cast<unsigned>(os_get_current_thread_id())) {
    check(conduo_pp_init() == 0, "conduo_pp_init");
    loop = ivo_response_loop_create();
    check(loop && conduo_pt_init(loop) == 0, "conduo_pt_init");
  }
  ivo_response_loop_t *loop = nullptr;
  std::string name;
  unsigned tid;
  int64_t reserved = 0;  // the region of a server without limits
  int guarded = 0, unguarded = 0;
};

World &world() {
  static World *w = new World;  // lives to the end of the process
  return *w;
}

int64_t page_up(int64_t bytes) { return (bytes + kPage - 1) & ~(kPage - 1); }

// Two inaccessible pages around the place where the next mapping of
// `bytes` lands, unless something else is mapped first: the kernel puts a
// mapping at the top of the highest hole that fits it.
class Guards {
 public:
  void Before(int64_t bytes) {
    size_ = page_up(bytes);
    void *p = mmap(nullptr, static_cast<std::size_t>(size_ + 2 * kPage), PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    low_ = p == MAP_FAILED ? nullptr : static_cast<char *>(p);
    if (low_) munmap(low_ + kPage, static_cast<std::size_t>(size_));
  }
  // Whether the mapping made since starts at `view`, between the guards.
  bool Around(const void *view) const { return low_ && view == low_ + kPage; }
  bool Filled() const { return low_ && msync(low_ + kPage, static_cast<std::size_t>(size_), MS_ASYNC) == 0; }
  void Remove() {
    if (!low_) return;
    munmap(low_, kPage);
    munmap(low_ + kPage + size_, kPage);
    low_ = nullptr;
  }

 private:
  char *low_ = nullptr;
  int64_t size_ = 0;
};

// The region as another process of the user maps it: as large as a
// header can say, for a client that trusts a larger size than the server
// made commits more.
struct Other {
  bool Open(const char *mapping) {
    bool opened = shm_region_open(&object, mapping) == 0 &&
                  shm_region_map(&object, static_cast<uint64_t>(kShmemControlSize + kShmemMaxSize));
    if (opened) Recount();
    return opened;
  }
  ~Other() { shm_region_close(&object); }
  SharedMemControl &Control() { return *reinterpret_cast<SharedMemControl *>(object.view); }
  SharedMemHeader &Header() { return *reinterpret_cast<SharedMemHeader *>(object.view + kShmemControlSize); }
  char *Data() { return object.view + kShmemControlSize + kHeader; }
  // The region's committed bytes, asked again after whatever may commit.
  int64_t Committed() const { return committed; }
  void Recount() { committed = shm_region_committed(&object) - kShmemControlSize; }
  // The committed bytes of the data area, as they are now.
  std::string Snapshot() { return std::string(Data(), static_cast<std::size_t>(Committed() - kHeader)); }

  shm_region object;
  int64_t committed = 0;
};

// ---- the rules, stated on their own -----------------------------------------

struct Ring {
  int64_t capacity, read, write;
  bool Empty() const { return read == write; }
  int64_t Unread() const { return write >= read ? write - read : write - read + capacity; }
  int64_t Free() const { return capacity - Unread(); }
};

int64_t record_size(int64_t length) { return 4 + ((length + 3) & ~int64_t{3}); }

// The ring a reader whose view holds `view` bytes of region may trust:
// the magic, a capacity that is a multiple of 4 and at least 8 whose data
// area lies inside the committed bytes and the view, offsets that are
// multiples of 4 inside it.
std::optional<Ring> ring_of(const SharedMemHeader &h, int64_t committed, int64_t view) {
  Ring r{h.capacity, h.readOffset, h.writeOffset};
  if (h.magic != kShmemMagic || r.capacity < 8 || r.capacity % 4 || kHeader + r.capacity > std::min(committed, view))
    return std::nullopt;
  for (int64_t offset : {r.read, r.write})
    if (offset < 0 || offset >= r.capacity || offset % 4) return std::nullopt;
  return r;
}

// A growth that a writer left half done: the records from `read` to `from`
// move up to the new end, those from `moved` on have moved already.
struct Journal {
  int64_t from, to, read, moved;
};

std::optional<Journal> journal_of(const SharedMemControl &c, int64_t committed, int64_t view) {
  Journal j{c.growFrom, c.growTo, c.growRead, c.growMoved};
  if (j.from < 8 || j.to <= j.from || j.from % 4 || j.to % 4 || j.read < 0 || j.read >= j.from || j.read % 4 ||
      j.moved < j.read || j.moved > j.from || kHeader + j.to > std::min(committed, view))
    return std::nullopt;
  return j;
}

void finish(const Journal &j, std::string &data, SharedMemHeader &h) {
  const int64_t distance = j.to - j.from;
  std::memmove(&data[static_cast<std::size_t>(j.read + distance)], &data[static_cast<std::size_t>(j.read)],
               static_cast<std::size_t>(j.moved - j.read));
  h.readOffset = static_cast<int32_t>(j.read + distance);
  h.capacity = static_cast<int32_t>(j.to);
}

int32_t word_at(const char *data, int64_t offset) {
  int32_t word;
  std::memcpy(&word, data + offset, 4);
  return word;
}

// The oldest record: 1 with its bytes, 0 when the ring is empty, -1 when its
// length word is impossible (negative, longer than the area can hold, or
// longer than what was written).
int head_of(const char *data, const Ring &r, std::string *record) {
  if (r.Empty()) return 0;
  int64_t n = word_at(data, r.read);
  if (n < 0 || n > r.capacity - 4 || record_size(n) > r.Unread()) return -1;
  record->assign(static_cast<std::size_t>(n), '\0');
  for (int64_t i = 0; i < n; ++i) (*record)[static_cast<std::size_t>(i)] = data[(r.read + 4 + i) % r.capacity];
  return 1;
}

Ring after(const Ring &r, int64_t length) {
  Ring next = r;
  next.read = (r.read + record_size(length)) % r.capacity;
  return next;
}

// ---- the layout -------------------------------------------------------------

int32_t wrapped(int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

// A field as the layout made it, the input's value, or one near it.
int32_t field(Input &in, int32_t derived) {
  switch (in.U8() % 8) {
    case 1:
      return in.I32();
    case 2:
      return wrapped(int64_t{derived} + static_cast<int8_t>(in.U8()) * 4);
    case 3:
      return wrapped(int64_t{derived} + static_cast<int8_t>(in.U8()));
    default:
      return derived;
  }
}

std::string pattern(uint32_t seed, std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((seed * 131 + i * 7 + (i >> 8)) & 0xff);
  return text;
}

// Writes records of the input's lengths from `start` while they fit, as a
// writer does; the offset after them.
int64_t write_records(Input &in, char *data, int64_t capacity, int64_t start) {
  Ring r{capacity, start, start};
  int count = in.U8() % 64;
  for (int i = 0; i < count; ++i) {
    int64_t n = in.U16() % 4096;
    if (r.Free() <= record_size(n)) break;
    int32_t word = static_cast<int32_t>(n);
    std::memcpy(data + r.write, &word, 4);
    std::string text = pattern(0x1000u + static_cast<uint32_t>(i), static_cast<std::size_t>(n));
    for (int64_t k = 0; k < n; ++k) data[(r.write + 4 + k) % capacity] = text[static_cast<std::size_t>(k)];
    r.write = (r.write + record_size(n)) % capacity;
  }
  return r.write;
}

// A lock as another process may have left it; the lock word never names a
// live thread of another process, whose lock waits run their full time.
void spoil_lock(Input &in, shared_lock &lock, bool heldHere) {
  auto &m = lock.mutex.__data;
  switch (in.U8() % 8) {
    case 1:
      m.__kind = in.I32();
      break;
    case 2:
      if (!heldHere) m.__lock = static_cast<int>(kOwnerDied | (in.U32() & (kTidMask | kWaiters)));
      break;
    case 3:
      if (!heldHere) m.__lock = static_cast<int>(world().tid | (in.U8() & 1 ? kWaiters : 0));
      break;
    case 4:
      m.__owner = in.I32();
      m.__count = in.U32();
      m.__nusers = in.U32();
      break;
    case 5:
      m.__spins = static_cast<short>(in.U16());
      m.__elision = static_cast<short>(in.U16());
      if (!heldHere) {
        // What glibc links its held locks with; written afresh by the taker.
        uintptr_t prev = in.U32(), next = in.U32();
        std::memcpy(&m.__list.__prev, &prev, sizeof prev);
        std::memcpy(&m.__list.__next, &next, sizeof next);
      }
      break;
    default:
      break;
  }
}

bool same_bytes(const void *a, const void *b, std::size_t n) { return std::memcmp(a, b, n) == 0; }

// ---- one run ----------------------------------------------------------------

class Run {
 public:
  explicit Run(Input &in) : in_(in) {}
  ~Run() { End(); }

  void Start();
  void Act();
  void End();

 private:
  void Layout();
  void Open();
  void Close();
  void Post();
  void Receive(int how, int size);
  void Take(int how, int size);
  void Drain();
  void Spoil();
  int64_t ClientView() const { return clientView_; }
  std::optional<Ring> Now(int64_t view) { return ring_of(other_.Header(), other_.Committed(), view); }

  Input &in_;
  Limits limits_{};
  conduo_server_t *server_ = nullptr;
  CSharedMemServer *shm_ = nullptr;
  conduo_client_t *client_ = nullptr;
  int64_t regionSize_ = 0;
  int64_t clientView_ = 0;
  Other other_;
  Guards serverGuards_, clientGuards_;
  std::vector<int> serverCodes_, clientCodes_;
  // What the server made, to put back before it closes: its own locks,
  // which this thread holds, and whose links only it may change.
  shared_lock serverLife_{}, serverGuard_{};
  std::string madeFolder_;

  // Left as the server made them: then the model below holds.
  bool strict_ = true;
  std::deque<std::string> queue_;  // what the server must hand out, in order
  bool brokenAfter_ = false;       // and then a broken record or region
  bool headerBroken_ = false;
  bool postedBehindBroken_ = false;
  int64_t posted_ = 0;
  uint32_t posts_ = 0;
};

void Run::Start() {
  limits_ = kLimits[in_.U8() % 5];
  // The server's region, between guards.
  const std::string string = "(-server_name=" + world().name + ")";
  // The size the server will reserve, for the guards, which must be there
  // before it maps: without limits the settings' size, known once made.
  const int64_t expected =
      limits_.maxMsgsNum ? ((((int64_t{limits_.maxMsgSize} + 11) & ~int64_t{3}) * limits_.maxMsgsNum) + 4139) &
                               ~(kPage - 1)
                         : world().reserved;
  if (expected) serverGuards_.Before(kShmemControlSize + expected);
  server_ = conduo_create_server(2, string.c_str(), limits_.maxMsgSize, limits_.maxMsgsNum, nullptr, no_notify,
                                 &serverCodes_, record_error);
  check(server_ != nullptr, "the server is made");
  shm_ = static_cast<CSharedMemServer *>(server_of(server_));
  regionSize_ = shm_->RegionSize();
  if (!limits_.maxMsgsNum) world().reserved = regionSize_;
  const bool guarded = serverGuards_.Around(reinterpret_cast<const char *>(shm_->Header()) - kShmemControlSize);
  if (!guarded) serverGuards_.Remove();
  ++(guarded ? world().guarded : world().unguarded);
  trace("server's view %s (%d of %d so far)\n", guarded ? "guarded" : "not guarded", world().guarded,
        world().guarded + world().unguarded);
  check(other_.Open(shm_->MappingName()), "the region opens as another process");
  serverLife_ = other_.Control().serverLife;
  serverGuard_ = other_.Control().serverGuard;
  madeFolder_ = other_.Control().eventFolder;
  Layout();
}

void Run::Layout() {
  SharedMemHeader &h = other_.Header();
  SharedMemControl &c = other_.Control();
  // Committed: whole pages, or a few bytes more.
  const int64_t most = std::min(regionSize_, kMostCommitted);
  int64_t committed = kPage * (1 + in_.U8() % (most / kPage));
  uint8_t tail = in_.U8();
  if (tail >= 0xc0 && committed < most) committed += (tail - 0xc0) * 61 + 1;
  if (committed > other_.Committed()) check(shm_region_commit(&other_.object, kShmemControlSize + committed), "commit");
  other_.Recount();
  committed = other_.Committed();

  // The records, laid out over a sound capacity (up to some pages below the
  // committed bytes, room for a growth), and the header around them.
  const uint8_t below = in_.U8();
  const int64_t layoutCap =
      std::max<int64_t>(8, ((committed - kHeader) & ~int64_t{3}) - 4 * (below % 64) - kPage * (below / 64));
  char *data = other_.Data();
  int64_t start = 0, end = 0;
  if (in_.U8() % 2) {
    start = (in_.U32() % (layoutCap / 4)) * 4;
    end = write_records(in_, data, layoutCap, start);
    // A length word of the input in one of them.
    uint8_t which = in_.U8();
    if (which < 64) {
      Ring r{layoutCap, start, end};
      std::string record;
      for (int i = 0; i < which && !r.Empty() && head_of(data, r, &record) == 1; ++i)
        r = after(r, static_cast<int64_t>(record.size()));
      if (!r.Empty()) {
        int32_t word = in_.I32();
        std::memcpy(data + r.read, &word, 4);
      }
    }
  } else {
    int64_t at = in_.U32() % layoutCap;
    std::string raw = in_.Bytes(in_.U16() % 2048);
    raw.resize(std::min<std::size_t>(raw.size(), static_cast<std::size_t>(layoutCap - at)));
    std::memcpy(data + at, raw.data(), raw.size());
    start = (in_.U32() % (layoutCap / 4)) * 4;
    end = (in_.U32() % (layoutCap / 4)) * 4;
  }
  const SharedMemHeader made = h;
  h.magic = field(in_, kShmemMagic);
  h.serverThread = field(in_, made.serverThread);
  h.writers = field(in_, 0);
  h.capacity = field(in_, static_cast<int32_t>(layoutCap));
  h.maxSize = field(in_, made.maxSize);
  h.limitReached = field(in_, 0);
  h.readOffset = field(in_, static_cast<int32_t>(start));
  h.writeOffset = field(in_, static_cast<int32_t>(end));

  // A growth half done: the records that wrap move up to a new end.
  switch (in_.U8() % 4) {
    case 1: {
      std::optional<Ring> r = ring_of(h, committed, regionSize_);
      if (!r || r->write >= r->read) break;
      int64_t room = ((std::min(committed, regionSize_) - kHeader - r->capacity) / 4) * 4;
      if (room < 4) break;
      int64_t distance = 4 * (1 + in_.U16() % (room / 4));
      int64_t moved = r->read + ((r->capacity - r->read) * in_.U8() / 255) / 4 * 4;
      std::memmove(data + moved + distance, data + moved, static_cast<std::size_t>(r->capacity - moved));
      c.growFrom = static_cast<int32_t>(r->capacity);
      c.growTo = static_cast<int32_t>(r->capacity + distance);
      c.growRead = static_cast<int32_t>(r->read);
      c.growMoved = static_cast<int32_t>(moved);
      c.growing = 1;
      break;
    }
    case 2:
      c.growFrom = in_.I32();
      c.growTo = in_.I32();
      c.growRead = in_.I32();
      c.growMoved = in_.I32();
      c.growing = static_cast<int32_t>(in_.U32() | 1);
      break;
    case 3:
      c.growFrom = field(in_, h.capacity);
      c.growTo = field(in_, wrapped(int64_t{h.capacity} + 4 * in_.U8()));
      c.growRead = field(in_, h.readOffset);
      c.growMoved = field(in_, h.capacity);
      c.growing = 1;
      break;
    default:
      break;
  }

  // The control page: its magic values, the folder, the flag, the locks.
  uint8_t control = in_.U8();
  if (control & 1) c.magic = in_.I32();
  if (control & 2) c.size = in_.I32();
  if (control & 4) {
    std::string folder = in_.Bytes(in_.U8() % (sizeof c.eventFolder + 1));
    bool terminated = !(control & 8);
    std::memset(c.eventFolder, terminated ? 0 : 'x', sizeof c.eventFolder);
    std::memcpy(c.eventFolder, folder.data(), std::min(folder.size(), sizeof c.eventFolder - terminated));
  }
  if (control & 16) c.announced = in_.I32();
  if (control & 32) {
    spoil_lock(in_, c.serverLife, true);
    spoil_lock(in_, c.readLock, false);
    spoil_lock(in_, c.writeLock, false);
    spoil_lock(in_, c.announceLock, false);
  }

  // Whether the model holds, and what it says.
  strict_ = same_bytes(&c.serverLife, &serverLife_, sizeof serverLife_) && c.magic == kShmemControlMagic &&
            c.size == static_cast<int32_t>(sizeof c) && madeFolder_ == c.eventFolder &&
            h.serverThread == made.serverThread && h.maxSize == made.maxSize;
  for (shared_lock *lock : {&c.readLock, &c.writeLock, &c.announceLock}) {
    const auto &m = lock->mutex.__data;
    strict_ = strict_ && m.__lock == 0 && m.__owner == 0 && m.__kind == serverLife_.mutex.__data.__kind;
  }
  std::string image = other_.Snapshot();
  SharedMemHeader state = h;
  bool whole = true;
  if (c.growing) {
    std::optional<Journal> j = journal_of(c, committed, regionSize_);
    if (j) {
      finish(*j, image, state);
    } else {
      whole = false;
    }
  }
  std::optional<Ring> r = whole ? ring_of(state, committed, regionSize_) : std::nullopt;
  trace("layout: region %lld committed %lld magic %#x thread %d writers %d capacity %d maxSize %d limit %d "
        "read %d write %d growing %d (%d %d %d %d) strict %d\n",
        static_cast<long long>(regionSize_), static_cast<long long>(committed), h.magic, h.serverThread, h.writers,
        h.capacity, h.maxSize, h.limitReached, h.readOffset, h.writeOffset, c.growing, c.growFrom, c.growTo,
        c.growRead, c.growMoved, strict_);
  headerBroken_ = !r;
  brokenAfter_ = headerBroken_;
  while (r && !r->Empty()) {
    std::string record;
    if (head_of(image.data(), *r, &record) != 1) {
      brokenAfter_ = true;
      break;
    }
    queue_.push_back(record);
    *r = after(*r, static_cast<int64_t>(record.size()));
  }
  trace("expected: %zu records, then %s\n", queue_.size(), brokenAfter_ ? "broken" : "nothing");
}

void Run::Open() {
  if (client_) Close();
  const SharedMemHeader h = other_.Header();
  const SharedMemControl &c = other_.Control();
  const int64_t view = kShmemControlSize + h.maxSize;
  if (h.maxSize >= kPage) clientGuards_.Before(view);
  std::vector<int> before = clientCodes_;
  client_ = conduo_open_client(conduo_get_server_info_string(server_), &clientCodes_, record_error);
  trace("open: %s\n", client_ ? "opened" : "refused");
  // The client's view is the mapping between the guards, if any is.
  if (!client_ || !clientGuards_.Filled()) clientGuards_.Remove();
  clientView_ = h.maxSize;
  // The peek refuses what it cannot trust.
  bool lockShapes = true;
  for (const shared_lock *lock : {&c.serverLife, &c.serverGuard, &c.readLock, &c.writeLock, &c.announceLock})
    lockShapes = lockShapes && lock->mutex.__data.__kind == serverLife_.mutex.__data.__kind;
  bool plausible = h.magic == kShmemMagic && h.maxSize >= kPage && h.maxSize <= kShmemMaxSize &&
                   c.magic == kShmemControlMagic && c.size == static_cast<int32_t>(sizeof c) &&
                   std::memchr(c.eventFolder, '\0', sizeof c.eventFolder) && lockShapes;
  if (!plausible) check(!client_, "a region that fails the peek is refused");
  if (strict_) check(!client_ == !plausible, "a region as the server made it opens");
  if (!client_) {
    check(clientCodes_.size() == before.size() + 1, "a refused open is reported once");
    check(clientCodes_.back() == kShmemBadRegion || clientCodes_.back() == kCannotOpenEvent ||
              clientCodes_.back() == -59938,
          "a refused open says why");
  }
}

void Run::Close() {
  if (client_) conduo_close_client(client_);
  client_ = nullptr;
  clientGuards_.Remove();
}

void Run::Post() {
  int count = 1 + in_.U8() % 3;
  int lengths[3] = {};
  std::string parts[3];
  int64_t total = 0;
  for (int i = 0; i < count; ++i) {
    lengths[i] = in_.U16() % 8192;
    if (posted_ + total + lengths[i] > kMostPosted) lengths[i] = 0;
    parts[i] = pattern(posts_ * 3 + static_cast<uint32_t>(i), static_cast<std::size_t>(lengths[i]));
    total += lengths[i];
  }
  if (!client_) return;
  ++posts_;
  posted_ += total;
  std::string message;
  for (int i = count - 1; i >= 0; --i) message += parts[i];  // the last part first
  const void *buffers[3] = {parts[0].data(), parts[1].data(), parts[2].data()};

  const bool growing = other_.Control().growing != 0;
  std::optional<Ring> before = Now(ClientView());
  std::string image = other_.Snapshot();
  int result = count == 1 ? conduo_post_message(client_, parts[0].data(), lengths[0])
                          : conduo_post_message_ex(client_, 0, count, lengths, const_cast<void **>(buffers));
  other_.Recount();  // a growth commits
  trace("post %lld bytes in %d parts: %d\n", static_cast<long long>(total), count, result);
  check(result == 0 || result == kShmemNoMessage || result == kShmemServerClosed, "a post answers 0, -11 or -59933");
  const int64_t need = record_size(total);
  if (strict_ && headerBroken_) check(result != 0, "a broken region takes no record");
  if (strict_ && !headerBroken_ && !growing && before && before->Free() > need)
    check(result == 0, "a record that fits is taken");
  if (result == 0) {
    check(growing || before.has_value(), "a record is taken only into a sound region");
    if (!brokenAfter_) queue_.push_back(message);
    // A length word that claimed more than was written may claim no more
    // than there is now.
    if (brokenAfter_) postedBehindBroken_ = true;
  }
  if (growing || !before) return;
  std::optional<Ring> now = Now(ClientView());
  check(now.has_value(), "a post leaves the region sound");
  if (now->capacity != before->capacity) {
    check(result == 0, "only a post that grows the region changes its size");
    return;  // the records stay in order; what is handed out shows it
  }
  check(now->read == before->read, "a post leaves the read offset");
  std::string after = other_.Snapshot();
  check(after.size() == image.size(), "a post of this size commits nothing");
  if (result == 0) {
    check(now->write == (before->write + need) % before->capacity, "the write offset moves past the record");
    check(word_at(after.data(), before->write) == total, "the length word says the record's length");
    for (int64_t i = 0; i < total; ++i)
      check(after[static_cast<std::size_t>((before->write + 4 + i) % before->capacity)] ==
                message[static_cast<std::size_t>(i)],
            "the record holds the message");
    // The record's room (length word, bytes and fill) is all that changed.
    for (int64_t i = 0; i < need; ++i) {
      std::size_t at = static_cast<std::size_t>((before->write + i) % before->capacity);
      image[at] = after[at];
    }
  } else {
    check(now->write == before->write, "a refused post leaves the write offset");
  }
  check(image == after, "a post writes nothing beyond its record");
}

// One call of the server as its loop makes them: 0 ReceiveMessageEx, 1
// ReceiveMessage into `size` bytes, 2 GetNextMessageSize.
void Run::Receive(int how, int size) {
  const bool growing = other_.Control().growing != 0;
  const std::string image = growing ? std::string() : other_.Snapshot();
  Take(how, size);
  if (!growing) check(image == other_.Snapshot(), "the server writes no record byte");
}

// The receive itself, with what can be checked without a copy of the region.
void Run::Take(int how, int size) {
  const bool growing = other_.Control().growing != 0;
  std::optional<Ring> before = Now(regionSize_);
  std::string head;
  int found = before ? head_of(other_.Data(), *before, &head) : -1;
  std::vector<char> buffer(static_cast<std::size_t>(std::max(size, 1)));
  char *data = nullptr;
  int n;
  if (how == 0) {
    n = conduo_receive_message_ex(server_, &data);
  } else if (how == 1) {
    n = shm_->ReceiveMessage(buffer.data(), size);  // the C interface's takes a record that does not fit
    data = buffer.data();
  } else {
    n = conduo_get_next_msg_size(server_);
  }
  trace("receive %d (%d): %d\n", how, size, n);
  check(n >= 0 || n == kShmemNoMessage || (how == 1 && n == kBufferTooSmall), "a receive answers a length or -11");
  if (!growing) {
    if (n >= 0 || n == kBufferTooSmall) {
      check(found == 1, "only a whole record is handed out");
      if (n >= 0) check(static_cast<std::size_t>(n) == head.size(), "its length is its length word's");
    }
    std::optional<Ring> now = Now(regionSize_);
    bool consumed = n >= 0 && how != 2;
    if (before && now) {
      check(now->write == before->write && now->capacity == before->capacity, "a receive moves only the read offset");
      check(now->read == (consumed ? after(*before, n).read : before->read), "the read offset moves past the record");
    }
    if (consumed) check(std::memcmp(data, head.data(), head.size()) == 0, "the record is copied out whole");
  }
  if (!strict_) return;
  if (queue_.empty() && brokenAfter_ && postedBehindBroken_) {
    strict_ = false;  // what the broken record's length word says now is no longer known
    return;
  }
  if (queue_.empty()) {
    check(n == kShmemNoMessage, "nothing is handed out beyond the records");
    return;
  }
  const std::string &expected = queue_.front();
  if (how == 1 && static_cast<std::size_t>(size) < expected.size()) {
    check(n == kBufferTooSmall, "a record longer than the buffer stays");
    return;
  }
  check(n == static_cast<int>(expected.size()), "the next record is handed out");
  if (how == 2) return;
  check(std::memcmp(data, expected.data(), expected.size()) == 0, "the records come out in order");
  queue_.pop_front();
}

// Every record there is, each taken by ReceiveMessageEx or ReceiveMessage
// as a bit of the input's byte says: no more calls than records fit into
// the view.
void Run::Drain() {
  const uint8_t ways = in_.U8();
  const bool growing = other_.Control().growing != 0;
  const std::string image = growing ? std::string() : other_.Snapshot();
  const int64_t most = regionSize_ / 4 + 2;
  for (int64_t calls = 0;; ++calls) {
    check(calls <= most, "the records end within the region's size");
    int n = conduo_get_next_msg_size(server_);
    if (n < 0) break;
    Take(ways >> (calls % 8) & 1 ? 0 : 1, n);
  }
  if (!growing) check(image == other_.Snapshot(), "the server writes no record byte");
}

// Another process changes a word while nothing is held: a header word, a
// length word, a lock's kind, or the word of a lock nobody holds (its
// holder died, or it names this thread).
void Run::Spoil() {
  SharedMemHeader &h = other_.Header();
  SharedMemControl &c = other_.Control();
  uint8_t what = in_.U8() % 19;
  int32_t value = in_.I32();
  int32_t *words[] = {&h.magic, &h.serverThread, &h.writers, &h.capacity, &h.maxSize,
                      &h.limitReached, &h.readOffset, &h.writeOffset, &c.growing, &c.announced};
  shared_lock *locks[] = {&c.serverLife, &c.readLock, &c.writeLock, &c.announceLock};
  trace("spoil %d: %d\n", what, value);
  strict_ = false;
  if (what < 10) {
    *words[what] = value;
  } else if (what < 12) {
    std::optional<Ring> r = Now(regionSize_);
    if (r) std::memcpy(other_.Data() + (what == 10 ? r->read : r->write), &value, 4);
  } else if (what < 16) {
    locks[what - 12]->mutex.__data.__kind = value;
  } else {
    auto word = static_cast<uint32_t>(value);
    locks[what - 15]->mutex.__data.__lock =
        static_cast<int>(word & 1 ? kOwnerDied | (word >> 1 & kTidMask) : world().tid);
  }
}

void Run::Act() {
  for (int i = 0; i < kMostActions && !in_.Done(); ++i) {
    switch (in_.U8() % 8) {
      case 0:
        Open();
        break;
      case 1:
        Post();
        break;
      case 2:
        Receive(0, 0);
        break;
      case 3:
        Receive(1, in_.U16() % 8192);
        break;
      case 4:
        Receive(2, 0);
        break;
      case 5:
        Drain();
        break;
      case 6:
        Spoil();
        break;
      default:
        Close();
        break;
    }
  }
  Drain();
  if (strict_) {
    check(queue_.empty(), "every record is handed out");
    int reports = static_cast<int>(std::count(serverCodes_.begin(), serverCodes_.end(), kShmemBadRegion));
    check(reports == (brokenAfter_ ? 1 : 0), "a broken region is reported once");
    check(static_cast<int>(serverCodes_.size()) == reports, "the server reports nothing else");
  }
}

void Run::End() {
  if (!server_) return;
  Close();
  // The server's own locks as it holds them: another process that rewrites
  // a lock held for good can make its release fail, which keeps the page
  // mapped for good (tested on its own), and a fuzzer would run out of maps.
  other_.Control().serverLife = serverLife_;
  other_.Control().serverGuard = serverGuard_;
  conduo_delete_server(server_);
  server_ = nullptr;
  serverGuards_.Remove();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  world();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  Input in(data, size);
  Run run(in);
  run.Start();
  run.Act();
  return 0;
}
