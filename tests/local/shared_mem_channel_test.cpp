// The shared-memory channel through the C interface: servers of types 2,
// 10 and 11, clients in this process and in others, the region's limits
// and growth, the failures of opening and posting, and regions that
// another process corrupts or leaves behind when it is killed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <conduo/conduo.h>

#include "api/channel_handles.h"
#include "local/shared_mem_region.h"
#include "local/shared_mem_server.h"
#include "platform/named_objects.h"
#include "platform/os.h"
#include "runtime/debug_log.h"
#include "shm_fixture.h"
#include "small_shm.h"
#include "stage.h"
#include "test_transport.h"

namespace {

using shm_test::exit_status;
using shm_test::read_line;
using shm_test::ShmChannel;
using shm_test::spawn_peer;
using test_support::count_notify;
using test_support::record_error;

// The parameter is the server type passed to Serve.
class ShmTypes : public ShmChannel, public ::testing::WithParamInterface<unsigned> {};

TEST_P(ShmTypes, MessagesTravelAndTheInfoStringAlwaysSaysType2) {
  const std::string name = Name();
  conduo_server_t *server = Serve("(-server_name=" + name + ")", GetParam());
  ASSERT_NE(server, nullptr);
  const std::string info = conduo_get_server_info_string(server);
  EXPECT_EQ(info, "(-server_type=2)(-server_name=" + name + ")");
  conduo_client_t *client = Open(info);
  ASSERT_NE(client, nullptr);

  EXPECT_EQ(Post(client, "hello"), 0);
  // Parts are joined from the last to the first: part 1, "hello ", comes before part 0, "world",
  // and one record "hello world" arrives.
  int lengths[] = {5, 6};
  void *parts[] = {const_cast<char *>("world"), const_cast<char *>("hello ")};
  EXPECT_EQ(conduo_post_message_ex(client, 0, 2, lengths, parts), 0);
  EXPECT_EQ(conduo_post_message(client, "", 0), 0);  // an empty record
  EXPECT_EQ(Receive(server), (std::vector<std::string>{"hello", "hello world", ""}));
  EXPECT_EQ(conduo_get_next_msg_size(server), -11);
  EXPECT_TRUE(errors.empty());
}

INSTANTIATE_TEST_SUITE_P(SharedMemory, ShmTypes, ::testing::Values(2u, 10u, 11u));

TEST_F(ShmChannel, AnAsynchronousOpenIsAnnouncedOnceFromTheLoop) {
  conduo_server_t *server = Serve("(-server_name=" + Name() + ")");
  ASSERT_NE(server, nullptr);
  std::vector<int> events;
  conduo_client_t *client = conduo_open_async_client(
      conduo_get_server_info_string(server), &errors, record_error, &events,
      [](void *list, int event) {
        static_cast<std::vector<int> *>(list)->push_back(event);
        return 0;
      },
      0);
  ASSERT_NE(client, nullptr);
  clients.push_back(client);
  // The callback must not run inside the open call, before the caller even has the handle; it
  // comes only once the loop turns.
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(RunUntil([&] { return !events.empty(); }));
  // Letting the loop go idle before comparing gives a wrongly repeated announcement the time to
  // show up.
  EXPECT_TRUE(LoopIsIdle());
  EXPECT_EQ(events, std::vector<int>{1});
  EXPECT_EQ(Post(client, "async"), 0);
  EXPECT_EQ(Receive(server), std::vector<std::string>{"async"});
}

TEST_F(ShmChannel, PartCountsBelowOneAndNegativeLengthsAtTheClass) {
  conduo_server_t *server = Serve("(-server_name=" + Name() + ")");
  ASSERT_NE(server, nullptr);
  conduo_client_t *client = Open(conduo_get_server_info_string(server));
  ASSERT_NE(client, nullptr);
  // Works on the object behind the handle, so these arguments reach the class without passing
  // through the C functions first.
  CPfChanClient *end = client_of(client);
  EXPECT_EQ(end->PostMessage(0, 0, nullptr, nullptr), 0);  // an empty record
  EXPECT_EQ(end->PostMessage(0, -1, nullptr, nullptr), -300);
  const int negative[] = {-4};
  const void *part[] = {"abcd"};
  EXPECT_EQ(end->PostMessage(0, 1, negative, part), -300);
  EXPECT_EQ(end->SendData("sent", 4), 0);
  // The two posts answered with -300 left no record between the accepted ones, and `errors` shows
  // that they were not reported through the callback either.
  EXPECT_EQ(Receive(server), (std::vector<std::string>{"", "sent"}));
  EXPECT_TRUE(errors.empty());
}

// What a server reserves: the larger of shared_memory_size_mb and the
// setting, or what the message limits need; at least one page and no more
// than the header's 32 bits describe.
TEST_F(ShmChannel, TheReservedSizeFollowsTheStringTheSettingAndTheLimits) {
  // The setting is global to the process, so its value is kept here and put back after the last
  // case.
  const int setting = g_settings.sharedMemoryMaxSize;
  struct Case {
    const char *what;
    std::string items;
    int maxMsgSize, maxMsgsNum, setting;
    int64_t reserved;  // -1: refused with -59926
  } cases[] = {
      {"defaults", "", 0, 0, 1047552, 1047552},
      {"the string's size", "(-shared_memory_size_mb=3)", 0, 0, 1047552, 3 * 1047552},
      {"the setting's larger size", "(-shared_memory_size_mb=3)", 0, 0, 5 * 1047552, 5 * 1047552},
      {"a setting of 0", "", 0, 0, 0, 4096},
      {"the limits 100 and 10", "(-shared_memory_size_mb=3)", 100, 10, 1047552, 4096},
      {"the limits 1000 and 20", "", 1000, 20, 1047552, 20480},
      {"a count without a size", "", 0, 10, 1047552, 4096},
      {"a negative size limit", "", -1, 10, 1047552, -1},
      {"a negative count limit", "", 100, -10, 1047552, -1},
      {"limits beyond 32 bits", "", 100000, 100000, 1047552, -1},
  };
  // With no limits the size is the larger of string and setting: 3 and 5 units of 1047552 bytes
  // give 5. Once a limit is given it decides alone: 1000 and 20 need 1008 x 20 + 44 = 20204 bytes,
  // rounded up to five pages, 20480. A count of 10 without a size still needs 8 x 10 + 44 = 124,
  // so one page.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    errors.clear();
    g_settings.sharedMemoryMaxSize = c.setting;
    conduo_server_t *server = Serve("(-server_name=" + Name() + ")" + c.items, 2, c.maxMsgSize, c.maxMsgsNum);
    if (c.reserved < 0) {
      EXPECT_EQ(server, nullptr);
      EXPECT_EQ(Codes(), std::vector<int>{-59926});
      continue;
    }
    ASSERT_NE(server, nullptr);
    auto *shm = static_cast<CSharedMemServer *>(server_of(server));
    EXPECT_EQ(shm->RegionSize(), c.reserved);
    // Reserving does not commit: whatever the reserved size, a new server starts with 4096 bytes,
    // of which 40 are the header and 4056 hold data.
    EXPECT_EQ(shm->Capacity(), 4056);  // one page committed
    conduo_delete_server(server);
    Forget(server);
  }
  g_settings.sharedMemoryMaxSize = setting;
}

