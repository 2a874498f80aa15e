/*
 * Builds, shares, frees, hashes, compares and prints the native form of attribute values. A value
 * packs a payload word with a second word for kind, form and length; text copies and boxes live on
 * the heap behind an atomic count that starts at 1 and that release() lowers, freeing the block at
 * zero. Hashing and equality form one contract: operator== decides which kinds need their hashes
 * checked before the rule by kind runs, so a change to either must keep equal values hashing
 * alike. The debug functions nest, from the whole value down to single floats and strings.
 */
#include "index/core/value.h"

#include <bit>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstddef>
#include <cstring>
#include <new>
#include <optional>

#include "binding/errors.h"
#include "util/fast_hash.h"
#include "util/oom.h"

namespace qm {

using hash::fin;
using hash::mix;

// The last word mixed in is a tag for the kind, continued as 5 and 6 in PyValue::hash(). It makes
// Int 1 and Bool true, which both mix in the word 1, feed different input to the hash.
uint64_t hash_int(int64_t v) { return fin(mix(mix(0, static_cast<uint64_t>(v)), 1)); }
// The raw bits are hashed, so 0.0 and -0.0 feed different input although they compare equal as
// doubles.
uint64_t hash_float(double v) { return fin(mix(mix(0, std::bit_cast<uint64_t>(v)), 2)); }
uint64_t hash_str(std::string_view v) { return fin(mix(mix(mix(0, hash::digest(v)), 0xff), 3)); }
uint64_t hash_bool(bool v) { return fin(mix(mix(0, v ? 1 : 0), 4)); }

// ------------------------------------------------------------ CastValue

CastValue CastValue::owned_str(std::string_view utf8) {
  // The length has 48 bits above the 16 bits of kind and form; a longer one would lose its top
  // bits in pack().
  if (utf8.size() > kMaxLength) oom::fail();
  void* block = ::operator new(offsetof(OwnedBytes, bytes) + (utf8.empty() ? 1 : utf8.size()));
  auto* owned = new (block) OwnedBytes;
  // An empty view may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!utf8.empty()) std::memcpy(owned->bytes, utf8.data(), utf8.size());
  CastValue c;
  c.word_.owned = owned;
  c.meta_ = pack(CastKind::Str, Form::Owned, utf8.size());
  return c;
}

// The box and its elements are one block: the elements start where the box
// ends, which is where IterableValue::first() looks for them.
static_assert(sizeof(IterableValue) % alignof(PyValue) == 0 && alignof(PyValue) <= alignof(IterableValue));

// `place` constructs element k in raw storage. It must not throw, because nothing here would free
// the block or destroy the elements already made.
template <class Place>
CastValue CastValue::iterable_box(IterableKind kind, py::PyHandle container, size_t count, Place&& place) {
  // The count is stored in 32 bits, so this test must come before the narrowing cast below.
  if (count > UINT32_MAX) throw std::bad_alloc();  // more than memory holds
  // first() finds the elements at `this + 1` of the value, so the value must end exactly where the
  // box does; a member added after it would break that.
  static_assert(sizeof(IterableBox) == alignof(IterableValue) + sizeof(IterableValue),
                "the value ends the box");
  void* block = ::operator new(sizeof(IterableBox) + count * sizeof(PyValue));
  auto* box = new (block) IterableBox(kind, static_cast<uint32_t>(count), std::move(container));
  PyValue* elements = box->value.first();
  for (size_t k = 0; k < count; ++k) place(elements + k, k);  // noexcept: moves or copies of values
  CastValue c;
  c.word_.box = box;
  c.meta_ = pack(CastKind::Iterable, Form::Boxed, 0);
  return c;
}

CastValue CastValue::iterable(IterableKind kind, py::PyHandle container, std::span<PyValue> elements) {
  return iterable_box(kind, std::move(container), elements.size(),
                      [&](PyValue* at, size_t k) { new (at) PyValue(std::move(elements[k])); });
}

CastValue CastValue::iterable_copy(IterableKind kind, py::PyHandle container, std::span<const PyValue> elements) {
  return iterable_box(kind, std::move(container), elements.size(),
                      [&](PyValue* at, size_t k) { new (at) PyValue(elements[k]); });
}

CastValue CastValue::indexable(StoredIndexable v) {
  // The identity fits the 48 bits of the length field: no object of a
  // 64-bit process lies at or above 2^48.
  const auto identity = v.python_handle ? reinterpret_cast<uintptr_t>(v.python_handle->get())
                                        : reinterpret_cast<uintptr_t>(v.record.get());
  assert(identity <= kMaxLength);
  CastValue c;
  // The identity was read above because `v` is moved from here.
  c.word_.box = new IndexableBox(std::move(v));
  c.meta_ = pack(CastKind::Ind, Form::Boxed, identity & kMaxLength);
  return c;
}

// The answer is a snapshot: a count of 2 may drop to 1 just after the load if another thread
// releases its copy.
bool CastValue::payload_shared() const {
  const std::atomic<uint32_t>* refs = counter();
  return refs != nullptr && refs->load(std::memory_order_acquire) > 1;
}

// fetch_sub returns the count before the decrement: 2 means another value still uses the payload,
// 1 means this was the last and must free it. The acquire-release order makes the other threads'
// earlier use of the payload happen before its destruction.
void CastValue::release() noexcept {
  std::atomic<uint32_t>* refs = counter();
  if (refs != nullptr && refs->fetch_sub(1, std::memory_order_acq_rel) == 1) {
    if (form() == Form::Owned) {
      word_.owned->~OwnedBytes();
      ::operator delete(word_.owned);
    } else if (kind() == CastKind::Iterable) {
      // The elements go before the box, since the count that bounds them is stored inside it. An
      // element that is itself a container comes back through release(), one level of recursion
      // per nesting level.
      auto* box = static_cast<IterableBox*>(word_.box);
      std::span<const PyValue> elements = box->value.elements();
      for (const PyValue& element : elements) element.~PyValue();
      box->~IterableBox();
      ::operator delete(box);
    } else {
      // This box came from a plain new expression, so delete matches it. The cast to the full type
      // is required because Shared has no virtual destructor.
      delete static_cast<IndexableBox*>(word_.box);
    }
  }
  // Resets to a plain Int 0, which has no counter, so the destructor running after an explicit
  // release() does not decrement twice.
  forget();
}

// ------------------------------------------------------------ PyValue

PyValue PyValue::of_int(int64_t x) {
  PyValue v;
  v.cast = CastValue::of_int(x);
  return v;
}
PyValue PyValue::of_float(double x) {
  PyValue v;
  v.cast = CastValue::of_float(x);
  return v;
}
PyValue PyValue::of_str(std::string_view x) {
  PyValue v;
  // There is no Python str here to keep borrowed bytes alive, so the text is copied.
  v.cast = CastValue::owned_str(x);
  return v;
}
PyValue PyValue::of_bool(bool x) {
  PyValue v;
  v.cast = CastValue::of_bool(x);
  return v;
}

uint64_t PyValue::hash() const {
  switch (kind()) {
    case CastKind::Int:
      return hash_int(*as_int());
    case CastKind::Float:
      return hash_float(*as_float());
    case CastKind::Str:
      return hash_str(as_str()->view());
    case CastKind::Bool:
      return hash_bool(*as_bool());
    case CastKind::Iterable: {
      // The container's address (the payload's, for one made natively):
      // copies of a value hash alike. Equality stays that of the value
      // itself, so two container values are never equal keys.
      const IterableValue* it = as_iterable();
      return fin(mix(mix(0, it->container ? reinterpret_cast<uintptr_t>(it->container->get())
                                          : reinterpret_cast<uintptr_t>(it)),
                     5));
    }
    case CastKind::Ind:
      // A bijection of the identity: equality of indexables relies on it.
      return fin(mix(mix(0, cast.indexable_identity()), 6));
    case CastKind::Unknown:
      // Returned as stored, with no kind tag mixed in; it may equal the hash of another kind, and
      // the rule by kind then tells them apart.
      return cast.unknown_hash();
  }
  return 0;
}

bool operator==(const PyValue& a, const PyValue& b) {
  // Strings, containers and indexables that the rule by kind finds equal
  // hash alike: they skip working the hashes out. An unknown object's hash
  // is kept, and compared as it is.
  switch (a.kind()) {
    case CastKind::Str:
    case CastKind::Iterable:
    case CastKind::Ind:
      return equal_when_hashes_match(a, b);
    case CastKind::Unknown:
      return a.cast.unknown_hash() == b.cast.unknown_hash() && equal_when_hashes_match(a, b);
    default:
      // For numbers the hash test changes the result: Int 1 and Float 1.0 satisfy the rule by
      // kind, but their hashes come from different bits and tags, so they are unequal unless the
      // hashes collide.
      return a.hash() == b.hash() && equal_when_hashes_match(a, b);
  }
}

bool equal_when_hashes_match(const PyValue& a, const PyValue& b) {
  switch (a.kind()) {
    case CastKind::Int: {
      const int64_t i = *a.as_int();
      if (auto j = b.as_int()) return i == *j;
      // The conversion rounds above 2^53: Int 9007199254740993 equals Float 9007199254740992.0
      // here.
      if (auto y = b.as_float()) return static_cast<double>(i) == *y;
      if (auto c = b.as_bool()) return (*c ? 1 : 0) == i;
      return false;
    }
    case CastKind::Float: {
      const double x = *a.as_float();
      if (auto y = b.as_float()) return x == *y;
      if (auto j = b.as_int()) return static_cast<double>(*j) == x;
      // Float and Bool are unequal in either order, while Int compares with both.
      return false;
    }
    case CastKind::Str:
      if (auto s = b.as_str()) return *a.as_str() == *s;
      return false;
    case CastKind::Bool: {
      const bool c = *a.as_bool();
      if (auto d = b.as_bool()) return c == *d;
      if (auto j = b.as_int()) return (c ? 1 : 0) == *j;
      return false;
    }
    case CastKind::Iterable:
      // Compares the addresses of the two values, not their boxes, so even a copy sharing the same
      // box is unequal.
      return b.kind() == CastKind::Iterable && &a.cast == &b.cast;
    case CastKind::Ind:
      // The hash of an indexable value is a bijection of its identity, kept
      // beside the box: nothing behind either value is read, which spares
      // two cold lines per probe of a bulk load.
      return b.kind() == CastKind::Ind && a.cast.indexable_identity() == b.cast.indexable_identity();
    case CastKind::Unknown:
      // An Unknown value without an object is unequal even to itself.
      return b.kind() == CastKind::Unknown && a.obj && b.obj && a.obj->get() == b.obj->get();
  }
  return false;
}

// Scalars are rebuilt from the native form even when `obj` is set. A failed allocation returns
// null with the Python error set, so callers must check.
PyObject* PyValue::to_python() const {
  switch (kind()) {
    case CastKind::Int:
      return PyLong_FromLongLong(*as_int());
    case CastKind::Float:
      return PyFloat_FromDouble(*as_float());
    case CastKind::Str: {
      const std::string_view s = as_str()->view();
      return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
    }
    case CastKind::Bool:
      return Py_NewRef(*as_bool() ? Py_True : Py_False);
    default:
      return Py_NewRef(obj ? obj->get() : Py_None);
  }
}

// ------------------------------------------------------------ debug text

std::string debug_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  const double mag = std::fabs(v);
  // Zero is excluded because it lies below 1e-4 but should print as "0.0". The range left for
  // fixed form keeps the text far shorter than the buffer.
  if (mag != 0.0 && (mag >= 1e16 || mag < 1e-4)) {
    // Shortest round-trip digits in exponent form: "1.5e-07" -> "1.5e-7".
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, res.ptr);
    const size_t e = s.find('e');
    std::string mantissa = s.substr(0, e);
    std::string exponent = s.substr(e + 1);
    bool negative = false;
    size_t i = 0;
    // For 1e16 the exponent text is "+16": the sign is skipped and "1e16" results. The loop below
    // stops before the last digit, so the exponent is never empty.
    if (exponent[i] == '+' || exponent[i] == '-') negative = exponent[i++] == '-';
    while (i + 1 < exponent.size() && exponent[i] == '0') ++i;
    return mantissa + "e" + (negative ? "-" : "") + exponent.substr(i);
  }
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// Each character is decoded only to choose between an escape and a plain copy; printable text is
// appended as its original bytes.
std::string debug_str(std::string_view utf8) {
  std::string out = "\"";
  size_t i = 0;
  while (i < utf8.size()) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    uint32_t cp;
    size_t len;
    if (c < 0x80) {
      cp = c, len = 1;
    } else if ((c >> 5) == 0x6) {
      cp = c & 0x1f, len = 2;
    } else if ((c >> 4) == 0xe) {
      cp = c & 0x0f, len = 3;
    } else {
      cp = c & 0x07, len = 4;
    }
    if (i + len > utf8.size()) len = utf8.size() - i;  // truncated input: keep the bytes
    // Each following byte adds six bits: 0xc3 0xa9 starts as 3 and becomes (3 << 6) | 0x29 = 0xe9.
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3f);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (cp != ' ' && !Py_UNICODE_ISPRINTABLE(static_cast<Py_UCS4>(cp))) {
          // Eight hex digits, the four characters around them and the terminator need 13 bytes, so
          // any 32-bit value fits.
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
          out += buf;
        } else {
          out.append(utf8.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string debug_py_ref(const void* address) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "Py(0x%lx)", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(address)));
  return buf;
}

