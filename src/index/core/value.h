#pragma once
// PyValue: an attribute value or query operand, classified once (see
// index/classify.h) into its native form (CastValue, 16 bytes) with a 64-bit
// hash fixed at construction. The hash and equality serve every map keyed by
// values.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "binding/python.h"
#include "binding/ref.h"
#include "index/core/record_ref.h"

namespace qm {

enum class IterableKind : uint8_t { List = 0, Dict = 1, Tuple = 2, Set = 3 };

struct PyValue;

/// A list, dict, tuple or set value: its kind, a strong reference to the
/// container, and its elements classified when the value was made (lists,
/// tuples and sets; a dict's entries are not read). Indexing reads the
/// elements from here, so the engine never runs Python code (element hashes)
/// while it holds its locks, and removal sees exactly what insertion saw.
/// It lives in the value's box (value copies share the box) with the
/// elements right after it: a container value is one heap block.
class IterableValue {
 public:
  IterableKind kind;

 private:
  uint32_t count_;  // in the padding after the kind

 public:
  py::PyHandle container;

  /// The classified elements, in the container's order.
  inline std::span<const PyValue> elements() const;  // defined below PyValue

 private:
  friend class CastValue;
  IterableValue(IterableKind k, uint32_t count, py::PyHandle c) noexcept
      : kind(k), count_(count), container(std::move(c)) {}
  // The elements follow the value in its box (see CastValue::IterableBox).
  const PyValue* first() const { return reinterpret_cast<const PyValue*>(this + 1); }
  PyValue* first() { return reinterpret_cast<PyValue*>(this + 1); }
};

/// Containers nested deeper than this inside one value are not walked: they
/// are kept as opaque objects (matched by identity only).
inline constexpr int kMaxContainerDepth = 128;

/// The payload of an indexable value: the Python object and a reference to
/// its native record (record.h).
struct StoredIndexable {
  py::PyHandle python_handle;
  IndexableRef record;
};

enum class CastKind : uint8_t { Int = 0, Float = 1, Str = 2, Bool = 3, Iterable = 4, Ind = 5, Unknown = 6 };

/// The UTF-8 text of a Str value, or none: what PyValue::as_str() returns,
/// used like a pointer (`if (auto s = v.as_str()) s->view()`). It views bytes
/// the value holds, so it is valid while that value lives unchanged.
class StrText {
 public:
  StrText() = default;
  explicit StrText(std::string_view text) : text_(text), present_(true) {}

  explicit operator bool() const { return present_; }
  const StrText* operator->() const { return this; }
  const StrText& operator*() const { return *this; }

  std::string_view view() const { return text_; }
  const char* data() const { return text_.data(); }
  size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  friend bool operator==(const StrText& a, const StrText& b) { return a.text_ == b.text_; }

 private:
  std::string_view text_;
  bool present_ = false;
};

/// The native form of a value in 16 bytes: one word of payload and one of
/// kind, form and length.
///
///   Int, Float, Bool   the number itself
///   Str (borrowed)     a view of UTF-8 bytes that the value's Python str
///                      holds: a compact ASCII str's own data, or the UTF-8
///                      form CPython caches in any other str. The value's
///                      strong reference (PyValue::obj) keeps them; an
///                      immutable str's bytes may be read on any thread.
///   Str (owned)        a shared, counted copy of the bytes, for values made
///                      without a Python object (PyValue::of_str)
///   Iterable, Ind      a shared, counted box holding the payload
///   Unknown            nothing (the object is PyValue::obj)
///
/// Copies share the boxes and the owned bytes (atomic counts: copies may be
/// made and dropped on any thread) and never allocate. Making a value that
/// needs a box or owned bytes may throw OutOfMemory.
class CastValue {
 public:
  /// Int 0, as a value made with no kind (and one moved from) reads.
  CastValue() noexcept : meta_(pack(CastKind::Int, Form::Plain, 0)) { word_.i = 0; }
  static CastValue of_int(int64_t v) noexcept {
    CastValue c;
    c.word_.i = v;
    return c;
  }
  static CastValue of_float(double v) noexcept {
    CastValue c;
    c.word_.f = v;
    c.meta_ = pack(CastKind::Float, Form::Plain, 0);
    return c;
  }
  static CastValue of_bool(bool v) noexcept {
    CastValue c;
    c.word_.b = v;
    c.meta_ = pack(CastKind::Bool, Form::Plain, 0);
    return c;
  }
  /// A view of bytes that outlive the value (see above). No str in a 64-bit
  /// process reaches 2^48 bytes (the address space is smaller).
  static CastValue borrowed_str(std::string_view utf8) noexcept {
    CastValue c;
    c.word_.str = utf8.data();
    c.meta_ = pack(CastKind::Str, Form::Borrowed, utf8.size() & kMaxLength);
    return c;
  }
  /// A copy of the bytes.
  static CastValue owned_str(std::string_view utf8);
  /// A container value taking `elements` over (moved from; left valid but
  /// unspecified), or copying them.
  static CastValue iterable(IterableKind kind, py::PyHandle container, std::span<PyValue> elements);
  static CastValue iterable_copy(IterableKind kind, py::PyHandle container, std::span<const PyValue> elements);
  static CastValue indexable(StoredIndexable v);
  /// Any other object, with its Python hash (taken with the GIL when the
  /// value is made: it cannot be asked for again without it).
  static CastValue unknown(uint64_t python_hash) noexcept {
    CastValue c;
    c.word_.u = python_hash;
    c.meta_ = pack(CastKind::Unknown, Form::Plain, 0);
    return c;
  }