TEST_F(ShmChannel, TheNotifyCallbackRunsWhileRecordsWaitAndStopsWhenTheRegionIsEmpty) {
  conduo_server_t *server = Serve("(-server_name=" + Name() + ")");
  ASSERT_NE(server, nullptr);
  conduo_client_t *client = Open(conduo_get_server_info_string(server));
  ASSERT_NE(client, nullptr);
  ASSERT_EQ(Post(client, "waiting"), 0);
  ASSERT_TRUE(RunUntil([&] { return notified >= 3; }));  // nothing received: called again and again
  EXPECT_EQ(conduo_get_next_msg_size(server), 7);
  char buffer[6];
  EXPECT_EQ(conduo_receive_message(server, buffer, 6), 7);  // too small: taken, not copied
  // This call matters for the next line: taking the last record does not by itself stop the
  // callbacks, and the loop would not go idle until a look at the empty region has reset the
  // event.
  EXPECT_EQ(conduo_get_next_msg_size(server), -11);         // this finds it empty and resets the event
  EXPECT_TRUE(LoopIsIdle());
  ASSERT_EQ(Post(client, "again"), 0);
  EXPECT_EQ(Receive(server), std::vector<std::string>{"again"});
}

TEST_F(ShmChannel, GlobalAndNotGlobalServersOfOneNameAreDistinct) {
  const std::string name = Name();
  conduo_server_t *global = Serve("(-server_name=" + name + ")");
  // The flag is repeated in the info string below, which is how a client that has only that string
  // reaches the right one of the two regions.
  conduo_server_t *local = Serve("(-server_name=" + name + ")(-shared_memory_not_global)");
  ASSERT_NE(global, nullptr);
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(std::string(conduo_get_server_info_string(local)),
            "(-server_type=2)(-server_name=" + name + ")(-shared_memory_not_global)");
  conduo_client_t *toLocal = Open(conduo_get_server_info_string(local));
  conduo_client_t *toGlobal = Open(conduo_get_server_info_string(global));
  ASSERT_NE(toLocal, nullptr);
  ASSERT_NE(toGlobal, nullptr);
  ASSERT_EQ(Post(toLocal, "local"), 0);
  ASSERT_EQ(Post(toGlobal, "global"), 0);
  // Both servers count into the same variable, so the two calls may come from one of them. The
  // drains do not depend on that, because both posts had succeeded before the loop ran.
  EXPECT_TRUE(RunUntil([&] { return notified >= 2; }));
  EXPECT_EQ(Drain(local), std::vector<std::string>{"local"});
  EXPECT_EQ(Drain(global), std::vector<std::string>{"global"});
}

