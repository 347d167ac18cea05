#pragma once
// Typed failures of an HTTP exchange, shared by every client of the network.

#include <stdexcept>
#include <string>

namespace pelloran::support {

// The server answered with a status that the caller treats as failure.
class HttpStatusError : public std::runtime_error {
 public:
  HttpStatusError(int status, const std::string& what_text)
      : std::runtime_error(what_text), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// No HTTP response at all: connection refused or lost, name resolution, time-out, TLS.
class TransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// No response within the time-out (connecting, or a pause in the flow of bytes).
class TimeoutError : public TransportError {
 public:
  using TransportError::TransportError;
};

}  // namespace pelloran::support
