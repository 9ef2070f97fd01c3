#pragma once
#include <stdexcept>
#include <string>

namespace corvane {

// Root of the library's own errors; the message is the fixed text callers and peers see.
class EkfxException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raised by the platform when the peer went away; intake lets these pass silently.
class EkfxSilentException : public EkfxException {
 public:
  using EkfxException::EkfxException;
};

class EkfxConnClosedGracefully : public EkfxSilentException {
 public:
  EkfxConnClosedGracefully() : EkfxSilentException("Connection Closed Gracefully.") {}
};

class EkfxSocketError : public EkfxException {
 public:
  EkfxSocketError(const std::string& msg, int err) : EkfxException(msg), error_(err) {}
  int LastError() const { return error_; }

 private:
  int error_;
};

class EkfxStreamError : public EkfxException {
 public:
  using EkfxException::EkfxException;
};

class EkfxListError : public EkfxException {
 public:
  using EkfxException::EkfxException;
};

}  // namespace corvane