// On OS types 20 and 21 the server publishes its session-qualified
// mapping name in an ini file, through which clients open it.
TEST_F(ShmChannel, OnOsTypes20And21TheMappingNameIsPublishedInAnIniFile) {
  test_support::TempDir dir;
  // The folder and the OS type must be set before the server is created, as the file is written
  // during creation.
  setenv("PUBLIC", dir.path().c_str(), 1);
  os_test_force_os_type(21);
  const std::string name = Name();
  const std::string ini = dir.path() + "/PressforgeTempFiles/PFsharedMem_" + name + ".ini";
  const std::string entry = "[" + name + "]\nSharedMemFileName=Session\\" +
                            std::to_string(named_object_session_id()) + "\\pfchan_sm_mapping_object_" + name + "\n";
  conduo_server_t *server = Serve("(-server_name=" + name + ")");
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(test_support::read_file(ini), entry);
  // A server of the same name that is refused leaves the holder's file alone.
  EXPECT_EQ(Serve("(-server_name=" + name + ")(-shared_memory_not_global)"), nullptr);
  // Here, unlike in the test before, the not-global flag does not make a separate server: the name
  // is taken, and the refused attempt must neither rewrite nor delete the file that clients of the
  // first server need.
  EXPECT_EQ(test_support::read_file(ini), entry);
  conduo_client_t *client = Open(conduo_get_server_info_string(server));
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(Post(client, "through the published name"), 0);
  EXPECT_EQ(Receive(server), std::vector<std::string>{"through the published name"});
  conduo_delete_server(server);
  Forget(server);
  EXPECT_FALSE(test_support::read_file(ini).size());  // the server deleted it
  EXPECT_NE(access(ini.c_str(), F_OK), 0);
  // Both changes affect the whole process, so they are undone for the tests that follow.
  os_test_force_os_type(-1);
  unsetenv("PUBLIC");
}

TEST_F(ShmChannel, ServersWithoutANameTakeTheFirstFreeGeneratedOne) {
  // A generated name holds a counter and the id of the creating thread, so the expected strings
  // are built from this thread's id.
  const std::string thread = std::to_string(os_get_current_thread_id());
  conduo_server_t *first = Serve("");
  conduo_server_t *second = Serve("(-allowed_msgs_num=0)");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(std::string(conduo_get_server_info_string(first)), "(-server_type=2)(-server_name=pfchan0_" + thread + ")");
  EXPECT_EQ(std::string(conduo_get_server_info_string(second)),
            "(-server_type=2)(-server_name=pfchan1_" + thread + ")");
  conduo_delete_server(first);
  Forget(first);
  conduo_server_t *third = Serve("");  // the first name is free again
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(std::string(conduo_get_server_info_string(third)), "(-server_type=2)(-server_name=pfchan0_" + thread + ")");
}

// The name is in use: NULL, told with the object that holds it.
TEST_F(ShmChannel, ASecondServerOfOneNameGivesNullWithAReport) {
  test_support::TempDir dir;
  const std::string log = dir.file("log.txt");
  debug_log_open(log.c_str());
  int severity = g_debugSeverity.exchange(5);
  const std::string name = Name();
  ASSERT_NE(Serve("(-server_name=" + name + ")"), nullptr);
  EXPECT_EQ(Serve("(-server_name=" + name + ")"), nullptr);
  debug_log_close();
  g_debugSeverity.store(severity);
  ASSERT_EQ(Codes(), std::vector<int>{-100});
  EXPECT_NE(errors[0].text.find("Global\\pfchan_sm_ready_event_" + name), std::string::npos) << errors[0].text;
  std::string text = test_support::read_file(log);
  EXPECT_NE(text.find("Shared Memory Server: CreateEvent with name Global\\pfchan_sm_ready_event_" + name +
                      " failed: ERROR_ALREADY_EXISTS\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Shared Memory Server: SharedMemNamedCreate failed\n"), std::string::npos);
}

TEST_F(ShmChannel, OpeningWhatIsNotThereIsReported) {
  const std::string missing = Name("missing");
  EXPECT_EQ(Open("(-server_type=2)(-server_name=" + missing + ")"), nullptr);
  // An assertion rather than an expectation, because the next lines index errors[0], which must
  // exist.
  ASSERT_EQ(Codes(), std::vector<int>{-59937});
  EXPECT_NE(errors[0].text.find(MappingOf(missing)), std::string::npos) << errors[0].text;
  EXPECT_NE(errors[0].text.find(std::strerror(ENOENT)), std::string::npos) << errors[0].text;
  errors.clear();
  // A string that names the server otherwise gives no region to open.
  EXPECT_EQ(Open("(-server_type=2)(-server_ip_name=10.0.0.1)"), nullptr);
  EXPECT_EQ(Codes(), std::vector<int>{-59937});
}

// A server name goes into object names and a file path: only plain names.
TEST_F(ShmChannel, NamesThatCouldLeaveTheirPlaceAreRefused) {
  // The list covers path separators of both kinds, parent folders alone and inside a name, a
  // format directive, and a name of 200 characters.
  for (const std::string &bad : std::vector<std::string>{"a/b", "..", "x..y", "sub\\dir", "a%sb", std::string(200, 'n')}) {
    SCOPED_TRACE(bad);
    errors.clear();
    EXPECT_EQ(Serve("(-server_name=" + bad + ")"), nullptr);
    EXPECT_EQ(Codes(), std::vector<int>{-59926});
    errors.clear();
    // A client is checked as well, since its string need not come from a server: the name could be
    // refused on one side and still be used on the other. The two sides report different codes.
    EXPECT_EQ(Open("(-server_type=2)(-server_name=" + bad + ")"), nullptr);
    EXPECT_EQ(Codes(), std::vector<int>{-59937});
  }
}

