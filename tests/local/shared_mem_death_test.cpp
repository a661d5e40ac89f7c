// The shared-memory channel when the processes that use it die at the worst
// moments: writers killed with SIGKILL while they wait for room in a full
// region, while they wait for the write lock and while they grow the
// region; servers killed while idle, while records wait and while they read.
// Afterwards the other writers' messages all arrive, intact and in order,
// the clients of a dead server learn it at their next post, and an idle
// server's loop sleeps.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <conduo/conduo.h>

#include "api/channel_handles.h"
#include "child_process.h"
#include "local/shared_mem_region.h"
#include "local/shared_mem_server.h"
#include "platform/os.h"
#include "shm_fixture.h"

namespace {

using shm_test::Arrivals;
using test_support::ChildProcess;

constexpr int kServerClosed = -59933;
constexpr int kFutexSyscall = 202;  // x86-64

// Killed when it has not ended within 30 s.
int exit_code(ChildProcess &peer) {
  int status = peer.Wait(30000);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The system call that `pid` sleeps in, or -1.
int sleeping_in(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
  int number = -1;
  return file >> number ? number : -1;
}

// Whether `pid` is stopped (by a signal), waiting at most `limitMs`.
bool stopped_within(pid_t pid, int limitMs) {
  const long long end = os_monotonic_ms() + limitMs;
  while (os_monotonic_ms() < end) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string pidField, command, state;
    if (file >> pidField >> command >> state && state == "T") return true;
    os_sleep(5);
  }
  return false;
}

class ShmDeath : public shm_test::ShmChannel {
 protected:
  std::unique_ptr<ChildProcess> Peer(std::vector<std::string> args) {
    args.insert(args.begin(), SHM_PEER);
    return std::make_unique<ChildProcess>(args);
  }
  std::unique_ptr<ChildProcess> Writer(const std::string &info, int writer, int count,
                                       int longest = shm_test::kLongest) {
    return Peer({"write", info, std::to_string(writer), std::to_string(count), std::to_string(longest)});
  }
  // A server peer of `name`, and its info string once it serves.
  std::unique_ptr<ChildProcess> ServerPeer(const std::string &mode, const std::string &name, std::string *info) {
    auto peer = Peer({mode, name});
    EXPECT_TRUE(peer->WaitFor("\n"));
    *info = peer->Output().substr(0, peer->Output().find('\n'));
    return peer;
  }
  void Kill(ChildProcess &peer) {
    kill(peer.pid(), SIGKILL);
    EXPECT_EQ(exit_code(peer), 128 + SIGKILL);
  }

  // Runs the loop until `done`, for at most `limitMs`.
  template <typename Done>
  bool RunFor(int limitMs, Done done) {
    const long long end = os_monotonic_ms() + limitMs;
    while (!done() && os_monotonic_ms() < end) ivo_response_loop_run_once(loop, 10);
    return done();
  }
  // The notify calls of `arrivals` while the loop runs `ms` with nothing
  // to do.
  int NotifiesWhileIdle(Arrivals &arrivals, int ms) {
    const int before = arrivals.notifies;
    const long long end = os_monotonic_ms() + ms;
    while (os_monotonic_ms() < end) ivo_response_loop_run_once(loop, 10);
    return arrivals.notifies - before;
  }

  // The writers, each posting kMessages, deliver everything, intact and in
  // order; the victim's earlier messages came in order too (Arrivals
  // checks that); then the server's loop sleeps.
  static constexpr int kMessages = 3000;
  void ExpectDelivered(Arrivals &got, const std::vector<std::pair<ChildProcess *, int>> &writers) {
    auto all = [&] {
      return std::all_of(writers.begin(), writers.end(), [&](auto &w) { return got.From(w.second) == kMessages; });
    };
    EXPECT_TRUE(RunFor(60000, all));
    for (auto &w : writers) {
      EXPECT_EQ(got.From(w.second), kMessages) << "writer " << w.second;
      EXPECT_EQ(exit_code(*w.first), 0) << "writer " << w.second;
    }
    EXPECT_EQ(got.bad, 0);
    EXPECT_LE(NotifiesWhileIdle(got, 500), 1);
    EXPECT_TRUE(errors.empty());
  }

