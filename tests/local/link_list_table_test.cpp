/*
 * Checks three parts of the link-list channel on their own: the table that gives servers their
 * slots and counts references to them, the trigger that stays set while messages are counted, and
 * the text of generated uuids. A table takes its size from g_settings when it is built, so the
 * limit must be set first. The table tests claim slots for made-up pointers and follow them
 * through acquire and release, first on one thread and then with racing threads. The trigger tests
 * watch the trigger through a response loop.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <conduo/response_loop.h>

#include "local/link_list_server_table.h"
#include "platform/uuid.h"
#include "runtime/conduo_context.h"

namespace {

// A distinct non-null pointer for each n with no server behind it: fake(2) is address 0x1002.
// Compare it, but do not dereference it.
CLinkListServer *fake(int n) { return reinterpret_cast<CLinkListServer *>(static_cast<intptr_t>(0x1000 + n)); }

class Table : public ::testing::Test {
 protected:
  void SetUp() override { g_settings.maxLlServers = 3; }
  // The settings are global, so a changed limit would otherwise reach the next test.
  void TearDown() override { g_settings = ChannelSettings{}; }
};

TEST_F(Table, SlotsAreClaimedLowestFirstAndReusedWhenFree) {
  CLinkListServerTable table;
  ASSERT_EQ(table.Size(), 3);
  EXPECT_EQ(table.ClaimSlot(fake(0)), 0);
  EXPECT_EQ(table.ClaimSlot(fake(1)), 1);
  EXPECT_EQ(table.ClaimSlot(fake(2)), 2);
  EXPECT_EQ(table.ClaimSlot(fake(3)), -1);
  EXPECT_EQ(table.ReleaseServer(1), 0);
  EXPECT_EQ(table.ClaimSlot(fake(4)), 1);
  EXPECT_EQ(table.AcquireServer(1), fake(4));
}

// The claim itself counts as one reference and each acquire adds one: 1 + 2 = 3, so the releases
// return 2, 1 and 0.
TEST_F(Table, AcquireCountsReferencesAndNeverRevivesAFreeSlot) {
  CLinkListServerTable table;
  int index = table.ClaimSlot(fake(7));
  EXPECT_EQ(table.AcquireServer(index), fake(7));
  EXPECT_EQ(table.AcquireServer(index), fake(7));
  EXPECT_EQ(table.ReleaseServer(index), 2);  // the server and one client remain
  EXPECT_EQ(table.ReleaseServer(index), 1);
  EXPECT_EQ(table.ReleaseServer(index), 0);
  EXPECT_EQ(table.AcquireServer(index), nullptr);  // the old pointer is still there, unreachable
  EXPECT_EQ(table.AcquireServer(-1), nullptr);
  EXPECT_EQ(table.AcquireServer(table.Size()), nullptr);
}

TEST_F(Table, ConcurrentClaimsGetDistinctIndexes) {
  // Replaces the 3 from SetUp before any table is built; 8 threads with 8 claims each fill 64
  // slots exactly.
  g_settings.maxLlServers = 64;
  for (int round = 0; round < 50; ++round) {
    CLinkListServerTable table;
    // -2 is neither an index nor the -1 of a failed claim.
    std::vector<int> got(8 * 8, -2);
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        while (!go) {
        }
        // Each thread writes its own eight elements, so got needs no lock.
        for (int i = 0; i < 8; ++i) got[t * 8 + i] = table.ClaimSlot(fake(t * 8 + i));
      });
    go = true;
    for (auto &th : threads) th.join();
    std::set<int> distinct(got.begin(), got.end());
    ASSERT_EQ(distinct.size(), got.size());
    EXPECT_EQ(*distinct.begin(), 0);
    EXPECT_EQ(*distinct.rbegin(), 63);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(table.AcquireServer(got[i]), fake(i));
  }
}

TEST_F(Table, AcquireDuringAClaimSeesTheNewServerOrNone) {
  // A slot freed by one server and claimed by the next: a client racing
  // with the claim must never get the previous server.
  for (int round = 0; round < 2000; ++round) {
    CLinkListServerTable table;
    ASSERT_EQ(table.ClaimSlot(fake(1)), 0);
    ASSERT_EQ(table.ReleaseServer(0), 0);
    std::atomic<bool> go{false};
    CLinkListServer *seen = nullptr;
    std::thread client([&] {
      while (!go) {
      }
      // A null answer is allowed while the slot is free, so the client tries again until the claim
      // shows.
      while (!(seen = table.AcquireServer(0))) {
      }
    });
    go = true;
    ASSERT_EQ(table.ClaimSlot(fake(2)), 0);
    client.join();
    ASSERT_EQ(seen, fake(2));
  }
}

TEST_F(Table, TableOfTheProcessLivesFromFirstStartToLastStop) {
  EXPECT_EQ(g_linkListServerTable, nullptr);
  link_list_server_table_start();
  CLinkListServerTable *table = g_linkListServerTable;
  ASSERT_NE(table, nullptr);
  link_list_server_table_start();  // one exists: kept
  EXPECT_EQ(g_linkListServerTable, table);
  // One stop ends the table although start ran twice: starts are not counted.
  link_list_server_table_stop();
  EXPECT_EQ(g_linkListServerTable, nullptr);
}

class Trigger : public ::testing::Test {
 protected:
  void SetUp() override {
    trigger.handle = ivo_response_trigger_create(1);
    wait = ivo_response_add_trigger(loop, [](void *arg) { return ++*static_cast<int *>(arg), 0; }, &calls,
                                    trigger.handle, 0);
  }
  void TearDown() override {
    ivo_response_remove_wait_object(wait);
    ivo_response_trigger_destroy(trigger.handle);
    ivo_response_loop_destroy(loop);
  }
  // The callback adds to calls when the loop finds the trigger set; a timeout of 0 keeps an unset
  // trigger from blocking the pass.
  bool is_set() {
    int before = calls;
    ivo_response_loop_run_once(loop, 0);
    return calls > before;
  }
  ivo_response_loop_t *loop = ivo_response_loop_create();
  ivo_response_handle_t wait = nullptr;
  CLinkListTrigger trigger;
  int calls = 0;
};

TEST_F(Trigger, SetWhileMessagesAreCounted) {
  EXPECT_FALSE(is_set());
  trigger.Add();
  trigger.Add();
  EXPECT_TRUE(is_set());
  trigger.Remove();
  EXPECT_TRUE(is_set());
  trigger.Remove();
  EXPECT_FALSE(is_set());
}

TEST_F(Trigger, RefreshResetsADirectSetOnlyWhenNothingIsCounted) {
  ivo_response_trigger_set(trigger.handle);  // a post with messages in its overflow
  trigger.Refresh();
  EXPECT_FALSE(is_set());
  trigger.Add();
  trigger.Refresh();
  EXPECT_TRUE(is_set());
}

TEST_F(Trigger, RemoveRacingWithAddLeavesItSetWhileCounted) {
  // The consumer removes while the producer adds; whatever the interleaving,
  // once both are done a positive count must have left the trigger set.
  for (int round = 0; round < 300; ++round) {
    std::thread producer([&] {
      for (int i = 0; i < 200; ++i) trigger.Add();
    });
    for (int removed = 0; removed < 100;) {
      // This thread is the only one that removes, so a positive count seen here cannot fall before
      // Remove, and the count stays at or above zero.
      if (trigger.count.Get() > 0) {
        trigger.Remove();
        ++removed;
      }
    }
    producer.join();
    ASSERT_EQ(trigger.count.Get(), 100);
    ASSERT_TRUE(is_set());
    // 200 added less 100 removed leaves 100; they must go because the next round uses the same
    // trigger.
    for (int i = 0; i < 100; ++i) trigger.Remove();
    ASSERT_FALSE(is_set());
  }
}

TEST(Uuid, TwentyFourCharactersThatTravelInConnectionStrings) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    char *uuid = orvo_uuid_generate_alloc();
    ASSERT_NE(uuid, nullptr);
    std::string text(uuid);
    orvo_uuid_generate_free(uuid);
    ASSERT_EQ(text.size(), 24u);
    EXPECT_EQ(text.substr(22), "==");
    for (char c : text) ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '_' || c == '=');
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
