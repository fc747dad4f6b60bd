// The process-wide store behind interception_status: the last full result for 10 s,
// one refresher at a time, waiters for the first result, and a generation that keeps
// a result taken before an invalidation out of the cache. The probe and the clock are
// injectable so tests can drive refreshes and invalidations by hand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "kv/intercept/intercept.h"

namespace kv::intercept {

class StatusCache {
 public:
  using Probe = std::function<InterceptStatus()>;
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  StatusCache(Probe probe, Now now);

  InterceptStatus get(bool peek);
  void invalidate();

 private:
  Probe probe_;
  Now now_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::optional<InterceptStatus> value_;
  std::chrono::steady_clock::time_point stored_at_{};
  std::uint64_t generation_ = 0;
  bool refreshing_ = false;
  std::uint32_t wake_count_ = 0;
};

}  // namespace kv::intercept
