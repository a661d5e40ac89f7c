/*
 * Checks the objects that processes share by name, which are memory regions, events and small
 * profile files: how names map to paths, which modes the files get and what remains when a creator
 * dies. Many tests fork. in_child runs a body to its end and reports through the exit status,
 * while child_holding leaves a creator waiting, so that the test can kill it before it cleans up
 * and then look at what it left. posix and event_path turn logical names into the paths that the
 * mode checks read.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <conduo/response_loop.h>

#include "platform/last_error.h"
#include "platform/named_objects.h"
#include "platform/private_profile.h"
#include "small_shm.h"
#include "stage.h"

namespace {

// The process id and the test name keep concurrent runs and the tests of one run off each other's
// objects. Make the name before forking: the same call in the child would see another process id
// and give another name.
std::string unique(const char *stem) {
  return std::string(stem) + "_" + std::to_string(getpid()) + "_" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

std::string posix(const std::string &logical) {
  char out[kNamedObjectNameSize];
  return named_object_posix_name(logical.c_str(), out, sizeof out) ? out : "<none>";
}

// Runs `body` in a child process and returns its exit status (or 128 + the
// signal that ended it).
template <typename Body>
int in_child(Body body) {
  // _exit leaves out the exit handlers and stream flushing that the child inherited from the test
  // program. A failed expectation in the child would not reach the parent's results, so bodies
  // return a different small number for each failure instead.
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Forks a child that runs `create`, tells whether it made its object, and
// then waits to be killed. Its pid, or -1 when it made nothing.
template <typename Create>
pid_t child_holding(Create create) {
  // The pipe makes the parent wait until the child has tried to create its object, so a returned
  // pid means that the object exists. The caller must kill and reap that child.
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    char made = create() ? 1 : 0;
    ssize_t ignored = write(ready[1], &made, 1);
    (void)ignored;
    // The child stays here with its object open. SIGKILL then ends it without running any close or
    // unlink, which is the state the stale and orphan tests need.
    pause();
    _exit(0);
  }
  char made = 0;
  bool told = read(ready[0], &made, 1) == 1;
  close(ready[0]);
  close(ready[1]);
  if (told && made) return pid;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// lstat describes a symbolic link itself and not its target. A path that does not exist gives 0,
// which the tests use as the sign that a file is gone or was not made.
mode_t mode_of(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// The POSIX name starts with a slash, which substr drops. For user 1000 the bare name "x" maps to
// "/u1000.x", so the path is "/dev/shm/conduo-1000/u1000.x".
std::string event_path(const std::string &logical) {
  return "/dev/shm/conduo-" + std::to_string(geteuid()) + "/" + posix(logical).substr(1);
}

// A Global name gets no prefix, a bare name gets that of the effective user, and a Session name
// takes the number written in it. The refused cases are names with nothing left after the prefix,
// separators inside the name, a session that is incomplete or not a number, and a Global name
// shaped like a user prefix.
TEST(NamedObjectNames, MapWindowsNamesOntoPosixNames) {
  const std::string user = "/u" + std::to_string(geteuid()) + ".";
  struct Case {
    const char *logical;
    std::string expected;
  } cases[] = {
      {"Global\\pfchan_sm_read_lock_x", "/pfchan_sm_read_lock_x"},
      {"pfchan_sm_read_lock_x", user + "pfchan_sm_read_lock_x"},
      {"Session\\1000\\pfchan_sm_mapping_object_x", "/u1000.pfchan_sm_mapping_object_x"},
      {"", "<none>"},
      {"Global\\", "<none>"},
      {"a/b", "<none>"},
      {"Global\\a\\b", "<none>"},
      {"Global\\u0.x", "<none>"},  // would meet user 0's bare "x"
      {"Session\\12", "<none>"},
      {"Session\\x\\y", "<none>"},
      {"Session\\1\\", "<none>"},
  };
  for (const Case &c : cases) EXPECT_EQ(posix(c.logical), c.expected) << c.logical;
  EXPECT_EQ(posix(std::string(300, 'n')), "<none>");
  EXPECT_EQ(GetLastError(), ENAMETOOLONG);
  // Bare names are the user's own: they never meet global ones.
  EXPECT_NE(posix("x"), posix("Global\\x"));
}

TEST(SharedRegion, CreatedOwnerOnlyOnceAndUnlinkedByItsCreator) {
  const std::string name = unique("region");
  shm_region created, opened, second;
  ASSERT_EQ(shm_region_create(&created, name.c_str()), 0);
  EXPECT_EQ(mode_of("/dev/shm" + posix(name)) & 0777, 0600u);
  EXPECT_EQ(shm_region_create(&second, name.c_str()), kNamedObjectExists);

  ASSERT_TRUE(shm_region_commit(&created, 4096));
  EXPECT_EQ(shm_region_committed(&created), 4096);
  // Mapping and committing are separate steps: 1 MiB is mapped here, but only the first 4096 bytes
  // are committed, so the write at offset 100 stays inside them.
  ASSERT_TRUE(shm_region_map(&created, 1 << 20));  // the view may reach beyond the committed bytes
  std::strcpy(created.view + 100, "through the region");

  ASSERT_EQ(shm_region_open(&opened, name.c_str()), 0);
  char peeked[8192];
  ASSERT_TRUE(shm_region_peek(&opened, peeked, 4096));
  EXPECT_STREQ(peeked + 100, "through the region");
  EXPECT_FALSE(shm_region_peek(&opened, peeked, sizeof peeked));  // more than the region holds
  ASSERT_TRUE(shm_region_map(&opened, 8192));
  ASSERT_TRUE(shm_region_commit(&opened, 8192));  // either side may commit
  EXPECT_EQ(shm_region_committed(&created), 8192);
  // Offset 5000 lies beyond the first 4096 bytes and became usable with the commit to 8192. The
  // creator's view was mapped wide enough from the start, so it shows the new bytes without being
  // mapped again.
  std::strcpy(opened.view + 5000, "grown");
  EXPECT_STREQ(created.view + 5000, "grown");

  shm_region_close(&opened);  // not the creator: the name stays
  shm_region reopened;
  ASSERT_EQ(shm_region_open(&reopened, name.c_str()), 0);
  shm_region_close(&reopened);
  shm_region_close(&created);
  EXPECT_EQ(shm_region_open(&reopened, name.c_str()), -1);
  EXPECT_EQ(GetLastError(), ENOENT);
}

TEST(SharedRegion, ARegionWhoseCreatorWasKilledIsStale) {
  const std::string name = unique("stale");
  pid_t pid = child_holding([&] {
    shm_region region;
    return shm_region_create(&region, name.c_str()) == 0;
  });
  ASSERT_GT(pid, 0);
  shm_region opened;
  // This handle stays open until the end of the test, to show that an open client does not make a
  // region count as live once its creator is gone.
  ASSERT_EQ(shm_region_open(&opened, name.c_str()), 0);  // a client holds it open, without the lock
  {
    // The inner block ends the lock's lifetime before the kill, so that the second check can take
    // it anew.
    NamedObjectCreationLock lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(shm_region_remove_stale(name.c_str()), 0);  // its creator lives
  }
  kill(pid, SIGKILL);
  // kill only sends the signal. After waitpid the child has ended and its descriptors are closed,
  // so the next check cannot meet a creator that is still dying.
  waitpid(pid, nullptr, 0);
  {
    NamedObjectCreationLock lock;
    EXPECT_EQ(shm_region_remove_stale(name.c_str()), 1);
  }
  shm_region fresh;
  ASSERT_EQ(shm_region_create(&fresh, name.c_str()), 0);
  shm_region_close(&fresh);
  shm_region_close(&opened);
}

// A region on a full tmpfs: the commit fails with an error where a write to
// uncommitted pages would have raised SIGBUS.
TEST(SharedRegion, CommitOnAFullFileSystemFailsWithoutSignal) {
  const std::string name = unique("full");
  // The limit on shared memory stays in the child, and a SIGBUS there would show as 128 plus the
  // signal number instead of ending the test program. The second commit asks for 1048576 bytes,
  // sixteen times the limit of 65536.
  int status = in_child([&] {
    bool tiny = test_support::limit_shared_memory(65536);
    shm_region region;
    if (shm_region_create(&region, name.c_str()) != 0 || !shm_region_map(&region, 1 << 20)) return 10;
    if (!shm_region_commit(&region, 4096)) return 11;
    region.view[4095] = 1;
    bool committed = shm_region_commit(&region, 1 << 20);
    // The error is read before the close, which may make calls that change it.
    int error = GetLastError();
    shm_region_close(&region);
    if (committed) return 12;
    return error == (tiny ? ENOSPC : EFBIG) ? 0 : 13;
  });
  EXPECT_EQ(status, 0);
}

// The fixture owns both the loop and the event in `created`. A test that closes the event itself
// must set `created` back to null, or TearDown would close it a second time.
class NamedEvent : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(loop = ivo_response_loop_create(), nullptr); }
  void TearDown() override {
    ivo_event_close(created);
    ivo_response_loop_destroy(loop);
  }

  static int count(void *arg) {
    ++*static_cast<int *>(arg);
    return 0;
  }
  // The callback leaves the event as it is, so one that stays set is called in each pass: three
  // passes give 3. An event that is not set gives 0 after waiting up to 20 ms per pass.
  int passes_with_calls(int passes) {
    int calls = 0;
    ivo_response_handle_t wait = ivo_response_add_win32_event(loop, count, &calls, created, 0);
    for (int i = 0; i < passes; ++i) ivo_response_loop_run_once(loop, 20);
    ivo_response_remove_wait_object(wait);
    return calls;
  }

  ivo_response_loop_t *loop = nullptr;
  ivo_event_t *created = nullptr;
};

TEST_F(NamedEvent, StaysSignalledUntilResetAndLivesInAPrivateFolder) {
  const std::string name = unique("ready");
  ASSERT_NE(created = named_event_create(name.c_str()), nullptr);
  EXPECT_EQ(mode_of(event_path(name)) & 0777, 0600u);
  struct stat folder;
  ASSERT_EQ(lstat(("/dev/shm/conduo-" + std::to_string(geteuid())).c_str(), &folder), 0);
  EXPECT_TRUE(S_ISDIR(folder.st_mode));
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(named_event_create(name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), EEXIST);

  EXPECT_EQ(passes_with_calls(2), 0);
  // Set from another process: the loop keeps calling until the event is reset.
  EXPECT_EQ(in_child([&] {
              // The child opens the event by name instead of using the copy of `created` it
              // inherited, so the signal takes the path an unrelated process would use.
              ivo_event_t *opened = named_event_open(name.c_str());
              int rc = opened ? ivo_event_set(opened) : -1;
              ivo_event_close(opened);
              return rc == 0 ? 0 : 1;
            }),
            0);
  EXPECT_EQ(passes_with_calls(3), 3);
  ASSERT_EQ(ivo_event_reset(created), 0);
  EXPECT_EQ(passes_with_calls(2), 0);

  ivo_event_close(created);
  created = nullptr;
  EXPECT_EQ(mode_of(event_path(name)), 0u);  // unlinked by its creator
  EXPECT_EQ(named_event_open(name.c_str()), nullptr);
}

TEST_F(NamedEvent, AnEventWhoseCreatorWasKilledIsOrphaned) {
  const std::string name = unique("orphan");
  pid_t pid = child_holding([&] { return named_event_create(name.c_str()) != nullptr; });
  ASSERT_GT(pid, 0);
  EXPECT_EQ(named_event_orphaned(name.c_str()), 0);  // its creator holds it
  // Opened while the creator lives, because an open after its death fails with ENXIO. The handle
  // is needed later to show what a set does once the reader has gone.
  ivo_event_t *opened = named_event_open(name.c_str());
  ASSERT_NE(opened, nullptr);

  auto orphans = [] {
    std::vector<std::string> found;
    named_event_for_each_orphan(
        [](void *list, const char *logical) { static_cast<std::vector<std::string> *>(list)->push_back(logical); },
        &found);
    return found;
  };
  // The folder is shared by all events of this user and may hold orphans of other runs, so the
  // test looks for its own name and does not count entries.
  auto listed = [&](const std::vector<std::string> &found) {
    return std::find(found.begin(), found.end(), name) != found.end();
  };
  EXPECT_FALSE(listed(orphans()));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(named_event_orphaned(name.c_str()), 1);
  EXPECT_TRUE(listed(orphans()));
  // Setting an event whose reader is gone fails, and SIGPIPE does not end us.
  EXPECT_EQ(ivo_event_set(opened), -1);
  EXPECT_EQ(GetLastError(), EPIPE);
  ivo_event_close(opened);
  EXPECT_EQ(named_event_open(name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ENXIO);

  // Removal frees the name. A name without an event reports 0, the same as one with a living
  // creator, and can be created again.
  EXPECT_TRUE(named_event_remove(name.c_str()));
  EXPECT_EQ(named_event_orphaned(name.c_str()), 0);
  ASSERT_NE(created = named_event_create(name.c_str()), nullptr);
}

// Another user reaches none of the objects. Needs root to become that user.
TEST(NamedObjectAccess, AnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  const std::string name = unique("access");
  shm_region region;
  // A Global name maps to the same object for both users. A bare name would map to the other
  // user's own prefix, and the open would fail because nothing is there, not because access is
  // denied.
  ASSERT_EQ(shm_region_create(&region, ("Global\\" + name).c_str()), 0);
  ivo_event_t *event = named_event_create(name.c_str());
  ASSERT_NE(event, nullptr);
  // Worked out before the child changes its user, since event_path uses the effective user id.
  const std::string fifo = event_path(name);
  int status = in_child([&] {
    // The group is changed first, because after setuid the process no longer has the right to
    // change it.
    if (setgid(65534) != 0 || setuid(65534) != 0) return 20;
    shm_region other;
    if (shm_region_open(&other, ("Global\\" + name).c_str()) == 0 || GetLastError() != EACCES) return 21;
    if (open(fifo.c_str(), O_WRONLY | O_NONBLOCK) >= 0 || errno != EACCES) return 23;
    return 0;
  });
  EXPECT_EQ(status, 0);
  ivo_event_close(event);
  shm_region_close(&region);
}

TEST(PrivateProfile, WritesOneEntryOwnerOnlyAndReadsItBack) {
  test_support::TempDir dir;
  const std::string folder = dir.file("PressforgeTempFiles");
  ASSERT_TRUE(os_create_private_directory(folder.c_str()));
  EXPECT_EQ(mode_of(folder) & 0777, 0700u);
  EXPECT_TRUE(os_create_private_directory(folder.c_str()));  // an existing folder is fine
  const std::string file = folder + "/PFsharedMem_x.ini";
  ASSERT_TRUE(os_write_profile_entry(file.c_str(), "x", "SharedMemFileName", "Session\\0\\pfchan_sm_mapping_object_x"));
  EXPECT_EQ(mode_of(file) & 0777, 0600u);
  char value[1024];
  // The key was written as "SharedMemFileName" and is read in lower case, so the lookup must
  // ignore case.
  ASSERT_TRUE(os_read_profile_entry(file.c_str(), "x", "sharedmemfilename", value, sizeof value));
  EXPECT_STREQ(value, "Session\\0\\pfchan_sm_mapping_object_x");
  EXPECT_FALSE(os_read_profile_entry(file.c_str(), "y", "SharedMemFileName", value, sizeof value));
  EXPECT_FALSE(os_read_profile_entry(file.c_str(), "x", "SharedMemFileName", value, 5));  // no room
  EXPECT_STREQ(value, "");
  // A line break would smuggle in entries of its own.
  EXPECT_FALSE(os_write_profile_entry(file.c_str(), "x", "SharedMemFileName", "a\n[y]\nSharedMemFileName=b"));
  // A symbolic link in place of the file is replaced, not followed.
  const std::string link = folder + "/PFsharedMem_link.ini";
  // The link points to a file that does not exist. Writing through the link would create that
  // file, so its absence below shows that the link was not followed.
  ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), link.c_str()), 0);
  EXPECT_TRUE(os_write_profile_entry(link.c_str(), "x", "k", "v"));
  EXPECT_TRUE(S_ISREG(mode_of(link)));
  EXPECT_EQ(mode_of(dir.file("elsewhere")), 0u);
  ASSERT_TRUE(os_delete_file(file.c_str()));
  EXPECT_EQ(mode_of(file), 0u);
}

}  // namespace
