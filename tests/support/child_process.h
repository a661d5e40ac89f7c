// A program run by a test, with its standard input and its merged standard
// output and error on pipes. The program is killed when the object goes.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace test_support {

class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string> &argv);  // throws when it cannot start
  ~ChildProcess();
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

  void Write(const std::string &text);
  void CloseInput();
  // Reads what the program wrote, without waiting.
  const std::string &Output();
  // Reads until the output holds `text` or the program's output ends, waiting
  // at most `limitMs` in all; true when found.
  bool WaitFor(const std::string &text, int limitMs = 10000);
  int outputFd() const { return out_; }
  pid_t pid() const { return pid_; }
  // Exit status as waitpid gives it. With `limitMs`, a program that has not
  // ended by then is killed first.
  int Wait(int limitMs = -1);
  void Kill();  // SIGKILL now; returns once the program is gone

 private:
  bool ReadSome(int waitMs);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string output_;
};

}  // namespace test_support
