// How an operation that can fail says why: Result for one that gives nothing else, Outcome<T>
// for one that gives a T. Either is ok, or failed with the reason in words, as the log, the
// panel and the tests show it ("No such file or directory", "in use by another program",
// "the mount must begin with \"/\""). A failure carries its reason (one made with an empty
// reason still is a failure); an ok one has none.
#pragma once

#include <optional>
#include <string>
#include <utility>

class Result {
 public:
  // Ok.
  Result() = default;
  static Result failure(std::string reason) { return Result(std::move(reason)); }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  // Why it failed; empty when ok.
  const std::string& reason() const { return reason_; }

 private:
  explicit Result(std::string reason) : failed_(true), reason_(std::move(reason)) {}

  bool failed_ = false;
  std::string reason_;
};

template <class T>
class Outcome {
 public:
  // Ok, with its value.
  Outcome(T value) : value_(std::move(value)) {}  // NOLINT: an ok outcome is its value
  static Outcome failure(std::string reason) { return Outcome(Failed{std::move(reason)}); }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  // The value. REQUIRES: ok().
  const T& value() const& { return *value_; }
  T& value() & { return *value_; }
  T&& value() && { return std::move(*value_); }
  const T* operator->() const { return &*value_; }
  const T& operator*() const { return *value_; }
  // Why it failed; empty when ok.
  const std::string& reason() const { return reason_; }
  // The Result alone, without the value.
  Result result() const { return ok() ? Result() : Result::failure(reason_); }

 private:
  struct Failed {
    std::string reason;
  };
  explicit Outcome(Failed failed) : reason_(std::move(failed.reason)) {}

  std::optional<T> value_;
  std::string reason_;
};