TEST_F(ShmChannel, ARegionWithoutTheMagicIsRefused) {
  const std::string name = Name();
  conduo_server_t *server = Serve("(-server_name=" + name + ")");
  ASSERT_NE(server, nullptr);
  shm_region spoiled;
  ASSERT_EQ(shm_region_open(&spoiled, MappingOf(name).c_str()), 0);
  ASSERT_TRUE(shm_region_map(&spoiled, kShmemControlSize + 4096));
  reinterpret_cast<SharedMemHeader *>(spoiled.view + kShmemControlSize)->magic = 0x12345678;
  shm_region_close(&spoiled);
  EXPECT_EQ(Open(conduo_get_server_info_string(server)), nullptr);
  EXPECT_EQ(Codes(), std::vector<int>{-59987});
}

TEST_F(ShmChannel, PostsAfterTheServerWasDeletedAreRefused) {
  conduo_server_t *server = Serve("(-server_name=" + Name() + ")");
  ASSERT_NE(server, nullptr);
  conduo_client_t *client = Open(conduo_get_server_info_string(server));
  ASSERT_NE(client, nullptr);
  conduo_delete_server(server);
  Forget(server);
  // The client still holds its mapping, so the write itself would be possible; the post has to
  // notice that the server is gone rather than leave a record nobody will read.
  EXPECT_EQ(Post(client, "late"), -59933);
  EXPECT_EQ(Codes(), std::vector<int>{-59933});
}

// The limits 100 and 10 reserve (108 x 10 + 44) rounded up: one page, a
// data area of 4056 bytes, which takes records of up to 4048 bytes.
TEST_F(ShmChannel, TheLimits100And10GiveOnePage) {
  conduo_server_t *server = Serve("(-server_name=" + Name() + ")", 2, 100, 10);
  ASSERT_NE(server, nullptr);
  auto *shm = static_cast<CSharedMemServer *>(server_of(server));
  EXPECT_EQ(shm->RegionSize(), 4096);
  const std::string info = conduo_get_server_info_string(server);
  EXPECT_NE(info.find("(-allowed_msg_size=100)(-allowed_msgs_num=10)"), std::string::npos);
  conduo_client_t *client = Open(info);
  ASSERT_NE(client, nullptr);
  // The limit is handed to the client but not enforced by posting: it only sizes the region, and
  // the next post of 4048 bytes is accepted although the limit says 100.
  EXPECT_EQ(conduo_get_max_msg_size_limit(client), 100);

  // A record is a 4-byte length and its text, so this one takes 4052 of the 4056 bytes. A post
  // must leave some of the area free, which is why even an empty record is refused next.
  EXPECT_EQ(Post(client, std::string(4048, 'a')), 0);
  EXPECT_EQ(Post(client, ""), -11);  // 4 bytes free for a record of 4: refused
  EXPECT_EQ(Codes(), std::vector<int>{-59865});
  EXPECT_EQ(Receive(server), std::vector<std::string>{std::string(4048, 'a')});
  EXPECT_EQ(Post(client, std::string(4049, 'b')), -11);  // more than the region can ever hold
  EXPECT_EQ(Codes(), (std::vector<int>{-59865, -59865}));
  EXPECT_EQ(conduo_get_next_msg_size(server), -11);  // nothing was written
  // Receiving the first record gave back all its space, and neither refused post used any of it,
  // so the full size fits again.
  EXPECT_EQ(Post(client, std::string(4048, 'c')), 0);
  EXPECT_EQ(Receive(server), std::vector<std::string>{std::string(4048, 'c')});
}

TEST_F(ShmChannel, TheRegionGrowsToItsMaximumAndThenRefusesQuietly) {
  // (1008 x 20 + 44) rounded up: 20480 bytes, growing 4096 -> 12288 -> 20480.
  conduo_server_t *server = Serve("(-server_name=" + Name() + ")", 2, 1000, 20);
  ASSERT_NE(server, nullptr);
  conduo_client_t *client = Open(conduo_get_server_info_string(server));
  ASSERT_NE(client, nullptr);
  // The count is capped at 100 so that a region which never filled could not loop forever. At the
  // maximum the data area is 20480 - 40 = 20440 bytes; 20 records of 1004 take 20080, and the 360
  // left are too few for another.
  int accepted = 0;
  while (accepted < 100 && Post(client, std::string(1000, static_cast<char>('a' + accepted))) == 0) ++accepted;
  EXPECT_EQ(accepted, 20);
  EXPECT_TRUE(errors.empty());  // full at the maximum: -11, not reported
  std::vector<std::string> got = Receive(server);
  ASSERT_EQ(got.size(), 20u);
  // Each message has its own letter, 'a' to 't', so a lost, repeated or reordered one shows.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(got[i], std::string(1000, static_cast<char>('a' + i)));
  EXPECT_EQ(Post(client, "room again"), 0);
  EXPECT_EQ(Receive(server), std::vector<std::string>{"room again"});
}

