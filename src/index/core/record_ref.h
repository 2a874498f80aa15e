#pragma once
// IndexableRef: a counted pointer to an object's native record (record.h).
// The Python object and every engine-side copy (item tables, indexable
// values) share the one record through it. The count is atomic: references
// may be taken and dropped on any thread, with or without the GIL.

#include <cstddef>
#include <utility>

namespace qm {

struct Indexable;

namespace record_ref_detail {
// Defined with the record (record.cpp): the record type is incomplete here.
void retain(const Indexable* record) noexcept;
void release(const Indexable* record) noexcept;
}  // namespace record_ref_detail

class IndexableRef {
 public:
  IndexableRef() noexcept = default;
  IndexableRef(std::nullptr_t) noexcept {}
  IndexableRef(const IndexableRef& o) noexcept : p_(o.p_) {
    if (p_ != nullptr) record_ref_detail::retain(p_);
  }
  IndexableRef(IndexableRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  IndexableRef& operator=(const IndexableRef& o) noexcept {
    IndexableRef copy(o);
    std::swap(p_, copy.p_);
    return *this;
  }
  IndexableRef& operator=(IndexableRef&& o) noexcept {
    IndexableRef taken(std::move(o));
    std::swap(p_, taken.p_);
    return *this;
  }
  ~IndexableRef() { reset(); }

  /// Takes over the reference a new record starts with.
  static IndexableRef adopt(Indexable* record) noexcept {
    IndexableRef r;
    r.p_ = record;
    return r;
  }

  void reset() noexcept {
    if (Indexable* p = std::exchange(p_, nullptr)) record_ref_detail::release(p);
  }
  Indexable* get() const noexcept { return p_; }
  Indexable& operator*() const noexcept { return *p_; }
  Indexable* operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  friend bool operator==(const IndexableRef& a, const IndexableRef& b) noexcept { return a.p_ == b.p_; }

 private:
  Indexable* p_ = nullptr;
};

}  // namespace qm
