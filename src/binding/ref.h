#pragma once
// Owned and shared handles to Python objects.
//
//  - `Ref`: one owned strong reference; needs the GIL for every count change.
//  - `PyHandle`: a shared, thread-safe owner of one strong reference. Copying
//    and dropping it never touch the Python count; the last drop releases the
//    reference directly when the GIL is held and it is safe to run Python code,
//    and through the deferred-decref queue otherwise (see gil.h).
//
// Borrowed references are plain `PyObject*`.

#include <atomic>
#include <cassert>
#include <cstddef>
#include <memory>
#include <utility>

#include "binding/python.h"
#include "util/cell_pool.h"

namespace qm::py {

#ifndef NDEBUG
#define QM_ASSERT_GIL() assert(PyGILState_Check())
#else
#define QM_ASSERT_GIL() ((void)0)
#endif

class Ref {
 public:
  Ref() = default;
  /// Takes over a new reference (may be null).
  static Ref steal(PyObject* p) { return Ref(p); }
  /// Takes a new reference to a borrowed object (may be null).
  static Ref borrow(PyObject* p) {
    QM_ASSERT_GIL();
    Py_XINCREF(p);
    return Ref(p);
  }
  Ref(const Ref& o) : p_(o.p_) {
    QM_ASSERT_GIL();
    Py_XINCREF(p_);
  }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { reset(); }

  PyObject* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  /// Gives up ownership: the caller now owns the reference.
  [[nodiscard]] PyObject* release() { return std::exchange(p_, nullptr); }
  void reset() {
    if (p_ != nullptr) {
      QM_ASSERT_GIL();
      Py_DECREF(std::exchange(p_, nullptr));
    }
  }

 private:
  explicit Ref(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

/// Releases one reference: now when safe, else through the deferred queue.
void decref_or_defer(PyObject* p) noexcept;

/// The cells of the owners below. Owners are only made with the GIL held,
/// which is what serialises the pool's takers (util/cell_pool.h).
inline constinit CellPool owner_cells;

/// The shared owner behind PyHandles: the reference and the count of the
/// handles that share it. One per value: it lives in a 16-byte pool cell
/// rather than a 32-byte heap block.
class PyOwned {
 public:
  static void* operator new(size_t size) {
    assert(size == CellPool::kCellBytes);
    QM_ASSERT_GIL();
    (void)size;
    return owner_cells.take();
  }
  static void operator delete(void* p) noexcept { owner_cells.give(p); }

  explicit PyOwned(Ref r) : p_(r.release()) {}
  PyOwned(const PyOwned&) = delete;
  PyOwned& operator=(const PyOwned&) = delete;
  ~PyOwned() {
    if (p_ != nullptr) decref_or_defer(p_);
  }
  PyObject* get() const { return p_; }

 private:
  friend class PyHandle;
  PyObject* p_;
  mutable std::atomic<long> handles_{1};
};

/// A counted pointer to a PyOwned, one word wide (values hold one each).
/// Copies and drops are atomic, on any thread; the last drop deletes the
/// owner, which releases the reference (see above).
class PyHandle {
 public:
  PyHandle() noexcept = default;
  PyHandle(std::nullptr_t) noexcept {}  // NOLINT(google-explicit-constructor)
  PyHandle(const PyHandle& o) noexcept : p_(o.p_) {
    if (p_ != nullptr) p_->handles_.fetch_add(1, std::memory_order_relaxed);
  }
  PyHandle(PyHandle&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  PyHandle& operator=(PyHandle o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~PyHandle() { reset(); }

  void reset() noexcept {
    const PyOwned* p = std::exchange(p_, nullptr);
    if (p != nullptr && p->handles_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete p;
  }
  const PyOwned* get() const noexcept { return p_; }
  const PyOwned* operator->() const noexcept { return p_; }
  const PyOwned& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  /// The handles sharing the owner (0 for none); exact only while no other
  /// thread copies or drops one.
  long use_count() const noexcept { return p_ != nullptr ? p_->handles_.load(std::memory_order_acquire) : 0; }
  friend bool operator==(const PyHandle& a, const PyHandle& b) noexcept { return a.p_ == b.p_; }

 private:
  friend PyHandle make_handle(Ref r);
  explicit PyHandle(const PyOwned* p) noexcept : p_(p) {}
  const PyOwned* p_ = nullptr;
};

static_assert(sizeof(PyHandle) == sizeof(void*));
static_assert(sizeof(PyOwned) == CellPool::kCellBytes);

/// A handle taking over `r` (the reference stays with `r` if this throws).
inline PyHandle make_handle(Ref r) { return PyHandle(new PyOwned(std::move(r))); }
/// A handle with a new reference to a borrowed object (GIL held).
inline PyHandle handle_from_borrowed(PyObject* p) { return make_handle(Ref::borrow(p)); }

}  // namespace qm::py