TEST_F(ShmChannel, LargePostsGrowTheDefaultRegion) {
  conduo_server_t *server = Serve("(-server_name=" + Name() + ")");
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(static_cast<CSharedMemServer *>(server_of(server))->RegionSize(), 1047552);
  conduo_client_t *client = Open(conduo_get_server_info_string(server));
  ASSERT_NE(client, nullptr);
  std::string big(10000, 'x'), bigger(200000, 'y'), largest(1044428, 'z');
  // Breaks up the uniform text with varying bytes, zeros among them, so that a block copied to the
  // wrong place or cut at a zero byte would not compare equal.
  for (std::size_t i = 0; i < bigger.size(); i += 97) bigger[i] = static_cast<char>(i);
  EXPECT_EQ(Post(client, big), 0);
  EXPECT_EQ(Post(client, bigger), 0);
  EXPECT_EQ(Receive(server), (std::vector<std::string>{big, bigger}));
  EXPECT_EQ(Post(client, largest), 0);  // the largest record the region can hold
  EXPECT_EQ(Receive(server), std::vector<std::string>{largest});
  EXPECT_EQ(Post(client, std::string(1044433, 'n')), -11);  // never: refused without waiting
  EXPECT_EQ(Codes(), std::vector<int>{-59865});
  EXPECT_EQ(conduo_get_next_msg_size(server), -11);
}

// A full tmpfs makes the growth's commit fail: reported as -59918, the post
// answers -11, and no write meets uncommitted pages (no SIGBUS).
TEST(ShmFullFileSystem, AGrowthThatCannotCommitIsReported) {
  // The limit on shared memory applies to a child process, so the rest of the run keeps its space
  // and a SIGBUS would end only the child.
  pid_t pid = fork();
  if (pid == 0) {
    test_support::limit_shared_memory(65536);
    conduo_pp_init();
    ivo_response_loop_t *loop = ivo_response_loop_create();
    conduo_pt_init(loop);
    std::vector<test_support::Reported> errors;
    int notified = 0;
    conduo_server_t *server =
        conduo_create_server(2, ("(-server_name=full" + std::to_string(getpid()) + ")").c_str(), 0, 0, &notified, count_notify, &errors, record_error);
    conduo_client_t *client = server ? conduo_open_client(conduo_get_server_info_string(server), &errors, record_error)
                                     : nullptr;
    // The child leaves through _exit and never returns into the test runner it was copied from.
    // Its result is the exit code: 10 when setup failed, 11 when a check failed, 0 when all held.
    if (!client) _exit(10);
    // More than the 65536 bytes allowed, so the growth this post needs cannot be committed.
    std::string message(100000, 'f');
    int posted = conduo_post_message(client, message.data(), static_cast<int>(message.size()));
    int small = conduo_post_message(client, "still fine", 10);
    char *data = nullptr;
    int received = conduo_receive_message_ex(server, &data);
    // The small post must succeed in the page already committed, and it must be the first record
    // received, which shows that the failed post left nothing behind.
    bool ok = posted == -11 && errors.size() == 1 && errors[0].code == -59918 && small == 0 && received == 10 &&
              std::memcmp(data, "still fine", 10) == 0;
    conduo_close_client(client);
    conduo_delete_server(server);
    _exit(ok ? 0 : 11);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Another local user takes names on /dev/shm first: the user's private
// folder, the region's name, or both. The server goes around them, into the
// runtime folder and into the private folder, and its clients find it: one
// here, and writers in other processes, one of them without
// $XDG_RUNTIME_DIR. With neither folder usable, the server fails with a
// report that names the folder. The other user's objects are left alone.
// Each case runs in a /dev/shm of its own, as user 1000 against user 65534
// (root sets them up).
TEST(ShmSquatters, AnotherUsersNamesDenyNoService) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  struct Case {
    const char *what;
    bool folder, region;  // what the other user takes
    bool runtimeFolder;   // $XDG_RUNTIME_DIR is set
    bool writerWithoutRuntimeFolder;
    int code;  // of the creation's report, 0 when it serves
  } cases[] = {
      {"the folder", true, false, true, true, 0},
      {"the region's name", false, true, true, true, 0},
      {"both", true, true, true, false, 0},
      {"the folder, and no runtime folder", true, false, false, false, -59924},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    pid_t pid = fork();
    if (pid == 0) {
      auto run = [&]() -> int {
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=16m") != 0)
          return 20;
        auto become = [](uid_t user) { return setgroups(0, nullptr) == 0 && setgid(user) == 0 && setuid(user) == 0; };
        constexpr uid_t kUser = 1000, kOther = 65534;
        test_support::TempDir runtime;
        if (chown(runtime.path().c_str(), kUser, kUser) != 0) return 21;
        c.runtimeFolder ? setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1) : unsetenv("XDG_RUNTIME_DIR");
        const std::string name = "squat" + std::to_string(getpid());
        const std::string mine = "/dev/shm/conduo-" + std::to_string(kUser);
        const std::string theirs = "/dev/shm/pfchan_sm_mapping_object_" + name;
        pid_t other = fork();
        if (other == 0) {
          if (!become(kOther)) _exit(1);
          if (c.folder && mkdir(mine.c_str(), 0777) != 0) _exit(2);
          // Open to all: a trap for a client that took any region of the name.
          if (c.region && (open(theirs.c_str(), O_CREAT | O_RDWR, 0666) < 0 || chmod(theirs.c_str(), 0666) != 0))
            _exit(3);
          _exit(0);
        }
        if (exit_status(other) != 0 || !become(kUser)) return 21;

        conduo_pp_init();
        ivo_response_loop_t *loop = ivo_response_loop_create();
        conduo_pt_init(loop);
        std::vector<test_support::Reported> errors;
        shm_test::Arrivals got;
        got.server = conduo_create_server(2, ("(-server_name=" + name + ")").c_str(), 0, 0, &got,
                                          shm_test::Arrivals::Take, &errors, record_error);
        if (c.code) {
          return !got.server && errors.size() == 1 && errors[0].code == c.code &&
                         errors[0].text.find(mine) != std::string::npos
                     ? 0
                     : 22;
        }
        if (!got.server || !errors.empty()) return 23;
        const std::string info = conduo_get_server_info_string(got.server);
        conduo_client_t *client = conduo_open_client(info.c_str(), &errors, record_error);
        const std::string text = shm_test::message_text(9, 0);
        if (!client || conduo_post_message(client, text.data(), static_cast<int>(text.size())) != 0) return 24;
        if (c.writerWithoutRuntimeFolder) unsetenv("XDG_RUNTIME_DIR");
        pid_t writer = spawn_peer({"write", info, "0", "200"});
        for (int pass = 0; pass < 2000 && (got.From(0) < 200 || got.From(9) < 1); ++pass)
          ivo_response_loop_run_once(loop, 10);
        if (exit_status(writer) != 0 || got.From(0) != 200 || got.From(9) != 1 || got.bad) return 25;
        // The objects are where they were to go, and nothing is left of them.
        const std::string folder = c.folder ? runtime.path() + "/conduo" : mine;
        const std::string fifo = folder + "/pfchan_sm_ready_event_" + name;
        const std::string file = folder + "/region.pfchan_sm_mapping_object_" + name;
        if (access(fifo.c_str(), F_OK) != 0 || (c.region && access(file.c_str(), F_OK) != 0)) return 26;
        conduo_close_client(client);
        conduo_delete_server(got.server);
        if (access(fifo.c_str(), F_OK) == 0 || access(file.c_str(), F_OK) == 0) return 27;
        if (c.region && access(theirs.c_str(), F_OK) != 0) return 28;
        return errors.empty() ? 0 : 29;
      };
      _exit(run());
    }
    EXPECT_EQ(exit_status(pid), 0);
  }
}

