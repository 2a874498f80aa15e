#pragma once
// A map that keeps up to 8 entries inline, searched linearly in insertion
// order, and becomes a hash map when a ninth distinct key arrives. Entries
// are never removed, so the map never turns back. Not synchronised: the
// owner locks it.

#include <absl/container/flat_hash_map.h>

#include <concepts>
#include <functional>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "util/fast_hash.h"
#include "util/oom.h"

namespace qm {

namespace hybrid_hashmap_detail {
template <class K>
std::string key_text(const K& key) {
  if constexpr (std::is_integral_v<K>) {
    return std::to_string(key);
  } else {
    return debug_text(key);  // found by argument-dependent lookup
  }
}
}  // namespace hybrid_hashmap_detail

/// Up to kCapacity entries inline, in insertion order; allocates nothing itself.
template <class K, class V>
class SmallKVMap {
 public:
  static constexpr size_t kCapacity = 8;

  SmallKVMap() = default;
  SmallKVMap(const SmallKVMap& o) requires std::copy_constructible<V> : len_(o.len_) {
    for (size_t i = 0; i < len_; ++i) {
      keys_[i] = o.keys_[i];
      std::construct_at(&values_[i].value, o.values_[i].value);
    }
  }
  SmallKVMap(SmallKVMap&& o) noexcept(std::is_nothrow_move_constructible_v<V>) : len_(o.len_) {
    for (size_t i = 0; i < len_; ++i) {
      keys_[i] = o.keys_[i];
      std::construct_at(&values_[i].value, std::move(o.values_[i].value));
    }
  }
  SmallKVMap& operator=(const SmallKVMap&) = delete;
  SmallKVMap& operator=(SmallKVMap&&) = delete;
  ~SmallKVMap() {
    for (size_t i = 0; i < len_; ++i) std::destroy_at(&values_[i].value);
  }

  size_t size() const { return len_; }
  bool full() const { return len_ == kCapacity; }
  const K& key(size_t slot) const { return keys_[slot]; }
  V& value(size_t slot) { return values_[slot].value; }
  const V& value(size_t slot) const { return values_[slot].value; }

  /// The slot holding `key`, or empty.
  std::optional<size_t> find(const K& key) const {
    for (size_t i = 0; i < len_; ++i)
      if (keys_[i] == key) return i;
    return std::nullopt;
  }
  /// Appends a key not present yet; the map must not be full.
  void push(const K& key, V&& value) {
    keys_[len_] = key;
    std::construct_at(&values_[len_].value, std::move(value));
    ++len_;
  }

 private:
  // Raw storage: only slots below len_ hold a live value.
  union Slot {
    Slot() {}
    ~Slot() {}
    V value;
  };
  K keys_[kCapacity] = {};
  Slot values_[kCapacity];
  size_t len_ = 0;
};

/// Map from key to value, inline up to 8 keys (`SmallMap`), hashed with
/// `Hash` from the ninth distinct key on (`Map`).
template <class K, class V, class Hash = hash::U32Hash>
class HybridHashmap {
 public:
  using Small = SmallKVMap<K, V>;
  /// The hash form. Its allocations are covered (util/oom.h): every method
  /// below checks for a failure after it allocates.
  using Big = absl::flat_hash_map<K, V, Hash, std::equal_to<K>, oom::CoveredAllocator<std::pair<const K, V>>>;
  /// Usable entries of the hash map when it is created (32 slots, 7/8 full).
  static constexpr size_t kBigReserve = 28;

  /// One entry during iteration.
  struct Entry {
    const K& key;
    const V& value;
  };

  /// Iterates the entries: insertion order in the small form, the hash map's
  /// order (unspecified) in the big form.
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;

    Iterator() = default;
    Entry operator*() const {
      if (small_ != nullptr) return {small_->key(slot_), small_->value(slot_)};
      return {big_->first, big_->second};
    }
    Iterator& operator++() {
      if (small_ != nullptr) ++slot_;
      else ++big_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const Iterator& o) const {
      return small_ != nullptr ? slot_ == o.slot_ : big_ == o.big_;
    }

   private:
    friend class HybridHashmap;
    Iterator(const Small* small, size_t slot) : small_(small), slot_(slot) {}
    explicit Iterator(typename Big::const_iterator big) : big_(big) {}

    const Small* small_ = nullptr;
    size_t slot_ = 0;
    typename Big::const_iterator big_{};
  };

  /// Iterates the keys, in the order of Iterator.
  class KeyIterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = K;
    using difference_type = std::ptrdiff_t;

    KeyIterator() = default;
    explicit KeyIterator(Iterator it) : it_(it) {}
    const K& operator*() const { return (*it_).key; }
    KeyIterator& operator++() {
      ++it_;
      return *this;
    }
    KeyIterator operator++(int) {
      KeyIterator old = *this;
      ++it_;
      return old;
    }
    bool operator==(const KeyIterator& o) const { return it_ == o.it_; }

