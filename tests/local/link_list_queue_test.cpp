// The link-list queue on its own: one thread playing producer and consumer.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <conduo/response_loop.h>

#include "local/link_list_queue.h"
#include "local/link_list_server_table.h"
#include "platform/memory.h"
#include "runtime/conduo_context.h"

namespace {

class Queue : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    g_settings.linkListArraySize = GetParam();
    trigger.handle = ivo_response_trigger_create(1);
    ASSERT_NE(trigger.handle, nullptr);
  }
  void TearDown() override {
    qaw_test_allocations_left = -1;
    ivo_response_trigger_destroy(trigger.handle);
    g_settings = ChannelSettings{};
  }

  static std::string Message(int round, int i) { return "r" + std::to_string(round) + " m" + std::to_string(i) + " ....."; }

  static int Post(CLinkListQueue &queue, const std::string &m) {
    const void *parts[] = {m.data()};
    int length = static_cast<int>(m.size());
    return queue.Post(0, 1, &length, parts);
  }

  static std::vector<std::string> Drain(CLinkListQueue &queue) {
    std::vector<std::string> got;
    queue.pending = queue.UnreadCount();
    while (queue.pending > 0) {
      char *data = nullptr;
      int n = queue.Pop(&data);
      if (n < 0) break;
      got.emplace_back(data, static_cast<std::size_t>(n));
      --queue.pending;
    }
    return got;
  }

  CLinkListTrigger trigger;
};

// A ring drained at once gives its blocks back: the next ringful is built
// in them, with no memory taken, and every message keeps its own bytes.
TEST_P(Queue, AFullRingIsRefilledFromTheBlocksItGaveBack) {
  const int ring = GetParam();
  CLinkListQueue queue;
  ASSERT_TRUE(queue.IsValid());
  queue.AttachServer(&trigger);
  // The message handed out last keeps its block until the next pop, so a
  // ring of n slots returns n - 2 blocks of the n - 1 messages it held.
  const int counts[] = {ring - 1, ring - 2, ring - 2};
  for (int round = 0; round < 3; ++round) {
    if (round > 0) qaw_test_allocations_left = 0;
    std::vector<std::string> sent;
    for (int i = 0; i < counts[round]; ++i) {
      sent.push_back(Message(round, i));
      ASSERT_EQ(Post(queue, sent.back()), 0) << "round " << round << ", message " << i;
    }
    qaw_test_allocations_left = -1;
    EXPECT_EQ(Drain(queue), sent) << "round " << round;
  }
  queue.Clear();
}

// Parts that cannot make a message are refused with -11 and leave nothing
// behind; a count of 0 posts nothing and is no failure.
TEST_P(Queue, UnusablePartsAreRefusedAndNothingIsQueued) {
  CLinkListQueue queue;
  ASSERT_TRUE(queue.IsValid());
  queue.AttachServer(&trigger);
  static const char bytes[] = "0123456789";
  const void *parts[] = {bytes, bytes};
  const void *nullPart[] = {bytes, nullptr};
  const int negative[] = {3, -1};
  const int aboveInt32[] = {INT32_MAX, 1};
  const int empty[] = {0, 0};
  const int three[] = {3, 3};
  EXPECT_EQ(queue.Post(0, 2, negative, parts), -11);
  EXPECT_EQ(queue.Post(0, 2, aboveInt32, parts), -11);
  EXPECT_EQ(queue.Post(0, 2, three, nullPart), -11);
  EXPECT_EQ(queue.Post(0, 2, nullptr, parts), -11);
  EXPECT_EQ(queue.Post(0, 2, three, nullptr), -11);
  EXPECT_EQ(queue.Post(0, 2, empty, parts), -11);
  EXPECT_EQ(queue.Post(0, -1, three, parts), -11);
  EXPECT_EQ(queue.Post(0, 0, nullptr, nullptr), 0);
  EXPECT_EQ(queue.UnreadCount(), 0);
  EXPECT_EQ(queue.Post(0, 2, three, parts), 0);
  EXPECT_EQ(Drain(queue), std::vector<std::string>{"012012"});
  queue.Clear();
}

INSTANTIATE_TEST_SUITE_P(RingSizes, Queue, ::testing::Values(4, 1024, 3000));

}  // namespace
