// A request lane on the test thread's loop, with an owner that records what
// the lane tells it (connect events, answers 200, registrations, error
// reports) and takes every body the lane's inner server holds.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <conduo/command_analyzer.h>

#include "fake_web_server.h"
#include "http_test_support.h"
#include "http_tunnel/http_bunch.h"
#include "http_tunnel/http_one_way_channel.h"
#include "stage.h"
#include "test_transport.h"

namespace http_test {

// The lane's owner: a channel end (the error owner) that also hears of
// registrations.
class LaneOwner : public test_support::TestClient, public CHttpRegistrationOwner {
 public:
  LaneOwner(const CConduoCommandAnalyzer &analyzer, std::vector<test_support::Reported> *errors)
      : TestClient(analyzer, errors, test_support::record_error) {}
  void OnRegistered() override { ++registered; }

  static int OnResponse(void *arg) {
    auto *owner = static_cast<LaneOwner *>(arg);
    ++owner->responses;
    char *data = nullptr;
    for (int n; (n = owner->lane->InnerReceiveMessageEx(&data)) >= 0;) owner->messages.emplace_back(data, n);
    if (owner->onResponse) owner->onResponse();
    return 0;
  }
  static int OnConnect(void *arg, int event) {
    static_cast<LaneOwner *>(arg)->events.push_back(event);
    return 0;
  }

  CHttpOneWayChannel *lane = nullptr;
  int registered = 0;
  int responses = 0;
  std::vector<int> events;
  std::vector<std::string> messages;  // what the owner took from the inner server
  std::function<void()> onResponse;
};

class LaneTest : public test_support::LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    StartThread();
  }
  void TearDown() override {
    Drop();
    LoopTest::TearDown();
  }
  // Destroys the lane and its owner.
  void Drop() {
    if (owner && owner->lane) owner->lane->RequestDestruction();
    if (owner) owner->RequestDestruction();
    owner = nullptr;
  }

  // The owner's connection string: the web server, the attribute file and
  // the items of the bunch header.
  std::string OwnerString(const std::string &host, uint16_t port) {
    return "(-server_type=12)(-server_name=" + host + ")(-server_port=" + std::to_string(port) +
           ")(-configure_path=" + configurePath + ")(-http_nd_port=7001)(-http_dummy_port=7002)"
           "(-http_section_name=sec)(-http_acceptor_name=acc)";
  }
  void Attributes(const std::string &text) { configurePath = attributes_file(dir, "attributes.ini", text); }

  // A lane on `ownerString`; false when the construction failed.
  bool Make(const std::string &ownerString, int flags = 0) {
    CConduoCommandAnalyzer analyzer(ownerString.c_str());
    owner = new LaneOwner(analyzer, &errors);
    try {
      owner->lane = new CHttpOneWayChannel(&analyzer, owner, LaneOwner::OnResponse, owner, owner,
                                           LaneOwner::OnConnect, flags);
    } catch (const CPfChanException &) {
      return false;
    }
    return true;
  }
  CHttpOneWayChannel *Lane() { return owner->lane; }

  // Runs the loop until the owner has heard connect events.
  bool Connected() {
    return RunUntil([&] { return !owner->events.empty(); }) && owner->events == std::vector<int>{1};
  }
  // A request of one message record, handed to the lane.
  int Post(const std::string &message, uint64_t sequence = 1) {
    CHttpBunch bunch;
    int length = static_cast<int>(message.size());
    void *part = const_cast<char *>(message.data());
    char sender[] = "SenderSenderSender0123==";
    EXPECT_EQ(bunch.AddMessage(1, &length, &part, sender, sequence), 0);
    int result = Lane()->PostMessage(0, bunch.GetCount(), bunch.GetLengths(), bunch.GetBuffers());
    if (result == CHttpOneWayChannel::kBusy)
      bunch.Free();  // nothing was taken
    bunch.Attach(0, nullptr, nullptr);
    return result;
  }
  // Runs the loop until the web server has `n` requests.
  bool Requests(FakeWebServer &web, std::size_t n) {
    return web.WaitRequests(n, [&] { ivo_response_loop_run_once(loop, 10); });
  }
  // Waits for `responses` answers 200, each with its body taken.
  bool Answered(int responses) {
    // An owner takes the body before it hands over the next request.
    bool answered = RunUntil([&] {
      return owner->responses >= responses && owner->messages.size() >= static_cast<std::size_t>(responses);
    });
    if (!answered) ADD_FAILURE() << "reports: " << Reports();
    return answered;
  }
  std::string Reports() const {
    std::string all;
    for (const test_support::Reported &r : errors) all += std::to_string(r.code) + " " + r.text + "; ";
    return all;
  }
  bool Reported(int code) {
    for (const test_support::Reported &r : errors)
      if (r.code == code) return true;
    return false;
  }

  test_support::TempDir dir;
  std::string configurePath = attributes_file(dir, "attributes.ini", "");
  LaneOwner *owner = nullptr;
};

}  // namespace http_test
