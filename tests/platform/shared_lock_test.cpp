#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/os.h"
#include "platform/shared_lock.h"

namespace {

// A lock and a counter in memory that forked children share.
class SharedLock : public ::testing::Test {
 protected:
  struct Shared {
    shared_lock lock;
    int counter;
  };
  void SetUp() override {
    void *memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    shared = static_cast<Shared *>(memory);
    ASSERT_TRUE(shared_lock_init(&shared->lock));
  }
  void TearDown() override {
    for (pid_t pid : children) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    munmap(shared, sizeof(Shared));
  }

  // A child that takes the lock, tells so through a pipe, and then does
  // what `then` says with it (never returns).
  template <typename Then>
  pid_t Holder(Then then) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
      char taken = shared_lock_take(&shared->lock, 0) == SharedLockTaken::Yes;
      if (write(ready[1], &taken, 1) != 1) _exit(1);
      then();
      _exit(0);
    }
    char taken = 0;
    bool told = read(ready[0], &taken, 1) == 1;
    close(ready[0]);
    close(ready[1]);
    children.push_back(pid);
    return told && taken ? pid : -1;
  }
  void Reap(pid_t pid) {
    waitpid(pid, nullptr, 0);
    children.erase(std::find(children.begin(), children.end(), pid));
  }

  // Runs `body` in a child and answers how it ended: its exit status, or
  // 128 and the signal that killed it.
  template <typename Body>
  static int InChild(Body body) {
    pid_t pid = fork();
    if (pid == 0) {
      alarm(20);  // a wait that never ends ends the child
      _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  pthread_mutex_t &Mutex() { return shared->lock.mutex; }

  Shared *shared = nullptr;
  std::vector<pid_t> children;
};

// Another process wrote the lock's kind. The system's code for the other
// kinds may stop the process (an assertion on priority-inheriting kinds, an
// instruction this processor lacks for elided ones) or wait differently; a
// lock of another shape is never handed to it, whatever its word says.
TEST_F(SharedLock, ALockOfAnotherShapeIsNeverUsed) {
  const int kinds[] = {0, 1, 2, 16, 17, 18, 32, 34, 48, 50, 64, 66, 160, 176, 178, 194, 256, 384, 512, INT_MAX, -1};
  const int words[] = {0, 0x40000000 | 4000000, 0x40000000 | 0x3fffffff};  // free, or its holder died
  for (int kind : kinds) {
    for (int word : words) {
      SCOPED_TRACE(testing::Message() << "kind " << kind << " word " << word);
      ASSERT_TRUE(shared_lock_init(&shared->lock));
      Mutex().__data.__kind = kind;
      Mutex().__data.__lock = word;
      EXPECT_EQ(InChild([&] {
                  if (shared_lock_take(&shared->lock, 0) != SharedLockTaken::Unusable) return 1;
                  if (shared_lock_take(&shared->lock, 20) != SharedLockTaken::Unusable) return 2;
                  if (shared_lock_held_by_the_living(&shared->lock)) return 3;
                  if (shared_lock_release(&shared->lock)) return 4;
                  return 0;
                }),
                0);
    }
  }
}

// A lock whose kind another process changed while it was held is not given
// back to the system, which would release it by the other kind's rules.
TEST_F(SharedLock, ALockReshapedWhileHeldIsNotReleased) {
  for (int kind : {0, 32, 50, 256}) {
    SCOPED_TRACE(kind);
    ASSERT_TRUE(shared_lock_init(&shared->lock));
    EXPECT_EQ(InChild([&] {
                if (shared_lock_take(&shared->lock, 0) != SharedLockTaken::Yes) return 1;
                Mutex().__data.__kind = kind;
                return shared_lock_release(&shared->lock) ? 2 : 0;
              }),
              0);
  }
}

// A word that names the caller as the holder, which it is not: told so at
// once, never waited for, and never taken for a free lock.
TEST_F(SharedLock, AWordThatNamesTheCallerIsTheCallers) {
  Mutex().__data.__lock = static_cast<int>(gettid());
  long long start = os_monotonic_ms();
  EXPECT_EQ(shared_lock_take(&shared->lock, 2000), SharedLockTaken::Mine);
  EXPECT_LT(os_monotonic_ms() - start, 1000);
  EXPECT_TRUE(shared_lock_held_by_the_living(&shared->lock));
}

TEST_F(SharedLock, TakenOnceEvenByItsHolderAndFreeAgainWhenReleased) {
  EXPECT_FALSE(shared_lock_held_by_the_living(&shared->lock));
  ASSERT_EQ(shared_lock_take(&shared->lock, 0), SharedLockTaken::Yes);
  EXPECT_EQ(shared_lock_take(&shared->lock, 10), SharedLockTaken::Mine);  // no waiting for oneself
  EXPECT_TRUE(shared_lock_held_by_the_living(&shared->lock));
  EXPECT_TRUE(shared_lock_release(&shared->lock));
  EXPECT_FALSE(shared_lock_release(&shared->lock));  // not held
  EXPECT_EQ(shared_lock_take(&shared->lock, 0), SharedLockTaken::Yes);
  EXPECT_TRUE(shared_lock_release(&shared->lock));
}

TEST_F(SharedLock, AWaitForALiveHolderEndsInTime) {
  pid_t holder = Holder([] { pause(); });
  ASSERT_GT(holder, 0);
  EXPECT_EQ(shared_lock_take(&shared->lock, 0), SharedLockTaken::Busy);
  long long start = os_monotonic_ms();
  EXPECT_EQ(shared_lock_take(&shared->lock, 50), SharedLockTaken::Busy);
  long long waited = os_monotonic_ms() - start;
  EXPECT_GE(waited, 40);
  EXPECT_LT(waited, 5000);
  EXPECT_TRUE(shared_lock_held_by_the_living(&shared->lock));
}

// The holder is killed: a waiter is woken and told, mends, and the lock
// serves as before.
TEST_F(SharedLock, AHolderKilledHandsTheLockOnToBeMended) {
  pid_t holder = Holder([] { pause(); });
  ASSERT_GT(holder, 0);
  pid_t killer = fork();
  if (killer == 0) {
    os_sleep(100);
    kill(holder, SIGKILL);
    _exit(0);
  }
  children.push_back(killer);
  EXPECT_EQ(shared_lock_take(&shared->lock, 20000), SharedLockTaken::FromTheDead);
  shared_lock_mended(&shared->lock);
  EXPECT_TRUE(shared_lock_release(&shared->lock));
  EXPECT_EQ(shared_lock_take(&shared->lock, 0), SharedLockTaken::Yes);
  EXPECT_TRUE(shared_lock_release(&shared->lock));
  Reap(holder);
  Reap(killer);
}

// A lock whose dead holder is only asked after is not mended: it stays
// unusable, and says so quickly.
TEST_F(SharedLock, TheLivingAreAskedAfterWithoutMending) {
  pid_t holder = Holder([] { pause(); });
  ASSERT_GT(holder, 0);
  EXPECT_TRUE(shared_lock_held_by_the_living(&shared->lock));
  kill(holder, SIGKILL);
  Reap(holder);
  EXPECT_FALSE(shared_lock_held_by_the_living(&shared->lock));
  EXPECT_FALSE(shared_lock_held_by_the_living(&shared->lock));
  EXPECT_EQ(shared_lock_take(&shared->lock, 10), SharedLockTaken::Unusable);
}

// Four processes add to one counter with a read, a yield and a write: only
// mutual exclusion keeps every addition.
TEST_F(SharedLock, ExcludesOtherProcesses) {
  constexpr int kProcesses = 4, kAdds = 3000;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      for (int i = 0; i < kAdds; ++i) {
        if (shared_lock_take(&shared->lock, 10000) != SharedLockTaken::Yes) _exit(1);
        int value = shared->counter;
        if (i % 16 == 0) os_sleep(0);
        shared->counter = value + 1;
        shared_lock_release(&shared->lock);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : std::vector<pid_t>(children)) {
    int status = 0;
    waitpid(pid, &status, 0);
    children.erase(std::find(children.begin(), children.end(), pid));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(shared->counter, kProcesses * kAdds);
  EXPECT_FALSE(shared_lock_held_by_the_living(&shared->lock));
}

}  // namespace
