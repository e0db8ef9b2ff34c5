// Error values: operations return a Status (or a Result<T>) instead of
// throwing. An error carries its message; wrapping prepends context so the
// outer message ends with the inner one's text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavrick {

class Status {
 public:
  Status() = default;  // success
  static Status Error(std::string message, int code = 0) {
    Status s(std::move(message));
    s.code_ = code;
    return s;
  }

  bool ok() const { return !error_; }
  const std::string& message() const { return message_; }
  // A machine-readable tag for callers that must tell errors apart (a
  // server error number, or a layer's own marker); 0 when untagged.
  int code() const { return code_; }
  // The %v form: the message, or "<nil>" for success.
  std::string ToString() const { return ok() ? "<nil>" : message_; }
  // "<prefix><message>"; success stays success.
  Status Wrap(std::string_view prefix) const {
    if (ok()) return *this;
    return Error(std::string(prefix) + message_, code_);
  }

 private:
  explicit Status(std::string message) : error_(true), message_(std::move(message)) {}
  bool error_ = false;
  int code_ = 0;
  std::string message_;
};

// A value or the error that prevented it.
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Status status) : status_(std::move(status)) {}  // NOLINT
  bool ok() const { return status_.ok(); }
  const Status& status() const { return status_; }
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  T& operator*() { return *value_; }
  T* operator->() { return &*value_; }

 private:
  Status status_;
  std::optional<T> value_;
};

}  // namespace tavrick
