// Bounded first-in first-out queues between tasks, and a one-shot signal.
//
// The sender closes a queue to mark the end; the receiver may close it too,
// to say it takes nothing more: later sends then fail at once instead of
// waiting for room that never comes.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "language_server/browser/browserabstractions/vdp_client/context.h"

namespace encoder {

using vdpclient::Context;

template <typename T>
class Chan {
 public:
  explicit Chan(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Waits while the queue is full. False (and `v` dropped) when the queue is
  // closed or `ctx` is done first.
  bool send(T v, const Context& ctx = {}) {
    std::unique_lock lock(mu_);
    if (!vdpclient::waitUntil(cv_, lock, ctx, [&] { return closed_ || items_.size() < capacity_; }))
      return false;
    if (closed_) return false;
    items_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }

  // Waits while the queue is empty. Nothing once it is closed and drained, or
  // when `ctx` is done first.
  std::optional<T> recv(const Context& ctx = {}) {
    std::unique_lock lock(mu_);
    if (!vdpclient::waitUntil(cv_, lock, ctx, [&] { return closed_ || !items_.empty(); }))
      return std::nullopt;
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return v;
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_;
  size_t capacity_;
  bool closed_ = false;
};

// Closed once; waiters wake when it is.
class Signal {
 public:
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // True when closed before `ctx` is done.
  bool wait(const Context& ctx = {}) {
    std::unique_lock lock(mu_);
    return vdpclient::waitUntil(cv_, lock, ctx, [&] { return closed_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool closed_ = false;
};

}  // namespace encoder
