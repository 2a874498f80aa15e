#pragma once
// Mutex and reader-writer lock over a value, poisoned when a panic unwinds
// while a writer holds them: every later acquisition then panics.

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "util/lock_rank.h"
#include "util/panic.h"

namespace qm {

/// Base of the errors that are reported to the caller rather than invariant
/// violations (a Python exception already set, memory or ids running out).
/// A guard released while only such an error unwinds does not poison its
/// lock: the lock stays usable, as after an early return. Code that changes
/// a structure undoes its partial work when one of them interrupts it
/// (oom::undo_on_failure), so what the lock guards stays consistent. Counts its live objects per
/// thread, which is how a guard tells what is unwinding through it.
class RecoverableError {
 public:
  RecoverableError() noexcept { ++live_; }
  RecoverableError(const RecoverableError&) noexcept { ++live_; }
  RecoverableError& operator=(const RecoverableError&) noexcept = default;
  ~RecoverableError() { --live_; }
  static int live() { return live_; }

 private:
  static inline thread_local int live_ = 0;
};

namespace sync_detail {
/// Taken when a guard is acquired; tells at release whether an exception
/// that should poison the lock is unwinding through the guard: one more
/// exception is in flight than at acquisition, and it is not one more
/// RecoverableError.
class UnwindWatch {
 public:
  UnwindWatch() : exceptions_(std::uncaught_exceptions()), recoverable_(RecoverableError::live()) {}
  bool poisoning() const {
    return std::uncaught_exceptions() > exceptions_ && RecoverableError::live() <= recoverable_;
  }

 private:
  int exceptions_;
  int recoverable_;
};

/// What Mutex and RwLock share: the lock, the poison flag and the lock's
/// place in the lock order (util/lock_rank.h; kept only in builds with
/// QUILLMERE_LOCK_RANKS).
template <class M>
class LockState {
 public:
  bool is_poisoned() const { return poisoned_.load(std::memory_order_relaxed); }
  void set_rank([[maybe_unused]] uint32_t rank) {
#ifdef QUILLMERE_LOCK_RANKS
    rank_ = rank;
#endif
  }
  uint32_t rank() const {
#ifdef QUILLMERE_LOCK_RANKS
    return rank_;
#else
    return lock_rank::kUnranked;
#endif
  }

 protected:
  LockState() = default;
  /// Fails an acquisition that found the lock poisoned: releases it again.
  void check(const char* message) const {
    if (is_poisoned()) {
      mutex_.unlock();
      throw Panic(message);
    }
  }

  mutable M mutex_;
  std::atomic<bool> poisoned_{false};
#ifdef QUILLMERE_LOCK_RANKS
  uint32_t rank_ = lock_rank::kUnranked;
#endif
};

/// The exclusive hold of a Mutex, or of a RwLock's write side. Released at
/// the end of its life or by unlock(); poisons the lock if an exception
/// other than a RecoverableError is unwinding through the release.
template <class Lock, class T>
class ExclusiveGuard {
 public:
  ExclusiveGuard(ExclusiveGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)), watch_(o.watch_) {}
  ExclusiveGuard(const ExclusiveGuard&) = delete;
  ExclusiveGuard& operator=(const ExclusiveGuard&) = delete;
  ExclusiveGuard& operator=(ExclusiveGuard&&) = delete;
  ~ExclusiveGuard() { unlock(); }

  T& operator*() const { return l_->value_; }
  T* operator->() const { return &l_->value_; }
  bool owns() const { return l_ != nullptr; }
  void unlock() {
    if (l_ == nullptr) return;
    if (watch_.poisoning()) l_->poisoned_.store(true, std::memory_order_relaxed);
    lock_rank::released(l_->rank());
    l_->mutex_.unlock();
    l_ = nullptr;
  }

 private:
  friend Lock;
  explicit ExclusiveGuard(Lock* l) : l_(l) {}
  Lock* l_;
  UnwindWatch watch_;
};

}  // namespace sync_detail