// Four writer processes, 20000 numbered messages of 4 to 5000 bytes each,
// through the wrap and the growth of one region: everything arrives intact
// and in order for each writer.
TEST_F(ShmChannel, FourWriterProcessesDeliverEverythingInOrder) {
  constexpr int kWriters = 4, kMessages = 20000;
  shm_test::Arrivals check;
  conduo_server_t *server = ServeInto(&check, Name());
  ASSERT_NE(server, nullptr);
  const std::string info = conduo_get_server_info_string(server);
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) writers.push_back(spawn_peer({"write", info, std::to_string(w), std::to_string(kMessages)}));
  for (pid_t pid : writers) ASSERT_GT(pid, 0);
  for (int pass = 0; pass < 100000 && check.received + check.bad < kWriters * kMessages; ++pass)
    ivo_response_loop_run_once(loop, 10);
  for (pid_t pid : writers) EXPECT_EQ(exit_status(pid), 0);
  EXPECT_EQ(check.bad, 0);
  EXPECT_EQ(check.received, kWriters * kMessages);
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(check.From(w), kMessages) << "writer " << w;
  EXPECT_TRUE(errors.empty());
  // The region grew on the way.
  EXPECT_GT(static_cast<CSharedMemServer *>(server_of(server))->Capacity(), 4056);
}

TEST_F(ShmChannel, AServerKilledWithSigkillIsReplacedUnderItsName) {
  const std::string name = Name();
  int output = -1;
  pid_t peer = spawn_peer({"serve", name}, &output);
  ASSERT_GT(peer, 0);
  // Blocks until the peer has printed its info string, so its server exists before the client
  // opens it.
  const std::string info = read_line(output);
  close(output);
  ASSERT_EQ(info, "(-server_type=2)(-server_name=" + name + ")");
  conduo_client_t *old = Open(info);
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(Post(old, "to the first server"), 0);
  kill(peer, SIGKILL);
  // SIGKILL gives the peer no chance to clean up, so its named objects stay behind. Waiting makes
  // sure it has really ended before the next server is created.
  EXPECT_EQ(exit_status(peer), 128 + SIGKILL);

  // Any new server clears away what the killed one left...
  ASSERT_NE(Serve("(-server_name=" + Name() + ")"), nullptr);
  shm_region gone;
  EXPECT_EQ(shm_region_open(&gone, MappingOf(name).c_str()), -1);
  EXPECT_EQ(named_event_open(("Global\\pfchan_sm_ready_event_" + name).c_str()), nullptr);
  // ...and its name serves again.
  conduo_server_t *server = Serve("(-server_name=" + name + ")");
  ASSERT_NE(server, nullptr);
  EXPECT_TRUE(errors.empty());
  conduo_client_t *client = Open(info);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(Post(client, "to the second server"), 0);
  // The message posted to the killed server was never received and must not turn up here: the name
  // is reused, the old contents are not.
  EXPECT_EQ(Receive(server), std::vector<std::string>{"to the second server"});
}

