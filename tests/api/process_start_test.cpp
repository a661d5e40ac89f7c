#include <gtest/gtest.h>

#include <thread>

#include <conduo/conduo.h>
#include <conduo/response_loop.h>

#include "runtime/conduo_context.h"

namespace {

class ProcessStart : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(g_context, nullptr); }
  void TearDown() override {
    while (g_processUseCount > 0) conduo_pp_uninit();
    while (g_processUseCount < 0) conduo_pp_init();  // undo an unbalanced stop
    if (g_context) {  // the count went through 0 upwards: one context is left
      g_processUseCount = 1;
      conduo_pp_uninit();
    }
    ivo_response_loop_destroy(loop);
    ivo_response_loop_destroy(other);
  }
  ivo_response_loop_t *loop = ivo_response_loop_create();
  ivo_response_loop_t *other = ivo_response_loop_create();
};

TEST_F(ProcessStart, NestedProcessStartsCount) {
  EXPECT_EQ(conduo_pp_init(), 0);
  CConduoContext *first = g_context;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(conduo_pp_init(), 0);
  EXPECT_EQ(g_context, first);
  EXPECT_EQ(g_processUseCount, 2);
  EXPECT_EQ(conduo_pp_uninit(), 0);
  EXPECT_EQ(g_context, first);
  EXPECT_EQ(conduo_pp_uninit(), 0);
  EXPECT_EQ(g_context, nullptr);
}

TEST_F(ProcessStart, ThreadCallsWithoutAContextAreRefused) {
  EXPECT_EQ(conduo_pt_init(loop), -100);
  EXPECT_EQ(conduo_pt_uninit(), -200);
  EXPECT_EQ(conduo_thread_loop(), nullptr);
}

TEST_F(ProcessStart, ExtraThreadStopIsRefusedAndLeavesTheCount) {
  conduo_pp_init();
  EXPECT_EQ(conduo_pt_uninit(), -200);
  EXPECT_EQ(conduo_pt_init(loop), 0);  // the count is still 0, so this is a first start
  EXPECT_EQ(conduo_thread_loop(), loop);
  EXPECT_NE(thread_channel_table(), nullptr);
  EXPECT_EQ(conduo_pt_uninit(), 0);
  EXPECT_EQ(thread_channel_table(), nullptr);
  EXPECT_EQ(conduo_pt_uninit(), -200);
}

TEST_F(ProcessStart, NestedThreadStartKeepsTheFirstLoopAndTables) {
  conduo_pp_init();
  ASSERT_EQ(conduo_pt_init(loop), 0);
  ThreadTable *table = thread_channel_table();
  ASSERT_NE(table, nullptr);
  ASSERT_NE(secondary_server_table(), nullptr);
  ASSERT_NE(client_table(), nullptr);
  EXPECT_EQ(conduo_pt_init(other), 0);
  EXPECT_EQ(conduo_thread_loop(), loop);
  EXPECT_EQ(thread_channel_table(), table);
  EXPECT_EQ(conduo_pt_uninit(), 0);
  EXPECT_EQ(thread_channel_table(), table);  // still one start to go
  EXPECT_EQ(conduo_pt_uninit(), 0);
  EXPECT_EQ(thread_channel_table(), nullptr);
  EXPECT_EQ(secondary_server_table(), nullptr);
  EXPECT_EQ(client_table(), nullptr);
  EXPECT_EQ(conduo_thread_loop(), loop);  // the loop stays after the last stop
}

TEST_F(ProcessStart, NullLoopLeavesTheThreadWithoutALoop) {
  conduo_pp_init();
  EXPECT_EQ(conduo_pt_init(nullptr), 0);
  EXPECT_EQ(conduo_thread_loop(), nullptr);
  EXPECT_NE(thread_channel_table(), nullptr);
  conduo_pt_uninit();
}

TEST_F(ProcessStart, ThreadsHaveTheirOwnLoopsCountsAndTables) {
  conduo_pp_init();
  ASSERT_EQ(conduo_pt_init(loop), 0);
  std::thread worker([&] {
    EXPECT_EQ(conduo_thread_loop(), nullptr);
    EXPECT_EQ(thread_channel_table(), nullptr);
    EXPECT_EQ(conduo_pt_uninit(), -200);
    EXPECT_EQ(conduo_pt_init(other), 0);
    EXPECT_EQ(conduo_thread_loop(), other);
    EXPECT_NE(thread_channel_table(), nullptr);
    EXPECT_EQ(conduo_pt_uninit(), 0);
  });
  worker.join();
  EXPECT_EQ(conduo_thread_loop(), loop);
  EXPECT_EQ(conduo_pt_uninit(), 0);
}

TEST_F(ProcessStart, FullCycleGivesAFreshContextWithoutTheOldThreadState) {
  conduo_pp_init();
  ASSERT_EQ(conduo_pt_init(loop), 0);
  EXPECT_EQ(conduo_pt_uninit(), 0);
  conduo_pp_uninit();
  EXPECT_EQ(g_context, nullptr);
  EXPECT_EQ(conduo_pt_uninit(), -200);

  conduo_pp_init();
  ASSERT_NE(g_context, nullptr);
  EXPECT_EQ(conduo_thread_loop(), nullptr);  // new slots: the old loop is gone
  EXPECT_EQ(conduo_pt_uninit(), -200);       // and so is the old count
  EXPECT_EQ(conduo_pt_init(other), 0);
  EXPECT_EQ(conduo_thread_loop(), other);
  EXPECT_EQ(conduo_pt_uninit(), 0);
}

TEST_F(ProcessStart, TeardownWithAThreadStillStartedReleasesItsTables) {
  // Run under the sanitizers, this shows that the calling thread's tables
  // do not leak when the program stops the process before the thread.
  conduo_pp_init();
  ASSERT_EQ(conduo_pt_init(loop), 0);
  (*thread_channel_table())["key"] = nullptr;
  conduo_pp_uninit();
  EXPECT_EQ(g_context, nullptr);
}

TEST_F(ProcessStart, ExtraProcessStopIsNotDetected) {
  EXPECT_EQ(conduo_pp_uninit(), 0);
  EXPECT_EQ(g_processUseCount, -1);
  conduo_pp_init();  // back to 0: no context is torn down or built by the count alone
  EXPECT_NE(g_context, nullptr);  // the first start still builds one
  EXPECT_EQ(g_processUseCount, 0);
}

}  // namespace
