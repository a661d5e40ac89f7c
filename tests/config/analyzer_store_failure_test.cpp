// When no configuration store can be had, an analyzer is empty: it answers
// the defaults and holds no text of another analyzer's store.
//
// The store is the only thing the library allocates with the non-throwing
// operator new; this program replaces that operator so that it can fail on
// demand.
#include <gtest/gtest.h>

#include <conduo/command_analyzer.h>

#include <cstddef>
#include <memory>
#include <new>

namespace {
bool g_failNothrowNew = false;
int g_failedAllocations = 0;
}  // namespace

void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
  if (g_failNothrowNew) {
    ++g_failedAllocations;
    return nullptr;
  }
  try {
    return ::operator new(size);  // the ordinary operator, so that delete matches it
  } catch (...) {
    return nullptr;
  }
}

namespace {

using A = CConduoCommandAnalyzer;

class StoreFailure : public ::testing::Test {
 protected:
  void TearDown() override { g_failNothrowNew = false; }

  // Runs `step` while store creation fails, and checks that it was tried.
  template <typename Step>
  void without_stores(Step step) {
    g_failedAllocations = 0;
    g_failNothrowNew = true;
    step();
    g_failNothrowNew = false;
    ASSERT_GT(g_failedAllocations, 0) << "the step created no store";
  }

  static void expect_empty(const A &a) {
    EXPECT_EQ(a.GetChannelType(), 4294967295u);
    EXPECT_EQ(a.GetServerPortNumber(), 0);
    EXPECT_EQ(a.GetServerName(), nullptr);
    EXPECT_EQ(a.GetUserExtraData(), nullptr);
    EXPECT_STREQ(a.GetConnectionString(), "");
    EXPECT_EQ(a.IsConnectionStringForClientValid(), 0);
  }
};

TEST_F(StoreFailure, AssignmentLeavesAnEmptyTargetThatOutlivesTheSource) {
  auto source = std::make_unique<A>("(-server_type=8)(-server_port=5000)(-server_name=host)");
  A target("(-server_port=1)(-user_extra_data=old)");
  without_stores([&] { target = *source; });
  source.reset();  // a text left pointing into the source's store would now dangle
  expect_empty(target);
}

TEST_F(StoreFailure, CopyConstructionGivesAnEmptyCopy) {
  A source("(-server_name=host)");
  std::unique_ptr<A> copy;
  without_stores([&] { copy = std::make_unique<A>(source); });
  expect_empty(*copy);
  EXPECT_STREQ(source.GetServerName(), "host");
}

TEST_F(StoreFailure, ConstructionGivesAnEmptyAnalyzer) {
  std::unique_ptr<A> analyzer;
  without_stores([&] { analyzer = std::make_unique<A>("(-server_type=8)(-server_name=host)"); });
  expect_empty(*analyzer);
}

}  // namespace