// Another process writes nonsense into the region: the server reports it
// once, takes nothing more from the region, and the loop stops calling.
struct Spoiling {
  // Passed to the peer program as text, together with the value to write there.
  const char *field;
  long long value;
  bool clientSeesIt;  // the header is wrong for the writer too
};
constexpr long long kTheServersThread = -7777;  // the value: the thread that serves (this one)

class ShmHostile : public ShmChannel, public ::testing::WithParamInterface<Spoiling> {};

TEST_P(ShmHostile, TheServerReportsAndStopsCleanly) {
  const Spoiling &spoil = GetParam();
  const std::string name = Name();
  conduo_server_t *server = Serve("(-server_name=" + name + ")");
  ASSERT_NE(server, nullptr);
  conduo_client_t *client = Open(conduo_get_server_info_string(server));
  ASSERT_NE(client, nullptr);
  ASSERT_EQ(Post(client, "first"), 0);
  ASSERT_EQ(Post(client, "second"), 0);
  long long value = spoil.value == kTheServersThread ? gettid() : spoil.value;
  pid_t peer = spawn_peer({"corrupt", MappingOf(name), spoil.field, std::to_string(value)});
  ASSERT_EQ(exit_status(peer), 0);

  EXPECT_EQ(Receive(server), std::vector<std::string>{});
  EXPECT_EQ(Codes(), std::vector<int>{-59987});
  EXPECT_TRUE(LoopIsIdle());
  EXPECT_EQ(conduo_get_next_msg_size(server), -11);
  EXPECT_EQ(Codes(), std::vector<int>{-59987});  // reported once
  errors.clear();
  EXPECT_EQ(Post(client, "third"), spoil.clientSeesIt ? -11 : 0);
  EXPECT_EQ(Codes(), spoil.clientSeesIt ? std::vector<int>{-59987} : std::vector<int>{});
}

INSTANTIATE_TEST_SUITE_P(
    Fields, ShmHostile,
    ::testing::Values(Spoiling{"magic", 0, true}, Spoiling{"capacity", 0x7ffffff0, true},
                      Spoiling{"capacity", 4054, true}, Spoiling{"capacity", -40, true},
                      Spoiling{"capacity", 8000, true}, Spoiling{"readOffset", 4056, true},
                      Spoiling{"readOffset", -4, true}, Spoiling{"readOffset", 2, true},
                      Spoiling{"writeOffset", 99999, true}, Spoiling{"length", -1, false},
                      Spoiling{"length", 4053, false}, Spoiling{"length", 1000, false},
                      Spoiling{"length", 0x7fffffff, false},
                      // A read lock that is not one: of a kind whose code
                      // needs an instruction this processor lacks, or whose
                      // word names the server's thread, which would never
                      // wait for it and so never pause its loop.
                      Spoiling{"readLock.kind", 256, false},
                      Spoiling{"readLock.word", kTheServersThread, false}),
    [](const ::testing::TestParamInfo<Spoiling> &info) {
      std::string field = info.param.field;
      std::replace(field.begin(), field.end(), '.', '_');
      return field + "_" + std::to_string(info.index);
    });

TEST_F(ShmChannel, AWriterRefusesARegionSpoiledBeforeItsPost) {
  const std::string name = Name();
  conduo_server_t *server = Serve("(-server_name=" + name + ")");
  ASSERT_NE(server, nullptr);
  conduo_client_t *client = Open(conduo_get_server_info_string(server));
  ASSERT_NE(client, nullptr);
  // 4058 lies beyond the 4056-byte data area. No record is waiting, so it is the writer, not the
  // server, that meets the damage first.
  ASSERT_EQ(exit_status(spawn_peer({"corrupt", MappingOf(name), "writeOffset", "4058"})), 0);
  EXPECT_EQ(Post(client, "not written"), -11);
  EXPECT_EQ(Post(client, "nor this"), -11);  // the region is not touched again
  // Each refused post reports again, unlike the server, which reports a spoiled region once.
  EXPECT_EQ(Codes(), (std::vector<int>{-59987, -59987}));
}