std::string debug_cast(const CastValue& v) {
  switch (v.kind()) {
    case CastKind::Int:
      return "Int(" + std::to_string(*v.as_int()) + ")";
    case CastKind::Float:
      return "Float(" + debug_float(*v.as_float()) + ")";
    case CastKind::Str:
      return "Str(" + debug_str(v.as_str()->view()) + ")";
    case CastKind::Bool:
      return *v.as_bool() ? "Bool(true)" : "Bool(false)";
    case CastKind::Iterable: {
      // Indexed by the numeric value of IterableKind, so the order must follow that enum.
      static const char* const kinds[] = {"List", "Dict", "Tuple", "Set"};
      const IterableValue& it = *v.as_iterable();
      return std::string("Iterable(") + kinds[static_cast<int>(it.kind)] + "(" +
             debug_py_ref(it.container ? it.container->get() : nullptr) + "))";
    }
    case CastKind::Ind:
      return "Ind(" + debug_stored_indexable(*v.as_indexable()) + ")";
    case CastKind::Unknown:
      return "Unknown";
  }
  return "Unknown";
}

std::string PyValue::debug_text() const {
  std::string s = "PyValue { obj: ";
  s += obj ? "Some(" + debug_py_ref(obj->get()) + ")" : std::string("None");
  s += ", primitave: " + debug_cast(cast);
  s += ", hash: " + std::to_string(hash()) + " }";
  return s;
}

}  // namespace qm