  CastValue(const CastValue& o) noexcept : word_(o.word_), meta_(o.meta_) { retain(); }
  CastValue(CastValue&& o) noexcept : word_(o.word_), meta_(o.meta_) { o.forget(); }
  CastValue& operator=(const CastValue& o) noexcept {
    if (this != &o) {
      o.retain();
      release();
      word_ = o.word_;
      meta_ = o.meta_;
    }
    return *this;
  }
  CastValue& operator=(CastValue&& o) noexcept {
    if (this != &o) {
      release();
      word_ = o.word_;
      meta_ = o.meta_;
      o.forget();
    }
    return *this;
  }
  ~CastValue() { release(); }

  CastKind kind() const { return static_cast<CastKind>(meta_ & 0xff); }
  const int64_t* as_int() const { return kind() == CastKind::Int ? &word_.i : nullptr; }
  const double* as_float() const { return kind() == CastKind::Float ? &word_.f : nullptr; }
  const bool* as_bool() const { return kind() == CastKind::Bool ? &word_.b : nullptr; }
  StrText as_str() const {
    if (kind() != CastKind::Str) return StrText();
    const char* bytes = form() == Form::Owned ? word_.owned->bytes : word_.str;
    return StrText(std::string_view(bytes, length()));
  }
  const IterableValue* as_iterable() const {
    return kind() == CastKind::Iterable ? &static_cast<IterableBox*>(word_.box)->value : nullptr;
  }
  const StoredIndexable* as_indexable() const {
    return kind() == CastKind::Ind ? &static_cast<IndexableBox*>(word_.box)->value : nullptr;
  }
  /// What an Ind value stands for (its Python object's address, or its
  /// record's when it has none), kept beside the box so that hashing and
  /// comparing indexables reads nothing behind the value.
  uintptr_t indexable_identity() const { return kind() == CastKind::Ind ? static_cast<uintptr_t>(length()) : 0; }
  /// The Python hash an Unknown value was made with.
  uint64_t unknown_hash() const { return kind() == CastKind::Unknown ? word_.u : 0; }
  /// True when other values share this value's box (Iterable and Ind) or
  /// owned bytes; false for the other kinds.
  bool payload_shared() const;
  /// True for a Str whose bytes are the Python object's (not copied).
  bool str_borrowed() const { return kind() == CastKind::Str && form() == Form::Borrowed; }
  /// Asks the processor to start loading what the value points to (a Str's
  /// bytes, a box); a hint for loops over many values, which never faults.
  void prefetch_payload() const {
    if (form() != Form::Plain) __builtin_prefetch(word_.str);
  }

