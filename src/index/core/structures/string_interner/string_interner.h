#pragma once
// Attribute names as small dense numbers: 0, 1, 2, ... in the order in which
// distinct strings are first interned, fixed for the life of the interner.
//
// Readers take no lock and allocate nothing: they load the published name
// table with one atomic load and probe it. Writers are serialised by a mutex
// and pay amortised O(1) copying per new name: string records are appended to
// a chunked array that never moves, new names are added to the published
// table in place (a slot is filled with one atomic store), and the table is
// rebuilt at twice its size only when it is half full. Superseded tables are
// kept until the interner is destroyed, so a reader never sees freed memory.
// The process-wide INTERNER is never destroyed.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "util/sync.h"

namespace qm {

/// Hash of a name's bytes; injectable so that tests can force collisions.
using StrHashFn = uint64_t (*)(std::string_view bytes);

/// The stored text of one interned name: immutable bytes owned by the
/// interner, with their string hash. Valid for the life of the interner.
class InternedStr {
 public:
  InternedStr() = default;
  InternedStr(const char* data, uint32_t size, uint64_t hash) : data_(data), size_(size), hash_(hash) {}
  std::string_view view() const { return {data_, size_}; }
  uint32_t size() const { return size_; }
  uint64_t hash() const { return hash_; }

 private:
  const char* data_ = nullptr;
  uint32_t size_ = 0;
  uint64_t hash_ = 0;
};

namespace interner_detail {

/// Append-only array of InternedStr in chunks that never move. Chunk k holds
/// kFirstChunk << k records. Records below a published length may be read by
/// any thread; only the writer appends.
class StringStore {
 public:
  static constexpr uint32_t kFirstChunk = 1024;
  static constexpr int kChunks = 23;  // enough for every 32-bit name

  StringStore() = default;
  StringStore(const StringStore&) = delete;
  StringStore& operator=(const StringStore&) = delete;
  ~StringStore();

  /// Record `name`; it must be below a length published to this thread.
  const InternedStr& at(uint32_t name) const;
  /// Copies `bytes` and stores the record under `name`, the next free number.
  /// Writer only.
  void append(uint32_t name, std::string_view bytes, uint64_t hash);

 private:
  const char* copy_bytes(std::string_view bytes);

  std::atomic<InternedStr*> chunks_[kChunks] = {};
  // Byte arena, writer only.
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* block_next_ = nullptr;
  size_t block_left_ = 0;
};

/// Open-addressing table from a string to its number, linear probing. A slot
/// holds 0 (empty) or the upper 32 bits of the string hash above name + 1.
/// Filled slots never change; `len` names are published through it.
struct NameTable {
  NameTable(const StringStore* strings, StrHashFn hash, size_t capacity);

  const StringStore* strings;
  StrHashFn hash;
  size_t mask;
  std::unique_ptr<std::atomic<uint64_t>[]> slots;
  /// Names 0..len-1 are in `strings` and in this table. Frozen once the
  /// table is superseded.
  std::atomic<uint32_t> len{0};
};

}  // namespace interner_detail

/// A frozen view of the interner: the names interned before it was taken.
/// Cheap to copy; valid for the life of the interner it came from.
class ImmutableInterner {
 public:
  /// fin(mix(0, digest(bytes))).
  static uint64_t hash_str(std::string_view bytes);

  /// The number of `bytes` if it was interned when this view was taken.
  std::optional<uint32_t> get(std::string_view bytes) const;
  /// The text of `name`, or empty if `name` is not in this view.
  std::optional<std::string_view> text(uint32_t name) const;
  /// Number of names in this view.
  uint32_t size() const { return len_; }

 private:
  friend class MutableInterner;
  friend class StrInterner;
  ImmutableInterner(const interner_detail::NameTable* table, uint32_t len) : table_(table), len_(len) {}

  const interner_detail::NameTable* table_;
  uint32_t len_;
};

/// The writer's half. Not synchronised: StrInterner keeps it behind a mutex.
/// Its tables and strings may be read concurrently through views.
class MutableInterner {
 public:
  static constexpr size_t kInitialSlots = 2048;

  explicit MutableInterner(StrHashFn hash = &ImmutableInterner::hash_str);
  MutableInterner(const MutableInterner&) = delete;
  MutableInterner& operator=(const MutableInterner&) = delete;

  /// The number of `bytes`, interning it if new. A new name is visible to
  /// readers of the current table at return; after a table rebuild, only once
  /// the caller publishes freeze().
  uint32_t intern(std::string_view bytes);
  /// Everything interned so far, as a view. O(1): shares all storage.
  ImmutableInterner freeze() const;

 private:
  using NameTable = interner_detail::NameTable;

  std::optional<uint32_t> find(std::string_view bytes, uint64_t hash) const;
  void grow();

  StrHashFn hash_;
  interner_detail::StringStore strings_;
  // Every table ever built, the current one last; kept for readers that still
  // hold an older one.
  std::vector<std::unique_ptr<NameTable>> tables_;
  uint32_t len_ = 0;
};

/// Thread-safe interner: lock-free reads, mutex-serialised interning.
/// Destroying it requires that no other thread still uses it or its views.
class StrInterner {
 public:
  explicit StrInterner(StrHashFn hash = &ImmutableInterner::hash_str);
  StrInterner(const StrInterner&) = delete;
  StrInterner& operator=(const StrInterner&) = delete;

  /// The number of `bytes`, interning it if new. Once returned, the number
  /// resolves on every thread. Panics if an earlier panic poisoned the writer.
  uint32_t intern(std::string_view bytes);
  /// The number of `bytes` if it is interned; never interns. Lock-free.
  std::optional<uint32_t> lookup(std::string_view bytes) const;
  /// The text of an interned name. Lock-free; panics for a number never
  /// handed out.
  std::string_view resolve(uint32_t name) const;
  /// The current view.
  ImmutableInterner snapshot() const;

 private:
  std::atomic<const interner_detail::NameTable*> current_;
  Mutex<MutableInterner> mutable_;
};

/// Handle of the process-wide interner, built on first use, never destroyed.
struct GlobalInterner {
  StrInterner& operator*() const;
  StrInterner* operator->() const { return &**this; }
};
inline constexpr GlobalInterner INTERNER{};

/// Shorthands for INTERNER->intern / lookup / resolve.
inline uint32_t intern(std::string_view bytes) { return INTERNER->intern(bytes); }
inline std::optional<uint32_t> lookup(std::string_view bytes) { return INTERNER->lookup(bytes); }
inline std::string_view resolve(uint32_t name) { return INTERNER->resolve(name); }

}  // namespace qm
