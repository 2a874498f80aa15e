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

#include <cassert>
#include <memory>
#include <utility>

#include "binding/python.h"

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

/// The shared owner behind a PyHandle.
class PyOwned {
 public:
  explicit PyOwned(Ref r) : p_(r.release()) {}
  PyOwned(const PyOwned&) = delete;
  PyOwned& operator=(const PyOwned&) = delete;
  ~PyOwned() {
    if (p_ != nullptr) decref_or_defer(p_);
  }
  PyObject* get() const { return p_; }

 private:
  PyObject* p_;
};

using PyHandle = std::shared_ptr<const PyOwned>;

inline PyHandle make_handle(Ref r) { return std::make_shared<const PyOwned>(std::move(r)); }
/// A handle with a new reference to a borrowed object (GIL held).
inline PyHandle handle_from_borrowed(PyObject* p) { return make_handle(Ref::borrow(p)); }

}  // namespace qm::py