 private:
  enum class Form : uint8_t { Plain = 0, Borrowed = 1, Owned = 2, Boxed = 3 };
  struct Shared {
    std::atomic<uint32_t> refs{1};
  };
  struct OwnedBytes {  // allocated with room for the whole text
    std::atomic<uint32_t> refs{1};
    char bytes[1];
  };
  // Allocated with room for the elements after it (IterableValue::first);
  // made and destroyed by iterable_box() and release().
  struct IterableBox : Shared {
    IterableBox(IterableKind kind, uint32_t count, py::PyHandle container) noexcept
        : value(kind, count, std::move(container)) {}
    IterableValue value;
  };
  template <class Place>
  static CastValue iterable_box(IterableKind kind, py::PyHandle container, size_t count, Place&& place);
  struct IndexableBox : Shared {
    explicit IndexableBox(StoredIndexable v) : value(std::move(v)) {}
    StoredIndexable value;
  };
  union Word {
    int64_t i;
    uint64_t u;
    double f;
    bool b;
    const char* str;
    OwnedBytes* owned;
    Shared* box;
  };
  static constexpr uint64_t kMaxLength = (uint64_t{1} << 48) - 1;

  static uint64_t pack(CastKind k, Form f, uint64_t length) {
    return static_cast<uint64_t>(k) | (static_cast<uint64_t>(f) << 8) | (length << 16);
  }
  Form form() const { return static_cast<Form>((meta_ >> 8) & 0xff); }
  size_t length() const { return static_cast<size_t>(meta_ >> 16); }
  std::atomic<uint32_t>* counter() const {
    const Form f = form();
    return f == Form::Owned ? &word_.owned->refs : f == Form::Boxed ? &word_.box->refs : nullptr;
  }
  void retain() const noexcept {
    if (std::atomic<uint32_t>* refs = counter()) refs->fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept;
  void forget() noexcept {
    word_.i = 0;
    meta_ = pack(CastKind::Int, Form::Plain, 0);
  }

  Word word_;
  uint64_t meta_;
};

static_assert(sizeof(CastValue) == 16);

struct PyValue {
  py::PyHandle obj;  ///< the Python object; null only in values built natively
  CastValue cast;

  /// The value's 64-bit hash, worked out from what the value holds (a str's
  /// is a pass over its bytes): maps keyed by values use it, and equality
  /// across numeric kinds. Values do not keep it (8 bytes in every slot).
  uint64_t hash() const;

  /// Native values without a Python object (engine-side tests and keys).
  static PyValue of_int(int64_t v);
  static PyValue of_float(double v);
  static PyValue of_str(std::string_view v);
  static PyValue of_bool(bool v);

  CastKind kind() const { return cast.kind(); }
  const int64_t* as_int() const { return cast.as_int(); }
  const double* as_float() const { return cast.as_float(); }
  StrText as_str() const { return cast.as_str(); }
  const bool* as_bool() const { return cast.as_bool(); }
  const IterableValue* as_iterable() const { return cast.as_iterable(); }
  const StoredIndexable* as_indexable() const { return cast.as_indexable(); }

  /// Value equality: hashes first, then by kind (numeric kinds compare across
  /// Int/Float/Bool on a hash collision; Iterable, Ind and Unknown by identity).
  /// Kinds whose equality implies equal hashes skip working them out.
  friend bool operator==(const PyValue& a, const PyValue& b);
  /// The second half of equality: the rule by kind once the hashes are
  /// known to match.
  friend bool equal_when_hashes_match(const PyValue& a, const PyValue& b);

  /// A new reference for Python: scalars as new built-in objects, everything
  /// else as the stored object. Needs the GIL.
  PyObject* to_python() const;

  /// One-line structural debug text, e.g.
  /// `PyValue { obj: Some(Py(0x7f...)), primitave: Int(5), hash: 123 }`.
  std::string debug_text() const;
};

std::span<const PyValue> IterableValue::elements() const { return {first(), count_}; }

/// Hash functor for maps keyed by PyValue: PyValue::hash().
struct PyValueHash {
  size_t operator()(const PyValue& v) const { return v.hash(); }
};

// Hash of each scalar kind, as PyValue::hash() gives it.
uint64_t hash_int(int64_t v);
uint64_t hash_float(double v);
uint64_t hash_str(std::string_view v);
uint64_t hash_bool(bool v);

// Debug-text pieces, shared with the text form of query expressions.
std::string debug_float(double v);
std::string debug_str(std::string_view utf8);
std::string debug_py_ref(const void* address);
std::string debug_cast(const CastValue& v);
/// Defined with the native Indexable record.
std::string debug_stored_indexable(const StoredIndexable& v);

}  // namespace qm
