#include "core/async_lock.h"

#include <atomic>
#include <mutex>

namespace kv::shell {

std::shared_ptr<void> AsyncLock::enqueue(Waiter grant) {
  auto ticket = std::make_shared<Waiter>(std::move(grant));
  std::unique_lock l(mu_);
  if (!held_) {
    held_ = true;
    l.unlock();
    (*ticket)(true);
  } else {
    waiters_.push_back(ticket);
  }
  return ticket;
}

void AsyncLock::cancel(const std::shared_ptr<void>& ticket) {
  std::unique_lock l(mu_);
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (*it == ticket) {
      auto w = *it;
      waiters_.erase(it);
      l.unlock();
      (*w)(false);
      return;
    }
  }
}

void AsyncLock::release() {
  std::unique_lock l(mu_);
  if (waiters_.empty()) {
    held_ = false;
    return;
  }
  auto next = waiters_.front();
  waiters_.pop_front();
  l.unlock();
  (*next)(true);
}

asio::awaitable<AsyncLock::Holding> AsyncLock::acquire() {
  const auto frame_ex = co_await asio::this_coro::executor;
  // The closure holds pointers to this frame's locals, not copies: GCC 12 relocates a
  // closure temporary of a co_await expression bitwise (see the dispatcher).
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(
      [pex = &frame_ex, self = this](auto handler) {
        auto ex = *pex;
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        auto once = std::make_shared<std::atomic<bool>>(false);
        // The slot is set before the lock can grant: a grant runs the handler on another
        // worker at once, and the handler clears the slot (a data race otherwise). A
        // cancellation that comes before the ticket exists is applied as soon as it does.
        struct Pending {
          std::mutex mu;
          std::shared_ptr<void> ticket;
          bool cancelled = false;
        };
        auto pending = std::make_shared<Pending>();
        if (slot.is_connected()) {
          slot.assign([self, pending](asio::cancellation_type) {
            std::shared_ptr<void> t;
            {
              std::lock_guard l(pending->mu);
              pending->cancelled = true;
              t = pending->ticket;
            }
            if (t) self->cancel(t);
          });
        }
        auto ticket = self->enqueue([h, ex, once](bool granted) {
          if (once->exchange(true)) return;
          asio::post(ex, [h, granted] {
            (*h)(granted ? std::error_code{} : std::make_error_code(std::errc::operation_canceled));
          });
        });
        bool cancelled;
        {
          std::lock_guard l(pending->mu);
          pending->ticket = ticket;
          cancelled = pending->cancelled;
        }
        if (cancelled) self->cancel(ticket);
      },
      asio::use_awaitable);
  co_return Holding(static_cast<void*>(this), [](void* self) { static_cast<AsyncLock*>(self)->release(); });
}

}  // namespace kv::shell
