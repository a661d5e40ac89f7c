// CPfChanException: thrown by channel constructors and connect steps right
// after the failure was reported, and caught by the factories (and a few
// named catchers); it never crosses the C interface. Thrown by value,
// caught by reference.
#pragma once

#include <string>

class CPfChanException {
 public:
  CPfChanException(int code, const char *text) : code(code), text(text ? text : "") {}
  CPfChanException(const CPfChanException &) = default;

  int code;
  std::string text;
};
