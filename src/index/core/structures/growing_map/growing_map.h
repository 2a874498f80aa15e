#pragma once
// A map sized to its entries: keys and values in one allocation that holds
// as many slots as the map was made for and grows by half when full, in
// insertion order. Up to kLookupFrom entries a key is found by a linear scan
// of the keys; from then on a hash table (key -> slot) finds it. Entries are
// never removed one by one (take_all() empties the whole map). Not
// synchronised: the owner locks it.

#include <absl/container/flat_hash_map.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "util/fast_hash.h"
#include "util/oom.h"

namespace qm {

namespace growing_map_detail {
template <class K>
std::string key_text(const K& key) {
  if constexpr (std::is_integral_v<K>) {
    return std::to_string(key);
  } else {
    return debug_text(key);  // found by argument-dependent lookup
  }
}
}  // namespace growing_map_detail

template <class K, class V, class Hash = hash::U32Hash>
class GrowingMap {
  static_assert(std::is_nothrow_move_constructible_v<V>, "slots move their values when the map grows");
  static_assert(std::is_trivially_copyable_v<K> && alignof(K) <= alignof(V), "keys follow the values in one block");
  static_assert(alignof(V) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

  // Storage for `capacity` values followed by `capacity` keys; the values
  // are raw until constructed.
  struct Block {
    V* values = nullptr;
    size_t capacity = 0;

    static size_t bytes(size_t capacity) { return capacity * (sizeof(V) + sizeof(K)); }
    static Block allocate(size_t capacity) {
      Block b;
      b.values = static_cast<V*>(::operator new(bytes(capacity)));
      b.capacity = capacity;
      return b;
    }
    Block() = default;
    Block(Block&& o) noexcept : values(std::exchange(o.values, nullptr)), capacity(std::exchange(o.capacity, 0)) {}
    Block& operator=(Block&& o) noexcept {
      if (this != &o) {
        Block old(std::move(*this));
        values = std::exchange(o.values, nullptr);
        capacity = std::exchange(o.capacity, 0);
      }
      return *this;
    }
    ~Block() {
      if (values != nullptr) ::operator delete(values);
    }
    K* keys() const { return reinterpret_cast<K*>(values + capacity); }
  };


 public:
  /// From this many entries on, keys are found through the hash table.
  static constexpr uint32_t kLookupFrom = 16;
  /// The debug text shows entries from this size on (a placeholder per slot below).
  static constexpr uint32_t kDebugInline = 8;
  /// The hash table: key -> slot. Its allocations are covered (util/oom.h).
  using Lookup = absl::flat_hash_map<K, uint32_t, Hash, std::equal_to<K>,
                                     oom::CoveredAllocator<std::pair<const K, uint32_t>>>;

  /// One entry during iteration.
  struct Entry {
    const K& key;
    const V& value;
  };

  /// Iterates the entries in insertion order.
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;

    Iterator() = default;
    Entry operator*() const { return {map_->keys()[slot_], map_->values_[slot_]}; }
    Iterator& operator++() {
      ++slot_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++slot_;
      return old;
    }
    bool operator==(const Iterator& o) const { return slot_ == o.slot_; }

   private:
    friend class GrowingMap;
    Iterator(const GrowingMap* map, uint32_t slot) : map_(map), slot_(slot) {}
    const GrowingMap* map_ = nullptr;
    uint32_t slot_ = 0;
  };

