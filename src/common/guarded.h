#pragma once
// Fields and the lock that guards them as one: the fields are reached only through a guard that
// holds the lock, so no read or change can forget it.
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace tavrin::common {

template <class T, class Mutex = std::mutex>
class Guarded {
 public:
  // The value while the lock is held; the lock goes with the guard.
  template <class V, class Lock>
  class Access {
   public:
    Access(Lock lock, V& value) : lock_(std::move(lock)), value_(&value) {}
    V* operator->() const { return value_; }
    V& operator*() const { return *value_; }
    // The held lock, for a condition variable's wait; the value is reached again after the wait.
    Lock& uniqueLock() { return lock_; }

   private:
    Lock lock_;
    V* value_;
  };
  using Locked = Access<T, std::unique_lock<Mutex>>;
  using ConstLocked = Access<const T, std::unique_lock<Mutex>>;
  using SharedLocked = Access<const T, std::shared_lock<Mutex>>;

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  [[nodiscard]] Locked lock() { return Locked(std::unique_lock(mu_), value_); }
  [[nodiscard]] ConstLocked lock() const { return ConstLocked(std::unique_lock(mu_), value_); }
  // Read access beside other readers, for a shared mutex.
  [[nodiscard]] SharedLocked lockShared() const requires requires(Mutex& m) { m.lock_shared(); }
  { return SharedLocked(std::shared_lock(mu_), value_); }

 private:
  mutable Mutex mu_;
  T value_{};
};

}  // namespace tavrin::common
