// Cancellable contexts: a stop token (cancelled by its owner) and an optional
// deadline. Every blocking wait of the encoder's tasks takes one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>

#include "language_server/browser/browserabstractions/vdp_client/error.h"

namespace vdpclient {

struct Context {
  using Clock = std::chrono::steady_clock;

  std::stop_token stop;
  std::optional<Clock::time_point> deadline;

  // Never cancelled, no deadline.
  static Context Background() { return {}; }
  static Context WithTimeout(Clock::duration d) { return {{}, Clock::now() + d}; }

  bool done() const { return stop.stop_requested() || (deadline && Clock::now() >= *deadline); }
  // "context canceled" or "context deadline exceeded" once done, else no error.
  Error err() const {
    if (stop.stop_requested()) return Error("context canceled");
    if (deadline && Clock::now() >= *deadline) return Error("context deadline exceeded");
    return {};
  }
};

// Waits on `cv` until `ready` holds or `ctx` is done; gives `ready()`.
template <typename Pred>
bool waitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
               const Context& ctx, Pred ready) {
  if (ctx.deadline) return cv.wait_until(lock, ctx.stop, *ctx.deadline, ready);
  return cv.wait(lock, ctx.stop, ready);
}

}  // namespace vdpclient