  // Waits until a writer sits in the write lock waiting for room: the
  // region is large enough for a writer to wait, full, not at its limit,
  // and unchanged for 100 ms while a client is inside the lock. The loop
  // does not run meanwhile, so nothing is read.
  bool AWriterWaitsForRoom(conduo_server_t *server, int limitMs) {
    const SharedMemHeader *h = static_cast<CSharedMemServer *>(server_of(server))->Header();
    auto load = [](const int32_t &field) { return __atomic_load_n(&field, __ATOMIC_ACQUIRE); };
    const long long end = os_monotonic_ms() + limitMs;
    int32_t lastWrite = -1;
    long long stableSince = 0;
    while (os_monotonic_ms() < end) {
      int32_t write = load(h->writeOffset);
      bool waiting = load(h->writers) == 1 && load(h->capacity) > 0x20000 && load(h->limitReached) == 0;
      if (!waiting || write != lastWrite) {
        lastWrite = write;
        stableSince = os_monotonic_ms();
      } else if (os_monotonic_ms() - stableSince >= 100) {
        return true;
      }
      os_sleep(5);
    }
    return false;
  }
  // Waits until the peer has slept in a futex (the lock) for 100 ms.
  static bool BlockedInALock(ChildProcess &peer, int limitMs) {
    const long long end = os_monotonic_ms() + limitMs;
    long long since = 0;
    while (os_monotonic_ms() < end) {
      if (sleeping_in(peer.pid()) != kFutexSyscall) {
        since = 0;
      } else if (!since) {
        since = os_monotonic_ms();
      } else if (os_monotonic_ms() - since >= 100) {
        return true;
      }
      os_sleep(5);
    }
    return false;
  }
};

// The victim holds the write lock for up to 1.6 s while it waits for the
// server to make room; it dies there.
TEST_F(ShmDeath, AWriterKilledWhileItWaitsForRoomBlocksNoOne) {
  Arrivals got;
  conduo_server_t *server = ServeInto(&got, Name());
  ASSERT_NE(server, nullptr);
  const std::string info = conduo_get_server_info_string(server);
  auto victim = Writer(info, 0, 1000000);
  ASSERT_TRUE(AWriterWaitsForRoom(server, 20000));
  Kill(*victim);

  auto first = Writer(info, 1, kMessages), second = Writer(info, 2, kMessages);
  ExpectDelivered(got, {{first.get(), 1}, {second.get(), 2}});
  EXPECT_GT(got.From(0), 0);  // what the victim posted before
}

// The victim sleeps in the write lock that another writer holds while it
// waits for room; it dies there.
TEST_F(ShmDeath, AWriterKilledWhileItWaitsForTheLockLeavesTheLockWhole) {
  Arrivals got;
  conduo_server_t *server = ServeInto(&got, Name());
  ASSERT_NE(server, nullptr);
  const std::string info = conduo_get_server_info_string(server);
  auto holder = Writer(info, 0, kMessages);
  ASSERT_TRUE(AWriterWaitsForRoom(server, 20000));
  auto victim = Writer(info, 1, kMessages);
  ASSERT_TRUE(BlockedInALock(*victim, 5000));
  Kill(*victim);

  auto late = Writer(info, 2, kMessages);
  ExpectDelivered(got, {{holder.get(), 0}, {late.get(), 2}});
}

// The victim dies in the middle of a growth, holding both locks: the
// server takes the read lock over, a writer the write lock.
TEST_F(ShmDeath, AWriterKilledWhileItGrowsTheRegionBlocksNoOne) {
  Arrivals got;
  const std::string name = Name();
  conduo_server_t *server = ServeInto(&got, name);
  ASSERT_NE(server, nullptr);
  const std::string info = conduo_get_server_info_string(server);
  auto victim = Peer({"grow-and-stop", info, MappingOf(name), "0"});
  ASSERT_TRUE(victim->WaitFor("posted "));
  ASSERT_TRUE(victim->WaitFor("\n"));
  const int posted = std::stoi(victim->Output().substr(victim->Output().find("posted ") + 7));
  ASSERT_TRUE(stopped_within(victim->pid(), 10000));
  Kill(*victim);

  auto first = Writer(info, 1, kMessages), second = Writer(info, 2, kMessages);
  ExpectDelivered(got, {{first.get(), 1}, {second.get(), 2}});
  EXPECT_EQ(got.From(0), posted);
}

// A server killed while idle, while records wait, and while it copies a
// record out (holding the read lock): its clients' posts, also those that
// would grow the region, fail at once with -59933, reported, and go on
// failing when a new server of the name serves; a client opened again
// reaches that one.
TEST_F(ShmDeath, TheClientsOfAKilledServerAreToldAtTheirNextPost) {
  enum class When { Idle, RecordsWait, Reading };
  for (When when : {When::Idle, When::RecordsWait, When::Reading}) {
    SCOPED_TRACE(static_cast<int>(when));
    errors.clear();
    const std::string name = Name();
    std::string info;
    auto peer = ServerPeer(when == When::Reading ? "serve-and-stop-reading" : "serve", name, &info);
    ASSERT_EQ(info, "(-server_type=2)(-server_name=" + name + ")");
    conduo_client_t *client = Open(info);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(Post(client, "read by the first server"), 0);
    if (when == When::RecordsWait) {
      kill(peer->pid(), SIGSTOP);
      for (int i = 0; i < 3; ++i) EXPECT_EQ(Post(client, "never read"), 0);
    }
    if (when == When::Reading) {
      ASSERT_TRUE(stopped_within(peer->pid(), 10000));
    }
    Kill(*peer);

    const long long start = os_monotonic_ms();
    EXPECT_EQ(Post(client, "after its death"), kServerClosed);
    EXPECT_EQ(Post(client, std::string(300000, 'g')), kServerClosed);  // one that would grow the region
    EXPECT_LT(os_monotonic_ms() - start, 2000);
    EXPECT_EQ(Codes(), (std::vector<int>{kServerClosed, kServerClosed}));

    conduo_server_t *server = Serve("(-server_name=" + name + ")");
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(Post(client, "still the old region"), kServerClosed);
    conduo_close_client(client);
    Forget(client);
    conduo_client_t *again = Open(info);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(Post(again, "to the new server"), 0);
    EXPECT_EQ(Receive(server), std::vector<std::string>{"to the new server"});
  }
}

// Filling a region at its limit while the server drains it makes the
// writers meet a region that emptied while they waited for the read lock
// to grow it: it keeps its room, and an empty region always takes a record
// of its full size.
TEST_F(ShmDeath, TheLimits100And10KeepTheirRoomThroughFillingAndDraining) {
  constexpr int kMessages = 20000, kLongest = 100;
  Arrivals got;
  got.longest = kLongest;
  conduo_server_t *server = ServeInto(&got, Name(), 100, 10);
  ASSERT_NE(server, nullptr);
  const std::string info = conduo_get_server_info_string(server);
  conduo_client_t *client = Open(info);
  ASSERT_NE(client, nullptr);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto a = Writer(info, 2 * round, kMessages, kLongest), b = Writer(info, 2 * round + 1, kMessages, kLongest);
    EXPECT_TRUE(RunFor(60000, [&] { return got.From(2 * round) == kMessages && got.From(2 * round + 1) == kMessages; }));
    EXPECT_EQ(exit_code(*a), 0);
    EXPECT_EQ(exit_code(*b), 0);
    EXPECT_EQ(static_cast<CSharedMemServer *>(server_of(server))->Capacity(), 4056);
    const std::string largest(4048, static_cast<char>('a' + round));
    EXPECT_EQ(Post(client, largest), 0);
    EXPECT_EQ(conduo_get_next_msg_size(server), 4048);
    char *data = nullptr;
    EXPECT_EQ(conduo_receive_message_ex(server, &data), 4048);
  }
  EXPECT_EQ(got.bad, 0);
  EXPECT_TRUE(errors.empty());
}

}  // namespace
