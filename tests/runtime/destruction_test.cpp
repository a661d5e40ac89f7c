/*
 * Checks that an object asked to go is deleted exactly once, and only when no guard holds it. A
 * guard raises the use count for its scope; RequestDestruction deletes at once when the count is
 * zero, and otherwise marks the object and leaves the deletion to the last guard released. The
 * tests go from no guard to nested guards to guards on several threads. A separate case covers
 * QNew when allocation fails.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime/destruction_safe_object.h"
#include "runtime/qnew.h"

namespace {

// The counters belong to the test and are reached by pointer, since they are read after the object
// is gone.
struct Tracked : QNew, CDestructionSafeObject {
  explicit Tracked(int *deleted, int *delayed = nullptr) : deleted(deleted), delayed(delayed) {}
  ~Tracked() override { ++*deleted; }
  void OnDelayedDestruction() override {
    if (delayed) ++*delayed;
  }
  int *deleted;
  int *delayed;
};

TEST(DeferredDestruction, WithoutAGuardTheObjectGoesAtOnce) {
  int deleted = 0, delayed = 0;
  (new Tracked(&deleted, &delayed))->RequestDestruction();
  EXPECT_EQ(deleted, 1);
  EXPECT_EQ(delayed, 0);
}

TEST(DeferredDestruction, TheLastOfTwoGuardsDeletes) {
  int deleted = 0, delayed = 0;
  auto *object = new Tracked(&deleted, &delayed);
  {
    CDestructionGuard outer(object);
    {
      CDestructionGuard inner(object);
      EXPECT_EQ(object->UseCount(), 2);
      object->RequestDestruction();
      EXPECT_TRUE(object->IsDestroyRequested());
      // The hook runs at the request, while both guards are still held, not at the later deletion.
      EXPECT_EQ(delayed, 1);
      object->RequestDestruction();  // a second request changes nothing
      EXPECT_EQ(delayed, 1);
    }
    EXPECT_EQ(deleted, 0);  // the first release leaves it alive
  }
  EXPECT_EQ(deleted, 1);
}

TEST(DeferredDestruction, GuardsWithoutARequestDeleteNothing) {
  int deleted = 0;
  auto *object = new Tracked(&deleted);
  { CDestructionGuard guard(object); }
  EXPECT_EQ(deleted, 0);
  EXPECT_EQ(object->UseCount(), 0);
  object->RequestDestruction();
  EXPECT_EQ(deleted, 1);
  CDestructionGuard none(nullptr);
}

TEST(DeferredDestruction, RequestOnOneThreadWhileOthersHoldGuardsDeletesOnce) {
  // Guards taken and released on many threads while another thread asks for
  // the deletion: exactly one deletion, whoever comes last.
  for (int round = 0; round < 200; ++round) {
    int deleted = 0;
    auto *object = new Tracked(&deleted);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    std::vector<CDestructionGuard *> held(4);
    // One guard per thread keeps the object alive while that thread creates its short-lived ones,
    // even if the request comes first.
    for (auto &h : held) h = new CDestructionGuard(object);  // keep it alive until every thread ran
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        while (!go.load()) {
        }
        for (int i = 0; i < 100; ++i) CDestructionGuard g(object);
        delete held[t];
      });
    }
    std::thread requester([&] {
      while (!go.load()) {
      }
      object->RequestDestruction();
    });
    go = true;
    for (auto &t : threads) t.join();
    requester.join();
    // The joins above make this plain int readable here, whichever thread did the deletion.
    EXPECT_EQ(deleted, 1);
  }
}

struct Failing : QNew {
  // Because this operator new is noexcept, a null result makes the new expression skip the
  // constructor and yield null.
  static void *operator new(std::size_t) noexcept { return nullptr; }
  Failing() { ++constructed; }
  static int constructed;
};
int Failing::constructed = 0;

TEST(QNew, FailedAllocationRunsNoConstructor) {
  Failing *object = new Failing;
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(Failing::constructed, 0);
}

}  // namespace