// Locks of another shape, which another process wrote, are never used: a
// client refuses a region with one at open, a post meets one later as a
// broken region, and a server lock of another shape has no living server.
TEST_F(ShmChannel, AClientUsesNoLockOfAnotherShape) {
  struct Case {
    const char *what;
    const char *field;
    bool beforeOpen;
    int post;
    int code;
  } cases[] = {
      {"write lock before the open", "writeLock.kind", true, 0, -59987},
      {"write lock after the open", "writeLock.kind", false, -11, -59987},
      {"server lock after the open", "serverLife.kind", false, -59933, -59933},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    errors.clear();
    const std::string name = Name();
    conduo_server_t *server = Serve("(-server_name=" + name + ")");
    ASSERT_NE(server, nullptr);
    auto spoil = [&] {
      // Of a kind that inherits priority: its code asserts on a word that
      // names no thread, and waits in other ways.
      EXPECT_EQ(exit_status(spawn_peer({"corrupt", MappingOf(name), c.field, std::to_string(32 | 16 | 128)})), 0);
    };
    if (c.beforeOpen) spoil();
    conduo_client_t *client = Open(conduo_get_server_info_string(server));
    if (c.beforeOpen) {
      EXPECT_EQ(client, nullptr);
      EXPECT_EQ(Codes(), std::vector<int>{c.code});
      continue;
    }
    ASSERT_NE(client, nullptr);
    spoil();
    EXPECT_EQ(Post(client, "not written"), c.post);
    EXPECT_EQ(Post(client, "nor this"), c.post);
    EXPECT_EQ(Codes(), (std::vector<int>{c.code, c.code}));
    EXPECT_EQ(conduo_get_next_msg_size(server), -11);
  }
}

// The announce lock is not one: the record that found it is announced all
// the same, and the region is used no more by the writer, nor by the server
// once it meets the lock.
TEST_F(ShmChannel, AnAnnounceLockOfAnotherShapeBreaksTheRegionAfterItsRecord) {
  const std::string name = Name();
  conduo_server_t *server = Serve("(-server_name=" + name + ")");
  ASSERT_NE(server, nullptr);
  conduo_client_t *client = Open(conduo_get_server_info_string(server));
  ASSERT_NE(client, nullptr);
  ASSERT_EQ(Post(client, "before"), 0);
  ASSERT_EQ(Receive(server), std::vector<std::string>{"before"});  // the event is reset
  ASSERT_EQ(exit_status(spawn_peer({"corrupt", MappingOf(name), "announceLock.kind", "256"})), 0);
  EXPECT_EQ(Post(client, "announced"), 0);
  EXPECT_EQ(Codes(), std::vector<int>{-59987});
  EXPECT_EQ(Receive(server), std::vector<std::string>{"announced"});
  EXPECT_EQ(Codes(), (std::vector<int>{-59987, -59987}));
  EXPECT_TRUE(LoopIsIdle());
  EXPECT_EQ(Post(client, "not written"), -11);
}

// A writer that counts itself in over a count another process left: the
// count is the writer's alone, 1 inside the lock and 0 after it.
TEST_F(ShmChannel, AWriterCountsItselfInOverAnyCount) {
  for (long long left : {0x7fffffffLL, -0x80000000LL, 5LL}) {
    SCOPED_TRACE(left);
    const std::string name = Name();
    conduo_server_t *server = Serve("(-server_name=" + name + ")");
    ASSERT_NE(server, nullptr);
    conduo_client_t *client = Open(conduo_get_server_info_string(server));
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(exit_status(spawn_peer({"corrupt", MappingOf(name), "writers", std::to_string(left)})), 0);
    EXPECT_EQ(Post(client, "counted"), 0);
    EXPECT_EQ(static_cast<CSharedMemServer *>(server_of(server))->Header()->writers, 0);
    EXPECT_EQ(Receive(server), std::vector<std::string>{"counted"});
  }
  EXPECT_TRUE(errors.empty());
}

// Another process clears the write lock's word while a writer in this
// process holds the lock, waiting for room: the writer's release fails, and
// the system still counts the lock among the thread's held ones. The writer
// posts its record, uses the region no more, and keeps the lock's page
// mapped when it closes, so that the thread's next lock does not write into
// memory that is gone.
TEST_F(ShmChannel, AWriteLockClearedUnderItsHolderIsNotUsedAgain) {
  const std::string name = Name();
  conduo_server_t *server = Serve("(-server_name=" + name + ")");
  ASSERT_NE(server, nullptr);
  conduo_client_t *client = Open(conduo_get_server_info_string(server));
  ASSERT_NE(client, nullptr);
  pid_t peer = spawn_peer({"free-write-lock", MappingOf(name)});
  // Nothing is read: the region grows past 128 KiB and fills, and then a
  // writer waits for room before it grows it again.
  const std::string message(8000, 'm');
  int posted = 0;
  while (errors.empty() && posted < 100 && Post(client, message) == 0) ++posted;
  EXPECT_EQ(exit_status(peer), 0);
  EXPECT_EQ(Codes(), std::vector<int>{-59987});
  EXPECT_GT(posted, 16);
  EXPECT_EQ(Post(client, message), -11);
  conduo_close_client(client);
  Forget(client);
  // The server reads them all, and the thread's locks work on.
  std::vector<std::string> got = Receive(server);
  EXPECT_EQ(got.size(), static_cast<std::size_t>(posted));
  conduo_server_t *other = Serve("(-server_name=" + Name() + ")");
  ASSERT_NE(other, nullptr);
  conduo_client_t *next = Open(conduo_get_server_info_string(other));
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(Post(next, "on"), 0);
  EXPECT_EQ(Receive(other), std::vector<std::string>{"on"});
}

}  // namespace
