// A stand-in for the web server and its tunnel extension, on a thread of
// its own with plain sockets: it answers the far side's POST requests the
// way the tunnel expects of its far end.
//
// - Every record of a request goes, as one TCP frame, to 127.0.0.1 at the
//   port that the request's bunch header names (the web-server side's ND or
//   Dummy port).
// - A registration ("?type=dummy") gets the reply connection string appended
//   to its record: a listener of this extension. The answer is a 200 with a
//   chunked body that never ends: every message posted to the reply string
//   goes back to the far receiver as one chunk.
// - A data request ("?type=nd") is answered 200 with the body "OK" (or the
//   body set with SetDataAnswer or SetEchoAnswers).
// Answers can be held back and released, to make the far side wait.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace http_test {

struct ReceivedRecord {
  std::string senderId;
  uint64_t sequence = 0;
  std::string payload;  // what follows the message header
};

struct ReceivedRequest {
  std::string requestLine;
  std::string header;  // everything up to the empty line
  int contentLength = -1;
  std::string body;
  int bunchPort = -1;
  std::string sectionName, acceptorName;
  std::vector<ReceivedRecord> records;
  bool registration = false;
};

class TestWebExtension {
 public:
  TestWebExtension();
  ~TestWebExtension();
  TestWebExtension(const TestWebExtension &) = delete;
  TestWebExtension &operator=(const TestWebExtension &) = delete;

  uint16_t Port() const { return port; }

  // What came in so far (copies).
  std::vector<ReceivedRequest> Requests();
  std::vector<ReceivedRequest> DataRequests();
  std::vector<ReceivedRequest> Registrations();
  // The bodies of the frames posted to the reply strings, in arrival order.
  std::vector<std::string> ReplyMessages();
  // Connections the far side has open now.
  int OpenConnections();

  // While held, answers wait (records are passed on at once all the same).
  void HoldDataAnswers(bool hold);
  void HoldRegistrationAnswers(bool hold);
  void SetDataAnswer(const std::string &body);
  // Each data request is answered with the payload of its first record.
  void SetEchoAnswers(bool echo);

 private:
  struct Connection {
    int fd = -1;
    std::string input;
  };
  struct ReplyLink {
    int listener = -1;
    uint16_t port = 0;
    int stream = -1;  // the registration connection its messages go to
  };

  void Run();
  void Wake();
  void ReadRequests(Connection &c);
  bool Handle(Connection &c, const std::string &header, const std::string &body);
  bool Forward(int targetPort, const std::string &frame);
  void Answer(int fd, bool registration, const std::string &body);
  void ReadReplies(Connection &c, int stream);
  void CloseConnection(int fd);

  uint16_t port = 0;
  int listener = -1;
  int wakeRead = -1, wakeWrite = -1;
  std::thread thread;

  std::mutex lock;  // guards everything below
  bool stopping = false;
  std::vector<ReceivedRequest> requests;
  std::vector<std::string> replyMessages;
  bool holdData = false, holdRegistration = false;
  struct Held {
    int fd;
    std::string body;
  };
  std::vector<Held> heldData, heldRegistration;  // connections waiting for an answer
  std::string dataAnswer = "OK";
  bool echo = false;
  std::map<int, Connection> connections;        // far side's HTTP connections
  std::map<int, int> targets;                   // port -> connection to the web-server side
  std::map<std::string, ReplyLink> replyLinks;  // by the receiver's uuid
  std::map<int, Connection> replyConnections;   // accepted on a reply listener
  std::map<int, std::string> replyOwner;        // reply connection -> uuid
};

}  // namespace http_test
