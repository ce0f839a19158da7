// Error values of the encoder: a failure is a text; a caller adds context by
// wrapping it with a short lower-case phrase ("phrase: cause").
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace vdpclient {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : failed_(true), text_(std::move(text)) {}

  explicit operator bool() const { return failed_; }
  const std::string& text() const { return text_; }

  Error wrap(std::string_view phrase) const {
    return Error(std::string(phrase) + ": " + text_);
  }

 private:
  bool failed_ = false;
  std::string text_;
};

// A value or the error that prevented it.
template <typename T>
struct Result {
  Result(T v) : value(std::move(v)) {}  // NOLINT: implicit on purpose
  Result(Error e) : err(std::move(e)) {}  // NOLINT
  bool ok() const { return !err; }
  T value{};
  Error err;
};

}  // namespace vdpclient
