#pragma once

// A mutual-exclusion lock that a task can hold across waits: lock() suspends
// instead of blocking the thread, and the returned guard unlocks when dropped.

#include <memory>
#include <mutex>

#include "async/notify.h"

namespace zandro::async {

class Mutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_) owner_->unlock();
    }

   private:
    friend class Mutex;
    explicit Guard(Mutex* owner) : owner_(owner) {}
    Mutex* owner_;
  };

  Task<Guard> lock() {
    while (true) {
      uint64_t generation;
      {
        std::lock_guard l(mutex_);
        if (!locked_) {
          locked_ = true;
          co_return Guard(this);
        }
        generation = notify_.generation();
      }
      co_await notify_.wait(generation);
    }
  }

 private:
  void unlock() {
    {
      std::lock_guard l(mutex_);
      locked_ = false;
    }
    notify_.notify_all();
  }

  std::mutex mutex_;
  bool locked_ = false;
  Notify notify_;
};

// A value behind an async Mutex.
template <class T>
class Locked {
 public:
  class Access {
   public:
    T& operator*() { return *value_; }
    T* operator->() { return value_; }

   private:
    friend class Locked;
    Access(Mutex::Guard guard, T* value) : guard_(std::move(guard)), value_(value) {}
    Mutex::Guard guard_;
    T* value_;
  };

  Task<Access> lock() {
    auto guard = co_await mutex_.lock();
    co_return Access(std::move(guard), &value_);
  }

 private:
  Mutex mutex_;
  T value_{};
};

}  // namespace zandro::async
