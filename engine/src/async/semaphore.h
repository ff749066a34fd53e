#pragma once

// A counting semaphore taken only without waiting: a caller that finds no
// permit free is refused at once instead of queued.

#include <atomic>
#include <memory>
#include <optional>

namespace zandro::async {

class Semaphore : public std::enable_shared_from_this<Semaphore> {
 public:
  // Returned to the semaphore when dropped.
  class Permit {
   public:
    Permit(Permit&& other) noexcept : owner_(std::move(other.owner_)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (owner_) owner_->available_.fetch_add(1);
    }

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<Semaphore> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<Semaphore> owner_;
  };

  static std::shared_ptr<Semaphore> create(int permits) { return std::shared_ptr<Semaphore>(new Semaphore(permits)); }

  std::optional<Permit> try_acquire() {
    int n = available_.load();
    while (n > 0) {
      if (available_.compare_exchange_weak(n, n - 1)) return Permit(shared_from_this());
    }
    return std::nullopt;
  }

  int available() const { return available_.load(); }

 private:
  explicit Semaphore(int permits) : available_(permits) {}
  std::atomic<int> available_;
};

}  // namespace zandro::async