   private:
    Iterator it_;
  };

  struct Keys {
    KeyIterator b, e;
    KeyIterator begin() const { return b; }
    KeyIterator end() const { return e; }
  };

  HybridHashmap() = default;

  bool is_small() const { return std::holds_alternative<Small>(map_); }
  size_t size() const { return is_small() ? small().size() : big().size(); }
  size_t len() const { return size(); }
  bool empty() const { return size() == 0; }

  /// The value of `key`, or nullptr.
  const V* get(const K& key) const {
    if (is_small()) {
      auto slot = small().find(key);
      return slot ? &small().value(*slot) : nullptr;
    }
    auto it = big().find(key);
    return it == big().end() ? nullptr : &it->second;
  }
  V* get(const K& key) { return const_cast<V*>(std::as_const(*this).get(key)); }

  /// Adds the entry, or replaces the value of `key` in place (its position
  /// in the small form is kept). Returns the replaced value, so that a caller
  /// may release it after dropping its locks; discarding it releases it here.
  /// On failure (OutOfMemory) the map is unchanged.
  std::optional<V> insert(const K& key, V value) {
    std::optional<V> previous;
    if (is_small()) {
      Small& s = small();
      if (auto slot = s.find(key)) {
        previous.emplace(std::exchange(s.value(*slot), std::move(value)));
      } else if (!s.full()) {
        s.push(key, std::move(value));
      } else {
        Big grown;
        grown.reserve(kBigReserve);
        oom::check();
        for (size_t i = 0; i < s.size(); ++i) grown.emplace(s.key(i), std::move(s.value(i)));
        grown.emplace(key, std::move(value));
        map_.template emplace<Big>(std::move(grown));
      }
      return previous;
    }
    // try_emplace leaves `value` untouched when the key exists.
    auto [it, inserted] = oom::try_emplace_or_fail(big(), key, std::move(value));
    if (!inserted) previous.emplace(std::exchange(it->second, std::move(value)));
    return previous;
  }

  /// What one insert may need, allocated ahead by prepare().
  class Room {
   private:
    friend class HybridHashmap;
    std::optional<Big> grown_;
  };

  /// Allocates what an insert of `key` will need, so that insert(key, value,
  /// room) cannot fail: the hash form to become when a full small map takes a
  /// new key, or the hash map's growth (which only rehashes when the insert
  /// would have; its order is unspecified either way). Entries and their
  /// order are otherwise unchanged.
  Room prepare(const K& key) {
    Room room;
    if (get(key) != nullptr) return room;
    if (is_small()) {
      if (small().full()) {
        room.grown_.emplace();
        room.grown_->reserve(kBigReserve);
      }
    } else {
      big().reserve(big().size() + 1);
    }
    oom::check();
    return room;
  }

  /// insert() with the room that prepare(key) made: allocates nothing.
  std::optional<V> insert(const K& key, V value, Room&& room) noexcept {
    std::optional<V> previous;
    if (is_small()) {
      Small& s = small();
      if (auto slot = s.find(key)) {
        previous.emplace(std::exchange(s.value(*slot), std::move(value)));
      } else if (!room.grown_) {
        s.push(key, std::move(value));
      } else {
        Big& grown = *room.grown_;
        for (size_t i = 0; i < s.size(); ++i) grown.emplace(s.key(i), std::move(s.value(i)));
        grown.emplace(key, std::move(value));
        map_.template emplace<Big>(std::move(grown));
      }
      return previous;
    }
    auto [it, inserted] = big().try_emplace(key, std::move(value));  // prepared: no growth
    if (!inserted) previous.emplace(std::exchange(it->second, std::move(value)));
    return previous;
  }

  /// Moves every entry out, leaving this map empty in its small form.
  HybridHashmap take_all() {
    HybridHashmap out(std::move(*this));
    map_.template emplace<Small>();
    return out;
  }

  Iterator begin() const { return is_small() ? Iterator(&small(), 0) : Iterator(big().begin()); }
  Iterator end() const { return is_small() ? Iterator(&small(), small().size()) : Iterator(big().end()); }
  /// Same as begin()/end(), for callers that name the operation.
  struct Entries {
    Iterator b, e;
    Iterator begin() const { return b; }
    Iterator end() const { return e; }
  };
  Entries iter() const { return {begin(), end()}; }
  Keys keys() const { return {KeyIterator(begin()), KeyIterator(end())}; }

  /// One-line debug text. `value_text(const V&) -> std::string` prints a
  /// value; the small form prints a placeholder per slot and only its length.
  template <class F>
  std::string debug_text(F&& value_text) const {
    if (is_small()) {
      std::string out = "SmallMap(SmallKVMap { keys: ";
      append_placeholders(out);
      out += ", values: ";
      append_placeholders(out);
      out += ", len: ";
      out += std::to_string(small().size());
      out += " })";
      return out;
    }
    std::string out = "Map({";
    bool first = true;
    for (const auto& [key, value] : big()) {
      if (!first) out += ", ";
      first = false;
      out += hybrid_hashmap_detail::key_text(key);
      out += ": ";
      out += value_text(value);
    }
    out += "})";
    return out;
  }

 private:
  static constexpr const char* kSlotPlaceholder = "<slot>";

  static void append_placeholders(std::string& out) {
    out += '[';
    for (size_t i = 0; i < Small::kCapacity; ++i) {
      if (i != 0) out += ", ";
      out += kSlotPlaceholder;
    }
    out += ']';
  }

  Small& small() { return *std::get_if<Small>(&map_); }
  const Small& small() const { return *std::get_if<Small>(&map_); }
  Big& big() { return *std::get_if<Big>(&map_); }
  const Big& big() const { return *std::get_if<Big>(&map_); }

  std::variant<Small, Big> map_;
};

/// Debug text of a map whose values print through an ADL-found
/// `debug_text(const V&) -> std::string`.
template <class K, class V, class Hash>
std::string debug_text(const HybridHashmap<K, V, Hash>& map) {
  return map.debug_text([](const V& value) { return debug_text(value); });
}

}  // namespace qm