/// A mutex in one 32-bit word, for locks there is one of per object: free,
/// held, or held with waiters (who sleep on the word). Not recursive.
class CompactMutex {
 public:
  CompactMutex() = default;
  CompactMutex(const CompactMutex&) = delete;
  CompactMutex& operator=(const CompactMutex&) = delete;

  bool try_lock() noexcept {
    uint32_t expected = kFree;
    return state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void lock() noexcept {
    uint32_t seen = kFree;
    if (state_.compare_exchange_strong(seen, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) return;
    // Contended: mark the word as having waiters, then sleep until it is
    // released; whoever takes it this way keeps the mark, so that its own
    // release wakes the next waiter.
    if (seen != kContended) seen = state_.exchange(kContended, std::memory_order_acquire);
    while (seen != kFree) {
      state_.wait(kContended, std::memory_order_relaxed);
      seen = state_.exchange(kContended, std::memory_order_acquire);
    }
  }
  void unlock() noexcept {
    if (state_.exchange(kFree, std::memory_order_release) == kContended) state_.notify_one();
  }

 private:
  static constexpr uint32_t kFree = 0, kHeld = 1, kContended = 2;
  std::atomic<uint32_t> state_{kFree};
};

/// A value behind a mutex. lock() panics with `message` if the mutex is poisoned.
template <class T, class M = std::mutex>
class Mutex : public sync_detail::LockState<M> {
  using Base = sync_detail::LockState<M>;
  using Base::check;
  using Base::mutex_;

 public:
  using Base::rank;
  using Guard = sync_detail::ExclusiveGuard<Mutex, T>;

  template <class... Args>
  explicit Mutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  Guard lock(const char* message = kPoisonedLockMessage) {
    lock_rank::check(rank());
    mutex_.lock();
    check(message);
    lock_rank::acquired(rank());
    return Guard(this);
  }
  /// Empty when another thread holds the mutex.
  std::optional<Guard> try_lock(const char* message = kPoisonedLockMessage) {
    if (!mutex_.try_lock()) return std::nullopt;
    check(message);
    lock_rank::acquired(rank());
    return Guard(this);
  }

  /// The value without locking. Only for callers that hold another guarantee
  /// that nobody mutates it (documented at each use).
  T& unsynchronized() { return value_; }
  const T& unsynchronized() const { return value_; }

 private:
  friend Guard;
  T value_;
};

/// A value behind a reader-writer lock; a panic under a write guard poisons it.
template <class T>
class RwLock : public sync_detail::LockState<std::shared_mutex> {
 public:
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    ~ReadGuard() { unlock(); }
    const T& operator*() const { return l_->value_; }
    const T* operator->() const { return &l_->value_; }
    void unlock() {
      if (l_ == nullptr) return;
      lock_rank::released(l_->rank());
      l_->mutex_.unlock_shared();
      l_ = nullptr;
    }

   private:
    friend class RwLock;
    explicit ReadGuard(const RwLock* l) : l_(l) {}
    const RwLock* l_;
  };
  using WriteGuard = sync_detail::ExclusiveGuard<RwLock, T>;

  template <class... Args>
  explicit RwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  ReadGuard read() const {
    lock_rank::check(rank());
    mutex_.lock_shared();
    check_shared();
    lock_rank::acquired(rank());
    return ReadGuard(this);
  }
  WriteGuard write() {
    lock_rank::check(rank());
    mutex_.lock();
    check(kPoisonedLockMessage);
    lock_rank::acquired(rank());
    return WriteGuard(this);
  }
  std::optional<ReadGuard> try_read() const {
    if (!mutex_.try_lock_shared()) return std::nullopt;
    check_shared();
    lock_rank::acquired(rank());
    return ReadGuard(this);
  }
  std::optional<WriteGuard> try_write() {
    if (!mutex_.try_lock()) return std::nullopt;
    check(kPoisonedLockMessage);
    lock_rank::acquired(rank());
    return WriteGuard(this);
  }

 private:
  friend WriteGuard;
  void check_shared() const {
    if (is_poisoned()) {
      mutex_.unlock_shared();
      throw Panic(kPoisonedLockMessage);
    }
  }
  T value_;
};

}  // namespace qm
