#include <gtest/gtest.h>

#include <algorithm>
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

  Shared *shared = nullptr;
  std::vector<pid_t> children;
};

TEST_F(SharedLock, TakenOnceEvenByItsHolderAndFreeAgainWhenReleased) {
  EXPECT_FALSE(shared_lock_held_by_the_living(&shared->lock));
  ASSERT_EQ(shared_lock_take(&shared->lock, 0), SharedLockTaken::Yes);
  EXPECT_EQ(shared_lock_take(&shared->lock, 10), SharedLockTaken::Busy);  // no waiting for oneself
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