  GrowingMap() noexcept = default;
  GrowingMap(GrowingMap&& o) noexcept
      : values_(std::exchange(o.values_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        capacity_(std::exchange(o.capacity_, 0)),
        lookup_(std::move(o.lookup_)) {}
  GrowingMap& operator=(GrowingMap&& o) noexcept {
    if (this != &o) {
      GrowingMap old(std::move(*this));
      values_ = std::exchange(o.values_, nullptr);
      size_ = std::exchange(o.size_, 0);
      capacity_ = std::exchange(o.capacity_, 0);
      lookup_ = std::move(o.lookup_);
    }
    return *this;
  }
  GrowingMap(const GrowingMap&) = delete;
  GrowingMap& operator=(const GrowingMap&) = delete;
  ~GrowingMap() { destroy(); }

  size_t size() const { return size_; }
  size_t len() const { return size_; }
  /// Asks the processor to start loading the slots' first lines; a hint for
  /// loops over many maps, which never faults.
  void prefetch() const {
    const char* at = reinterpret_cast<const char*>(values_);
    if (at == nullptr) return;
    __builtin_prefetch(at);
    __builtin_prefetch(at + 64);
    __builtin_prefetch(at + 128);
    __builtin_prefetch(at + 192);
  }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return capacity_; }

  /// Makes room for `count` entries in all (no-op when there is room).
  /// On failure (OutOfMemory) the map is unchanged.
  void reserve(size_t count) {
    if (count <= capacity_) return;
    if (count > UINT32_MAX) oom::fail();
    Block grown = Block::allocate(count);
    adopt(std::move(grown));
  }

  /// The value of `key`, or nullptr.
  const V* get(const K& key) const {
    const std::optional<uint32_t> slot = find(key);
    return slot ? &values_[*slot] : nullptr;
  }
  V* get(const K& key) { return const_cast<V*>(std::as_const(*this).get(key)); }

  /// What one insert of a new key may need, allocated ahead by prepare().
  class Room {
   private:
    friend class GrowingMap;
    std::optional<Block> grown_;
    std::unique_ptr<Lookup> lookup_;
  };

  /// Allocates what an insert of `key` will need (more slots, the hash table
  /// or its growth), so that insert(key, value, room) cannot fail. On
  /// failure (OutOfMemory) the map is unchanged.
  Room prepare(const K& key) {
    Room room;
    if (find(key)) return room;
    const size_t after = size_t{size_} + 1;
    if (after > UINT32_MAX) oom::fail();
    if (after > capacity_) room.grown_.emplace(Block::allocate(grown_capacity()));
    if (lookup_) {
      lookup_->reserve(after);
      oom::check();  // a grown table keeps every entry: nothing to undo
    } else if (after >= kLookupFrom) {
      room.lookup_ = std::make_unique<Lookup>();
      room.lookup_->reserve(after);
      oom::check();
    }
    return room;
  }

  /// Adds the entry, or replaces the value of `key` in place (its position is
  /// kept). Returns the replaced value, so that a caller may release it after
  /// dropping its locks. On failure (OutOfMemory) the map is unchanged.
  std::optional<V> insert(const K& key, V value) {
    Room room = prepare(key);
    return insert(key, std::move(value), std::move(room));
  }

  /// insert() with the room that prepare(key) made: allocates nothing.
  std::optional<V> insert(const K& key, V value, Room&& room) noexcept {
    std::optional<V> previous;
    if (const std::optional<uint32_t> slot = find(key)) {
      previous.emplace(std::exchange(values_[*slot], std::move(value)));
      return previous;
    }
    if (room.grown_) adopt(std::move(*room.grown_));
    const uint32_t slot = size_;
    keys_mut()[slot] = key;
    std::construct_at(&values_[slot], std::move(value));
    ++size_;
    if (room.lookup_) {
      lookup_ = std::move(room.lookup_);
      for (uint32_t i = 0; i < size_; ++i) lookup_->try_emplace(keys()[i], i);  // reserved: no allocation
    } else if (lookup_) {
      lookup_->try_emplace(key, slot);  // reserved
    }
    return previous;
  }

  /// Moves every entry out, leaving this map empty (without slots).
  GrowingMap take_all() noexcept { return GrowingMap(std::move(*this)); }

  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, size_); }
  struct Entries {
    Iterator b, e;
    Iterator begin() const { return b; }
    Iterator end() const { return e; }
  };
  Entries iter() const { return {begin(), end()}; }
  /// The keys, in insertion order.
  std::span<const K> keys() const { return {keys_mut(), size_}; }

  /// Heap bytes the map holds itself (its slots and its hash table), not
  /// counting what the values own.
  size_t heap_bytes() const {
    size_t bytes = Block::bytes(capacity_);
    if (lookup_) {
      // absl's flat table: one control byte and one slot per bucket, plus a group of control bytes.
      bytes += sizeof(Lookup) + lookup_->capacity() * (sizeof(typename Lookup::value_type) + 1) + 16;
    }
    return bytes;
  }

