/*
 * Stores a string in 24 bytes whose last byte tells the two layouts apart: a length from 0 to 23
 * for inline text, or a tag for a shared heap buffer. The pointer and size fill only the front of
 * the union, so they never overlap that byte. Copies raise the buffer's count, and release()
 * lowers it and frees the buffer at zero.
 */
#pragma once
// SmallStr: an immutable UTF-8 string kept inline up to 23 bytes and
// otherwise in a shared, reference-counted heap buffer. Copies share the
// buffer; the count is atomic, so copies may be made and dropped on any thread.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "util/oom.h"

namespace qm {

class SmallStr {
 public:
  static constexpr size_t kInline = 23;

  SmallStr() noexcept { set_inline_len(0); }
  explicit SmallStr(std::string_view s) {
    if (s.size() <= kInline) {
      std::memcpy(bytes_, s.data(), s.size());
      set_inline_len(s.size());
    } else {
      auto* h = static_cast<Heap*>(std::malloc(sizeof(Heap) + s.size()));
      if (h == nullptr) oom::fail();
      new (&h->refs) std::atomic<uint32_t>(1);
      std::memcpy(h->data, s.data(), s.size());
      heap_.ptr = h;
      heap_.size = s.size();
      bytes_[kInline] = kHeapTag;
    }
  }
  SmallStr(const SmallStr& o) noexcept {
    std::memcpy(bytes_, o.bytes_, sizeof bytes_);
    if (is_heap()) heap_.ptr->refs.fetch_add(1, std::memory_order_relaxed);
  }
  SmallStr(SmallStr&& o) noexcept {
    std::memcpy(bytes_, o.bytes_, sizeof bytes_);
    // The source becomes an empty inline string, so its destructor does not drop the reference
    // that moved here.
    o.set_inline_len(0);
  }
  // The by-value parameter holds its own reference, so releasing first cannot free the buffer
  // being assigned, even on self-assignment.
  SmallStr& operator=(SmallStr o) noexcept {
    release();
    std::memcpy(bytes_, o.bytes_, sizeof bytes_);
    o.set_inline_len(0);
    return *this;
  }
  ~SmallStr() { release(); }

  std::string_view view() const {
    return is_heap() ? std::string_view(heap_.ptr->data, heap_.size)
                     : std::string_view(reinterpret_cast<const char*>(bytes_), bytes_[kInline]);
  }
  const char* data() const { return view().data(); }
  size_t size() const { return view().size(); }
  bool empty() const { return size() == 0; }
  bool is_heap() const { return bytes_[kInline] == kHeapTag; }
  friend bool operator==(const SmallStr& a, const SmallStr& b) { return a.view() == b.view(); }

 private:
  static constexpr unsigned char kHeapTag = 0xff;
  struct Heap {
    std::atomic<uint32_t> refs;
    char data[1];
  };
  void set_inline_len(size_t n) { bytes_[kInline] = static_cast<unsigned char>(n); }
  void release() noexcept {
    // Acquire-release makes the thread that frees the buffer see the other owners' use of it as
    // finished.
    if (is_heap() && heap_.ptr->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) std::free(heap_.ptr);
    set_inline_len(0);
  }

  union {
    unsigned char bytes_[kInline + 1];
    struct {
      Heap* ptr;
      size_t size;
    } heap_;
  };
};

static_assert(sizeof(SmallStr) == 24);

}  // namespace qm
