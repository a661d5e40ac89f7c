// The send-queue records: what a record keeps of a partly sent frame, how
// its bytes are gathered for one send and counted off again, and the list
// that holds them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/memory.h"
#include "socket/queued_message.h"

namespace {

std::vector<std::string> gathered(const CQueuedMessage &m, int room = 64) {
  iovec out[64];
  int n = m.Gather(out, room);
  std::vector<std::string> texts;
  for (int i = 0; i < n; ++i) texts.emplace_back(static_cast<char *>(out[i].iov_base), out[i].iov_len);
  return texts;
}

// The frame rest "LEN" (two of its four bytes gone), then the parts
// "cde", an empty one, and "ab", leaving from the highest index down.
CQueuedMessage *partly_sent_frame() {
  CQueuedMessage *m = CQueuedMessage::Create(4, 2 + 3 + 2);
  if (!m) return nullptr;
  m->SetPart("\0\0\0\x05", 4, 2, 3);
  m->SetPart("cde", 3, 0, 2);
  m->SetPart(nullptr, 0, 0, 1);
  m->SetPart("ab", 2, 0, 0);
  return m;
}

TEST(QueuedMessage, KeepsOnlyWhatIsStillToSendAndCountsItOff) {
  CQueuedMessage *m = partly_sent_frame();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->count, 4);
  EXPECT_EQ(m->current, 3);
  EXPECT_EQ(m->UnsentBytes(), 7u);
  EXPECT_EQ(gathered(*m), (std::vector<std::string>{std::string("\0\x05", 2), "cde", "ab"}));
  EXPECT_EQ(gathered(*m, 2), (std::vector<std::string>{std::string("\0\x05", 2), "cde"}));

  struct Step {
    std::size_t offered, taken;
    std::vector<std::string> rest;
  };
  for (const Step &step : {Step{0, 0, {std::string("\0\x05", 2), "cde", "ab"}},
                           Step{3, 3, {"de", "ab"}},     // the length field, then into a part
                           Step{2, 2, {"ab"}},           // a part exactly, past the empty one
                           Step{10, 2, {}}}) {           // more than is left
    EXPECT_EQ(m->Advance(step.offered), step.taken);
    EXPECT_EQ(gathered(*m), step.rest);
  }
  EXPECT_TRUE(m->IsSent());
  EXPECT_EQ(m->UnsentBytes(), 0u);
  CQueuedMessage::Destroy(m);
}

TEST(QueuedMessage, EdgesOfARecord) {
  CQueuedMessage *none = CQueuedMessage::Create(0, 0);  // no parts at all
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->parts, nullptr);
  EXPECT_TRUE(none->IsSent());
  EXPECT_TRUE(gathered(*none).empty());
  CQueuedMessage::Destroy(none);

  CQueuedMessage *empty = CQueuedMessage::Create(2, 0);  // only empty parts
  ASSERT_NE(empty, nullptr);
  empty->SetPart("", 0, 0, 1);
  empty->SetPart(nullptr, 0, 0, 0);
  EXPECT_TRUE(empty->IsSent());
  EXPECT_EQ(empty->Advance(0), 0u);
  CQueuedMessage::Destroy(empty);

  qaw_test_allocations_left = 0;
  EXPECT_EQ(CQueuedMessage::Create(3, 100), nullptr);
  qaw_test_allocations_left = -1;
}

TEST(QueuedMessageList, IsAFifoThatOwnsItsRecords) {
  CQueuedMessageList list;
  EXPECT_TRUE(list.Empty());
  for (const char *text : {"first", "second", "third"}) {
    CQueuedMessage *m = CQueuedMessage::Create(1, 8);
    ASSERT_NE(m, nullptr);
    m->SetPart(text, static_cast<int>(std::char_traits<char>::length(text)), 0, 0);
    list.PushBack(m);
  }
  EXPECT_EQ(list.Size(), 3u);
  EXPECT_EQ(list.UnsentBytes(), 16u);
  EXPECT_EQ(gathered(*list.Front()), std::vector<std::string>{"first"});
  list.DropFront();
  EXPECT_EQ(gathered(*list.Front()), std::vector<std::string>{"second"});
  EXPECT_EQ(gathered(*list.Front()->next), std::vector<std::string>{"third"});
  list.PushBack(partly_sent_frame());
  EXPECT_EQ(list.Size(), 3u);  // the rest goes with the list (the leak check of the sanitized build sees it)
}

}  // namespace
