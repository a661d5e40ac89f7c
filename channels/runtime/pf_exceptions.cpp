// The exported exception classes. The library itself never creates them;
// programs derive their own exceptions from them.

#include <conduo/conduo.h>

CPfBaseException::CPfBaseException() = default;
CPfBaseException::CPfBaseException(const CPfBaseException &) {}
CPfBaseException::~CPfBaseException() = default;
CPfBaseException &CPfBaseException::operator=(const CPfBaseException &) { return *this; }
char *CPfBaseException::operator*() { return GetText(); }

CPfSystemException::~CPfSystemException() = default;
CPfSystemException &CPfSystemException::operator=(const CPfSystemException &other) {
  code = other.code;
  systemError = other.systemError;
  return *this;
}

CPfOsToCppExp &CPfOsToCppExp::operator=(const CPfOsToCppExp &other) {
  exceptionCode = other.exceptionCode;
  return *this;
}