  /// Checks the structure: the counts, distinct keys, and the hash table
  /// exactly when the map has kLookupFrom entries or more, naming each key's
  /// slot. Returns an empty string when sound, else what is wrong.
  std::string validate() const {
    if (size_ > capacity_) return "more entries than slots";
    if ((capacity_ == 0) != (values_ == nullptr)) return "slots without storage or storage without slots";
    if ((lookup_ != nullptr) != (size_ >= kLookupFrom)) return "hash table present at the wrong size";
    if (lookup_) {
      if (lookup_->size() != size_) return "hash table and slots disagree on the count";
      for (uint32_t i = 0; i < size_; ++i) {
        auto it = lookup_->find(keys()[i]);
        if (it == lookup_->end() || it->second != i) return "hash table misses slot " + std::to_string(i);
      }
    } else {
      for (uint32_t i = 0; i < size_; ++i)
        for (uint32_t j = i + 1; j < size_; ++j)
          if (keys()[i] == keys()[j]) return "key in two slots";
    }
    return {};
  }

  /// One-line debug text. `value_text(const V&) -> std::string` prints a
  /// value. Below kDebugInline + 1 entries it shows a placeholder per slot
  /// of an 8-slot table and the count; from then on the entries.
  template <class F>
  std::string debug_text(F&& value_text) const {
    if (size_ <= kDebugInline) {
      std::string out = "SmallMap(SmallKVMap { keys: ";
      append_placeholders(out);
      out += ", values: ";
      append_placeholders(out);
      out += ", len: ";
      out += std::to_string(size_);
      out += " })";
      return out;
    }
    std::string out = "Map({";
    for (uint32_t i = 0; i < size_; ++i) {
      if (i != 0) out += ", ";
      out += growing_map_detail::key_text(keys()[i]);
      out += ": ";
      out += value_text(values_[i]);
    }
    out += "})";
    return out;
  }

 private:
  size_t grown_capacity() const { return capacity_ + std::max<size_t>(1, capacity_ / 2); }

  // Moves the entries into `b` (at least size_ slots) and frees the old slots.
  void adopt(Block&& b) noexcept {
    K* keys = b.keys();
    const K* old_keys = keys_mut();
    for (uint32_t i = 0; i < size_; ++i) {
      keys[i] = old_keys[i];
      std::construct_at(&b.values[i], std::move(values_[i]));
      std::destroy_at(&values_[i]);
    }
    Block old;
    old.values = std::exchange(values_, std::exchange(b.values, nullptr));
    old.capacity = std::exchange(capacity_, static_cast<uint32_t>(std::exchange(b.capacity, 0)));
  }

  void destroy() noexcept {
    for (uint32_t i = 0; i < size_; ++i) std::destroy_at(&values_[i]);
    if (values_ != nullptr) ::operator delete(values_);
    values_ = nullptr;
    size_ = capacity_ = 0;
    lookup_.reset();
  }

  std::optional<uint32_t> find(const K& key) const {
    if (lookup_) {
      auto it = lookup_->find(key);
      if (it == lookup_->end()) return std::nullopt;
      return it->second;
    }
    const K* keys = keys_mut();
    for (uint32_t i = 0; i < size_; ++i)
      if (keys[i] == key) return i;
    return std::nullopt;
  }

  static void append_placeholders(std::string& out) {
    out += '[';
    for (uint32_t i = 0; i < kDebugInline; ++i) {
      if (i != 0) out += ", ";
      out += "<slot>";
    }
    out += ']';
  }

  // The keys follow the values' slots in the same block.
  K* keys_mut() const { return reinterpret_cast<K*>(values_ + capacity_); }

  V* values_ = nullptr;
  uint32_t size_ = 0;
  uint32_t capacity_ = 0;
  std::unique_ptr<Lookup> lookup_;
};

/// Debug text of a map whose values print through an ADL-found
/// `debug_text(const V&) -> std::string`.
template <class K, class V, class Hash>
std::string debug_text(const GrowingMap<K, V, Hash>& map) {
  return map.debug_text([](const V& value) { return debug_text(value); });
}

}  // namespace qm
