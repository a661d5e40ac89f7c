#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "local/shared_mem_region.h"
#include "platform/last_error.h"
#include "platform/named_objects.h"
#include "platform/os.h"
#include "stage.h"

namespace {

// A region in memory that forked children share, its control page first:
// `committed` bytes are real, commits above `commitLimit` fail as a full
// file system would, and `onCommit` runs after each commit.
class MemoryBacking : public CSharedMemBacking {
 public:
  explicit MemoryBacking(int64_t viewSize) : size(static_cast<std::size_t>(kShmemControlSize + viewSize)) {
    memory = static_cast<char *>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  }
  ~MemoryBacking() { munmap(memory, size); }
  int64_t CommittedSize() override { return committed; }
  bool Commit(int64_t bytes) override {
    ++commits;
    if (bytes > commitLimit) {
      SetLastError(ENOSPC);
      return false;
    }
    committed = std::max(committed, bytes);
    if (onCommit) onCommit();
    return true;
  }
  SharedMemControl *control() { return reinterpret_cast<SharedMemControl *>(memory); }
  char *view() { return memory + kShmemControlSize; }

  std::size_t size;
  char *memory;
  int64_t committed = 0;
  int64_t commitLimit = INT64_MAX;
  int commits = 0;
  std::function<void()> onCommit;
};

class Region : public ::testing::Test {
 protected:
  void TearDown() override { Unmake(); }
  // A region of `maxSize` bytes with `committed` of them in use; this
  // thread holds its server lock, as a server does.
  void Make(int64_t maxSize, int64_t committed) {
    Unmake();
    backing = std::make_unique<MemoryBacking>(maxSize);
    backing->committed = committed;
    region = std::make_unique<CSharedMemRegion>(backing->control(), backing->view(), maxSize, backing.get());
    ASSERT_TRUE(region->Initialize(maxSize, committed, 1234, "/the/event/folder"));
  }
  // The server lock is let go before its memory goes.
  void Unmake() {
    if (region) region->ReleaseServerLife();
    region.reset();
    backing.reset();
  }
  SharedMemHeader &h() { return *region->Header(); }
  char *data() { return reinterpret_cast<char *>(region->Header()) + kShmemHeaderSize; }
  void Place(int32_t offset) {
    h().readOffset = offset;
    h().writeOffset = offset;
  }
  // Writes one record of `parts` (given first to last, written last first).
  void Write(const std::vector<std::string> &parts) {
    std::vector<int> lengths;
    std::vector<const char *> buffers;
    int64_t total = 0;
    for (const std::string &p : parts) {
      lengths.push_back(static_cast<int>(p.size()));
      buffers.push_back(p.data());
      total += static_cast<int64_t>(p.size());
    }
    CSharedMemRegion::Ring ring;
    ASSERT_TRUE(region->Snapshot(&ring));
    ASSERT_GT(ring.Free(), CSharedMemRegion::RecordSize(total));
    region->WriteRecord(ring, total, static_cast<int>(parts.size()), lengths.data(), buffers.data());
  }
  std::string Take() {
    CSharedMemRegion::Ring ring;
    int32_t length = -1;
    if (region->PeekLength(&ring, &length) != 1) return "<none>";
    std::string out(static_cast<std::size_t>(length), '\0');
    if (!region->TakeRecord(out.data(), length)) return "<refused>";
    return out;
  }
  // Runs `body` in a child process, which it may end by dying; the status
  // as waitpid gives it.
  template <typename Body>
  static int InChild(Body body) {
    pid_t pid = fork();
    if (pid == 0) {
      body();
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  }

  // Members are destroyed in reverse order, so the region goes before the memory and the backing
  // it points to.
  std::unique_ptr<MemoryBacking> backing;
  std::unique_ptr<CSharedMemRegion> region;
};

TEST_F(Region, InitializedHeader) {
  Make(1047552, 4096);
  EXPECT_EQ(h().magic, kShmemMagic);
  EXPECT_EQ(h().serverThread, 1234);
  EXPECT_EQ(h().capacity, 4056);
  EXPECT_EQ(h().maxSize, 1047552);
  EXPECT_EQ(h().limitReached, 0);
  EXPECT_EQ(Take(), "<none>");
  EXPECT_TRUE(region->ControlIsValid());
  EXPECT_STREQ(region->Control()->eventFolder, "/the/event/folder");
  EXPECT_TRUE(region->ServerAlive());
  EXPECT_EQ(region->LockRead(0), 0);
  EXPECT_EQ(region->LockWrite(0, true), 0);
  region->UnlockWrite();
  region->UnlockRead();
}

// Records placed around the end of a data area of 64 bytes.
TEST_F(Region, RecordsWrapAtTheEndOfTheDataArea) {
  // A record takes a length word plus its bytes, rounded up to 4, and offsets wrap at 64. With 20
  // bytes at 48 the length word ends at 52, 12 bytes reach the end and 8 continue at 0, so the
  // next offset is 8. An offset that lands on 64 becomes 0, as for 14 bytes at 44: 44 + 4 + 14 =
  // 62, filled to 64.
  struct Case {
    const char *what;
    int32_t start;
    std::string message;
    int32_t next;
    int32_t bytesAtZero;  // how many of the message's bytes continue at offset 0
  } cases[] = {
      {"fits with fill", 0, "hello", 12, 0},
      {"ends exactly at the end", 40, std::string(20, 'e'), 0, 0},
      {"fill reaches the end", 44, std::string(14, 'f'), 0, 0},
      {"length word in the last 4 bytes", 60, "abcdefgh", 8, 8},
      {"bytes continue at 0", 48, std::string("0123456789ABCDEFGHIJ"), 8, 8},
      {"empty record in the last word", 60, "", 0, 0},
      {"empty record", 8, "", 12, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Make(4096, kShmemHeaderSize + 64);
    Place(c.start);
    Write({c.message});
    EXPECT_EQ(h().writeOffset, c.next);
    int32_t word;
    std::memcpy(&word, data() + c.start, 4);
    EXPECT_EQ(word, static_cast<int32_t>(c.message.size()));
    if (c.bytesAtZero) {
      EXPECT_EQ(std::string(data(), c.bytesAtZero), c.message.substr(c.message.size() - c.bytesAtZero));
    }
    EXPECT_EQ(Take(), c.message);
    EXPECT_EQ(h().readOffset, c.next);
    EXPECT_EQ(Take(), "<none>");
  }
}

TEST_F(Region, PartsAreWrittenFromTheLastToTheFirstAcrossTheEnd) {
  Make(4096, kShmemHeaderSize + 64);
  // The cut falls inside the middle part: "IJKLMN" and "CD" take the 8 bytes up to 64, and
  // "EFGHAB" continues at 0, where 6 bytes are filled to 8.
  Place(52);
  Write({"AB", "CDEFGH", "IJKLMN"});  // 14 bytes from 56: 8 before the end, 6 after
  EXPECT_EQ(h().writeOffset, 8);
  EXPECT_EQ(Take(), "IJKLMNCDEFGHAB");
}

TEST_F(Region, ManyRecordsRoundTheRingInOrder) {
  Make(4096, kShmemHeaderSize + 256);
  int written = 0, read = 0;
  for (int round = 0; round < 200; ++round) {
    for (int i = 0; i < 3; ++i) {
      std::string m(static_cast<std::size_t>((written * 7) % 50), static_cast<char>('a' + written % 26));
      CSharedMemRegion::Ring ring;
      ASSERT_TRUE(region->Snapshot(&ring));
      // A record takes at most 4 + 52 = 56 of the 256 bytes, so an empty ring accepts one, and
      // every round leaves something for the Take below even when the ring was full.
      if (ring.Free() <= CSharedMemRegion::RecordSize(static_cast<int64_t>(m.size()))) break;
      Write({m});
      ++written;
    }
    std::string expected(static_cast<std::size_t>((read * 7) % 50), static_cast<char>('a' + read % 26));
    ASSERT_EQ(Take(), expected) << "record " << read;
    ++read;
  }
  while (read < written) {
    std::string expected(static_cast<std::size_t>((read * 7) % 50), static_cast<char>('a' + read % 26));
    ASSERT_EQ(Take(), expected);
    ++read;
  }
  EXPECT_EQ(Take(), "<none>");
}

// What another process may have written: each is refused, and nothing
// outside the data area is read.
TEST_F(Region, ImpossibleHeaderFieldsAndLengthsAreRefused) {
  struct Case {
    const char *what;
    // The lambdas capture nothing, so they convert to a plain function pointer. Each spoils one
    // field or length word of a region that is otherwise good: 8000, for example, is a multiple of
    // 4 and lies inside the view of 16384 bytes, so it has to be held against the 4096 committed
    // ones.
    void (*spoil)(SharedMemHeader &h, char *data);
    bool header = true;  // growth, which reads no length word, refuses it too
  } cases[] = {
      {"magic", [](SharedMemHeader &h, char *) { h.magic = 0x12345678; }},
      {"capacity not a multiple of 4", [](SharedMemHeader &h, char *) { h.capacity = 4054; }},
      {"capacity 0", [](SharedMemHeader &h, char *) { h.capacity = 0; }},
      {"negative capacity", [](SharedMemHeader &h, char *) { h.capacity = -40; }},
      {"capacity beyond the committed bytes", [](SharedMemHeader &h, char *) { h.capacity = 8000; }},
      {"capacity beyond the view", [](SharedMemHeader &h, char *) { h.capacity = 0x7ffffff0; }},
      {"read offset at the capacity", [](SharedMemHeader &h, char *) { h.readOffset = 4056; }},
      {"negative read offset", [](SharedMemHeader &h, char *) { h.readOffset = -4; }},
      {"unaligned read offset", [](SharedMemHeader &h, char *) { h.readOffset = 2; }},
      {"write offset beyond the capacity", [](SharedMemHeader &h, char *) { h.writeOffset = 5000; }},
      {"unaligned write offset", [](SharedMemHeader &h, char *) { h.writeOffset = 13; }},
      {"negative length", [](SharedMemHeader &, char *d) { std::memset(d, 0xff, 4); }, false},
      {"length above capacity - 4",
       [](SharedMemHeader &, char *d) {
         int32_t n = 4053;
         std::memcpy(d, &n, 4);
       },
       false},
      {"length beyond what was written",
       [](SharedMemHeader &, char *d) {
         // 100 would fit the ring, but the write offset stands at 12, which leaves 8 bytes after
         // the length word. The length has to be checked against the bytes between the offsets
         // too.
         int32_t n = 100;
         std::memcpy(d, &n, 4);
       },
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Make(16384, 4096);  // a view of 4 pages, one committed
    Write({"first"});
    c.spoil(h(), data());
    CSharedMemRegion::Ring ring;
    int32_t length;
    EXPECT_EQ(region->PeekLength(&ring, &length), -1);
    if (c.header) {
      EXPECT_EQ(region->Grow(8), kShmemBadRegion);
    }
  }
}

TEST_F(Region, ARecordChangedBetweenPeekAndTakeIsRefused) {
  Make(4096, 4096);
  Write({"first"});
  CSharedMemRegion::Ring ring;
  int32_t length;
  ASSERT_EQ(region->PeekLength(&ring, &length), 1);
  // Another process could rewrite the length word between the two calls. Copying by the new length
  // would run past the 5 bytes of `buffer`, so the take has to fail and leave the read offset
  // where it was.
  int32_t longer = 2000;
  std::memcpy(data(), &longer, 4);
  std::string buffer(5, '\0');
  EXPECT_FALSE(region->TakeRecord(buffer.data(), length));
  EXPECT_EQ(h().readOffset, 0);
}

// The records stay where they are; those at the end of a ring that wraps
// move up to the new end.
TEST_F(Region, GrowthKeepsTheUnreadRecordsInOrder) {
  Make(1 << 20, 4096);
  Place(4000);  // the unread records wrap: 4000 to the end, then 0 to 32
  Write({std::string(40, 'a')});
  Write({std::string(30, 'b')});
  Write({"c"});
  ASSERT_EQ(h().writeOffset, 32);
  // A post of 10000 bytes: 4 + 10000 needed, seven pages committed.
  ASSERT_EQ(region->Grow(10004), 0);
  EXPECT_EQ(backing->committed, 7 * 4096);
  EXPECT_EQ(h().capacity, 7 * 4096 - 44);
  EXPECT_EQ(h().readOffset, 4000 + (7 * 4096 - 44 - 4056));
  EXPECT_EQ(h().writeOffset, 32);
  EXPECT_EQ(h().limitReached, 0);
  EXPECT_EQ(region->Control()->growing, 0);
  Write({std::string(10000, 'd')});
  EXPECT_EQ(Take(), std::string(40, 'a'));
  EXPECT_EQ(Take(), std::string(30, 'b'));
  EXPECT_EQ(Take(), "c");
  EXPECT_EQ(Take(), std::string(10000, 'd'));
}

TEST_F(Region, GrowthStopsAtTheMaximum) {
  struct Case {
    const char *what;
    int64_t maxSize;
    int64_t need;
    int result;
    int32_t capacity;
    int32_t limitReached;
  } cases[] = {
      {"doubles below the maximum", 1 << 20, 10004, 0, 7 * 4096 - 44, 0},
      {"clamped to the maximum", 5 * 4096, 10004, 0, 5 * 4096 - 44, 1},
      {"clamped to a maximum that is not a page multiple", 5 * 4096 + 100, 10004, 0, 5 * 4096 - 44, 1},
      {"the maximum gives too little", 2 * 4096, 10004, kShmemCannotGrow, 4056, 0},
      {"the maximum gives nothing more", 4096, 1100, kShmemCannotGrow, 4056, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Make(c.maxSize, 4096);
    Place(2000);
    Write({std::string(3000, 'x')});  // unread: 3004 bytes, which wrap
    EXPECT_EQ(region->Grow(c.need), c.result);
    EXPECT_EQ(h().capacity, c.capacity);
    EXPECT_EQ(h().limitReached, c.limitReached);
    EXPECT_EQ(Take(), std::string(3000, 'x'));
  }
}

TEST_F(Region, GrowsFromOnePageToTheLimitStepByStep) {
  const int64_t maxSize = 1047552;  // the default region
  Make(maxSize, 4096);
  std::vector<int32_t> capacities;
  // The count of 10 ends the loop if the limit is never marked.
  while (h().limitReached == 0 && capacities.size() < 10) {
    ASSERT_EQ(region->Grow(h().capacity), 0);  // an empty region, a record as large as it
    capacities.push_back(h().capacity);
  }
  // 2 x (capacity + need + 44) rounded up to a page, until the maximum
  // (rounded down to a page) stops it: 4096 -> 16384 -> 65536 -> 262144 -> 1044480.
  std::vector<int32_t> expected = {16384 - 44, 65536 - 44, 262144 - 44, 1044480 - 44};
  EXPECT_EQ(capacities, expected);
  EXPECT_EQ(backing->committed, 1044480);
  EXPECT_EQ(region->LargestNeed(), 1044480 - 48);
  Write({std::string(1000, 'x')});
  CSharedMemRegion::Ring ring;
  ASSERT_TRUE(region->Snapshot(&ring));
  // The ring cannot be filled completely, so a need equal to the free space already calls for
  // growth, and at the limit there is none left.
  EXPECT_EQ(region->Grow(ring.Free()), kShmemCannotGrow);
  EXPECT_EQ(Take(), std::string(1000, 'x'));
}

// A writer found the region full, and the server emptied it while the
// writer waited for the read lock to grow it: nothing changes, for the
// record fits now. At the limit 100/10 a growth would have nothing more to
// give: the region keeps its size, and takes a record of its full size.
TEST_F(Region, AGrowthFindsTheRoomTheServerMadeMeanwhile) {
  for (int64_t need : {int64_t{8}, int64_t{4052}}) {
    SCOPED_TRACE(need);
    Make(4096, 4096);
    Place(1000);
    EXPECT_EQ(region->Grow(need), 0);
    EXPECT_EQ(h().capacity, 4056);
    EXPECT_EQ(h().limitReached, 0);
    EXPECT_EQ(backing->commits, 0);
    Write({std::string(4048, 'f')});
    EXPECT_EQ(Take(), std::string(4048, 'f'));
  }
}

// A writer dies in the middle of a growth that moves records, holding
// both locks: whoever takes the read lock next finishes the growth from
// where the journal says it stopped, and every record is whole.
TEST_F(Region, AGrowthCutShortByItsWritersDeathIsFinishedByTheNextReader) {
  // A region of 4 pages that grows to its limit of 6: the 12344 bytes at
  // the end move up by 8188 in two steps. The writer dies in the second,
  // which writes into a page that it finds read-only.
  Make(6 * 4096, 4 * 4096);
  ASSERT_EQ(h().capacity, 16344);
  Place(4000);
  std::vector<std::string> records;
  for (int i = 0; h().writeOffset >= 4000 || h().writeOffset < 3000; ++i) {
    records.push_back(std::string(static_cast<std::size_t>(100 + i % 200), static_cast<char>('a' + i % 26)));
    Write({records.back()});
  }
  ASSERT_LT(h().writeOffset, h().readOffset);
  CSharedMemRegion::Ring ring;
  ASSERT_TRUE(region->Snapshot(&ring));
  char *page = backing->view() + 12288;
  backing->onCommit = [page] { mprotect(page, 4096, PROT_READ); };
  constexpr int kDiedInTheMove = 99;
  int status = InChild([&] {
    // The fault ends the process where it happens (also under the sanitizers).
    struct sigaction death {};
    death.sa_handler = [](int) { _exit(kDiedInTheMove); };
    sigaction(SIGSEGV, &death, nullptr);
    if (region->LockWrite(0) != 0 || region->LockRead(0) != 0) _exit(1);
    region->Grow(ring.Free() + 100);  // a record that does not fit: grows to the limit
    _exit(2);
  });
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), kDiedInTheMove);
  ASSERT_EQ(region->Control()->growing, 1);
  EXPECT_LT(region->Control()->growMoved, region->Control()->growFrom);  // the first step was done
  EXPECT_EQ(h().capacity, 16344);

  backing->committed = 6 * 4096;  // what the child committed
  ASSERT_EQ(region->LockRead(1000), 0);
  EXPECT_EQ(region->Control()->growing, 0);
  EXPECT_EQ(h().capacity, 6 * 4096 - 44);
  EXPECT_EQ(h().readOffset, 4000 + 8188);
  for (const std::string &r : records) ASSERT_EQ(Take(), r);
  EXPECT_EQ(Take(), "<none>");
  region->UnlockRead();
  EXPECT_EQ(region->LockWrite(1000), 0);  // mended on the way, and whole
  region->UnlockWrite();
  EXPECT_EQ(h().limitReached, 0);  // the growth was not the writer's to finish
}

// A writer dies inside the write lock, half through a record and counted
// in: the next writer takes the lock over, the count is cleared, and the
// half record was never published.
TEST_F(Region, AWriteLockWhoseHolderDiedIsTakenOver) {
  Make(4096, 4096);
  Write({"before"});
  int status = InChild([&] {
    if (region->LockWrite(0) != 0) _exit(1);
    h().writers = 1;
    std::memset(data() + h().writeOffset, 'x', 100);  // a record that is never finished
    kill(getpid(), SIGKILL);
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(region->LockWrite(1000), 0);
  EXPECT_EQ(h().writers, 0);
  Write({"after"});
  region->UnlockWrite();
  EXPECT_EQ(Take(), "before");
  EXPECT_EQ(Take(), "after");
  EXPECT_EQ(Take(), "<none>");
  EXPECT_EQ(region->LockWrite(0), 0);  // an ordinary lock again
  region->UnlockWrite();
}

// Another process wrote a lock: one of another shape, or whose word names
// the caller, which does not hold it, is never waited for nor trusted. The
// region is refused (a client refuses it at open already, by the shape),
// and its server counts as gone.
TEST_F(Region, LocksThatAreNotLocksRefuseTheRegion) {
  struct Case {
    const char *what;
    shared_lock SharedMemControl::*lock;
    int kind;  // 0: the word names the caller instead
  } cases[] = {
      {"read lock elided", &SharedMemControl::readLock, 256},
      {"write lock inheriting priority", &SharedMemControl::writeLock, 48 | 128},
      {"announce lock of the plain kind", &SharedMemControl::announceLock, 2 | 128},
      {"server lock protecting priority", &SharedMemControl::serverLife, 64 | 128},
      {"read lock naming the caller", &SharedMemControl::readLock, 0},
      {"write lock naming the caller", &SharedMemControl::writeLock, 0},
      {"announce lock naming the caller", &SharedMemControl::announceLock, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Make(4096, 4096);
    Write({"kept"});
    shared_lock &lock = region->Control()->*c.lock;
    const shared_lock made = lock;  // put back after: this thread holds the server's
    // The caller is a child: the system's code for other kinds may end it.
    int status = InChild([&] {
      if (c.kind) lock.mutex.__data.__kind = c.kind;
      if (!c.kind) lock.mutex.__data.__lock = static_cast<int>(gettid());
      if (region->ControlIsValid() != !c.kind) _exit(1);
      int taken = c.lock == &SharedMemControl::readLock    ? region->LockRead(20)
                  : c.lock == &SharedMemControl::writeLock ? region->LockWrite(20)
                  : c.lock == &SharedMemControl::announceLock ? region->LockAnnounce(20)
                                                             : (region->ServerAlive() ? 0 : kShmemBadRegion);
      if (taken != kShmemBadRegion) _exit(2);
      _exit(0);
    });
    lock = made;
    EXPECT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// Another process changed a lock while this one held it: the release
// fails, and the system may still count the lock among this thread's held
// ones. The region says so, for its owner keeps the control page mapped
// and uses the region no more.
TEST_F(Region, AReleaseThatFailsIsKnown) {
  Make(4096, 4096);
  // In a child, whose list of held locks ends with it.
  int status = InChild([&] {
    if (region->LockRead(0) != 0) _exit(1);
    region->UnlockRead();
    if (region->LockKept()) _exit(2);
    if (region->LockWrite(0) != 0) _exit(3);
    region->Control()->writeLock.mutex.__data.__lock = 0;  // as another process may
    region->UnlockWrite();
    _exit(region->LockKept() ? 0 : 4);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Region, AFailedCommitLeavesTheRegionAsItWas) {
  Make(5 * 4096, 4096);  // the growth stops at the maximum: it would mark the limit
  // The limit equals what is committed, so a growth that needs more pages fails in Commit. The
  // header may change only after a commit has succeeded, or the capacity would promise bytes that
  // are not there.
  backing->commitLimit = 4096;
  Write({"kept"});
  EXPECT_EQ(region->Grow(10004), kShmemCannotCommit);
  EXPECT_EQ(GetLastError(), ENOSPC);
  EXPECT_EQ(h().capacity, 4056);
  EXPECT_EQ(h().limitReached, 0);  // a later growth may still succeed
  backing->commitLimit = INT64_MAX;
  EXPECT_EQ(region->Grow(10004), 0);
  EXPECT_EQ(h().limitReached, 1);
  EXPECT_EQ(Take(), "kept");
}

TEST_F(Region, LargestNeed) {
  Make(4096, 4096);  // the limits 100 and 10 give one page
  EXPECT_EQ(region->LargestNeed(), 4052);  // 4048 bytes fit, 4049 do not
  Make(1047552, 4096);
  // The answer follows from the maximum, not from the one page in use here. A grown region has a
  // capacity 44 below its committed size, a region at its first size 40 below, and the need must
  // stay 4 under the capacity: 4096 - 40 - 4 = 4052 above, 1044480 - 44 - 4 here.
  EXPECT_EQ(region->LargestNeed(), 1044480 - 48);
}

TEST(ShmemNames, ServerNamesThatAreAccepted) {
  EXPECT_TRUE(shmem_name_is_valid("pfchan0_123"));
  EXPECT_TRUE(shmem_name_is_valid("A-b.c_9"));
  EXPECT_TRUE(shmem_name_is_valid(std::string(kShmemNameMax, 'n').c_str()));
  for (const char *bad : {"", "a/b", "a\\b", "..", "a..b", "a b", "a\nb", "ü", "a$b", "a%sb"})
    EXPECT_FALSE(shmem_name_is_valid(bad)) << bad;
  EXPECT_FALSE(shmem_name_is_valid(std::string(kShmemNameMax + 1, 'n').c_str()));
  EXPECT_FALSE(shmem_name_is_valid(nullptr));
}

class MappingName : public ::testing::Test {
 protected:
  void TearDown() override {
    os_test_force_os_type(-1);
    unsetenv("PUBLIC");
  }
  std::string Build(const char *name, int global, int readFromIni) {
    char out[kShmemMappingNameSize];
    return build_shmem_mapping_name(out, sizeof out, name, global, readFromIni, iniPath) ? out : "<null>";
  }
  // Shared by all builds of a test, so the empty string expected after the publishing rounds shows
  // that a build resets an earlier path.
  char iniPath[kShmemIniPathSize] = {};
};

TEST_F(MappingName, DefaultNamesByGlobalFlagAndOsType) {
  EXPECT_EQ(Build("srv", 1, 0), "Global\\pfchan_sm_mapping_object_srv");
  EXPECT_EQ(Build("srv", 0, 0), "pfchan_sm_mapping_object_srv");
  EXPECT_EQ(Build("srv", 1, 1), "Global\\pfchan_sm_mapping_object_srv");
  EXPECT_STREQ(iniPath, "");
  os_test_force_os_type(3);  // no global names on this system
  EXPECT_EQ(Build("srv", 1, 0), "pfchan_sm_mapping_object_srv");
  EXPECT_STREQ(shmem_name_prefix(1), "");
  char out[8];
  EXPECT_EQ(build_shmem_mapping_name(nullptr, 8, "srv", 1, 0, iniPath), nullptr);
  EXPECT_EQ(build_shmem_mapping_name(out, sizeof out, nullptr, 1, 0, iniPath), nullptr);
  EXPECT_EQ(build_shmem_mapping_name(out, sizeof out, "srv", 1, 0, nullptr), nullptr);
  EXPECT_EQ(build_shmem_mapping_name(out, sizeof out, "srv", 1, 0, iniPath), nullptr);  // does not fit
}

TEST_F(MappingName, PublishedThroughTheIniFileOnOsTypes20And21) {
  test_support::TempDir dir;
  setenv("PUBLIC", dir.path().c_str(), 1);
  for (int type : {20, 21}) {
    SCOPED_TRACE(type);
    os_test_force_os_type(type);
    const std::string file = dir.path() + "/PressforgeTempFiles/PFsharedMem_srv.ini";
    // With readFromIni 0 the builder publishes: it returns the plain name and writes the one with
    // the session into the file. With 1 it returns what the file holds, or the global name once
    // the file is gone.
    EXPECT_EQ(Build("srv", 1, 0), "pfchan_sm_mapping_object_srv");
    EXPECT_EQ(iniPath, file);
    const std::string published =
        "Session\\" + std::to_string(named_object_session_id()) + "\\pfchan_sm_mapping_object_srv";
    EXPECT_EQ(test_support::read_file(file), "[srv]\nSharedMemFileName=" + published + "\n");
    EXPECT_EQ(Build("srv", 1, 1), published);
    // The published name and the plain one are the same object.
    char a[kNamedObjectNameSize], b[kNamedObjectNameSize];
    ASSERT_TRUE(named_object_posix_name(published.c_str(), a, sizeof a));
    ASSERT_TRUE(named_object_posix_name("pfchan_sm_mapping_object_srv", b, sizeof b));
    EXPECT_STREQ(a, b);
    std::remove(file.c_str());
    EXPECT_EQ(Build("srv", 1, 1), "Global\\pfchan_sm_mapping_object_srv");  // nothing published
  }
  unsetenv("PUBLIC");  // no folder: both sides use the default name
  EXPECT_EQ(Build("srv", 1, 0), "Global\\pfchan_sm_mapping_object_srv");
  EXPECT_STREQ(iniPath, "");
}

}  // namespace
