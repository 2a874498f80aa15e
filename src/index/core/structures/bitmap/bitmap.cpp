#include "index/core/structures/bitmap/bitmap.h"

#include <bit>
#include <cstdlib>
#include <cstring>

#include "util/oom.h"

namespace qm {

namespace {
// The bits set in a block of kBlockWords words. The build targets the
// baseline x86-64, whose std::popcount is a library call per word; where the
// processor has the popcnt instruction (any x86-64 since about 2008), a
// version compiled for it counts the block.
uint32_t count_block_portable(const uint64_t* words) {
  uint32_t count = 0;
  for (size_t w = 0; w < Bitmap::kBlockWords; ++w) count += static_cast<uint32_t>(std::popcount(words[w]));
  return count;
}
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("popcnt"))) uint32_t count_block_popcnt(const uint64_t* words) {
  uint32_t count = 0;
  for (size_t w = 0; w < Bitmap::kBlockWords; ++w) count += static_cast<uint32_t>(__builtin_popcountll(words[w]));
  return count;
}
uint32_t count_block(const uint64_t* words) {
  static const bool has_popcnt = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("popcnt") != 0;
  }();
  return has_popcnt ? count_block_popcnt(words) : count_block_portable(words);
}
#else
uint32_t count_block(const uint64_t* words) { return count_block_portable(words); }
#endif

// Wraps a roaring_bitmap_t* returned by CRoaring into a Bitmap, taking its
// contents and freeing the shell. A failure of the call that built it is
// reported here, the new bitmap released.
Bitmap adopt(roaring_bitmap_t* r) {
  if (oom::covered_failure()) [[unlikely]] {
    roaring_bitmap_free(r);
    oom::fail();
  }
  if (r == nullptr) oom::fail();
  Bitmap b;
  roaring_bitmap_t* dst = b.raw();
  roaring_bitmap_clear(dst);
  *dst = *r;
  // The shell's contents now belong to `b`; release only the shell.
  roaring_free(r);
  return b;
}
}  // namespace

Bitmap::Bitmap(uint32_t capacity) : Bitmap() {
  roaring_bitmap_clear(&r_);
  if (!roaring_bitmap_init_with_capacity(&r_, capacity)) {
    roaring_bitmap_init_with_capacity(&r_, 0);
    oom::fail();
  }
  check();
}

void Bitmap::undo_add(uint32_t id, bool added) {
  {
    oom::Completion undo;
    if (added) roaring_bitmap_remove(&r_, id);
  }
  oom::fail();
}

void Bitmap::undo_remove(uint32_t id, bool removed) {
  {
    oom::Completion undo;
    if (removed) roaring_bitmap_add(&r_, id);
  }
  oom::fail();
}

Bitmap& Bitmap::operator=(Bitmap&& other) noexcept {
  if (this != &other) {
    roaring_bitmap_clear(&r_);
    r_ = other.r_;
    roaring_bitmap_init_with_capacity(&other.r_, 0);
  }
  return *this;
}

Bitmap Bitmap::from_range(uint64_t lo, uint64_t hi) {
  Bitmap b;
  if (lo < hi) roaring_bitmap_add_range(&b.r_, lo, hi);
  check();
  return b;
}

void Bitmap::add_many(std::span<const uint32_t> ids) {
  // Ascending runs from the last block on (a bulk load's fresh ids): each
  // block's run is appended whole. The first id out of order, or one that
  // would go before what its block holds, hands the rest to CRoaring.
  size_t k = 0;
  while (k < ids.size()) {
    const uint32_t high = ids[k] >> 16;
    size_t end = k + 1;
    while (end < ids.size() && ids[end] > ids[end - 1] && (ids[end] >> 16) == high) ++end;
    if (!append_block_run(static_cast<uint16_t>(high), ids.subspan(k, end - k))) break;
    k = end;
    if (k < ids.size() && ids[k] <= ids[k - 1]) break;
  }
  if (k < ids.size()) roaring_bitmap_add_many(&r_, ids.size() - k, ids.data() + k);
  check();
}

// The two appends below write CRoaring's containers themselves: its
// container layer must be read again before another major release is taken.
static_assert(ROARING_VERSION_MAJOR == 5, "Bitmap's appends are written against CRoaring 5's container layer");

// Uses the container layer of the CRoaring amalgamation compiled in (its
// header declares it): an array container grown once to the run's size and
// the low halves copied in, or a bitset with the run's bits set, chosen as
// CRoaring's own insertions choose (arrays up to DEFAULT_MAX_SIZE ids).
// Every allocation succeeds (the reserve covers a failure, reported by the
// caller's check), so the container is always whole.
bool Bitmap::append_block_run(uint16_t high, std::span<const uint32_t> run) {
  namespace ri = roaring::internal;
  roaring_array_t& ra = r_.high_low_container;
  const auto count = static_cast<int32_t>(run.size());
  const auto copy_lows = [&](uint16_t* to) {
    for (int32_t k = 0; k < count; ++k) to[k] = static_cast<uint16_t>(run[static_cast<size_t>(k)]);
  };
  // Bits already set are not counted again: a bitset takes any ids of its block.
  const auto set_bits = [&](ri::bitset_container_t* bits) {
    int32_t added = 0;
    for (const uint32_t id : run) {
      uint64_t& word = bits->words[(id & 0xFFFF) >> 6];
      const uint64_t bit = uint64_t{1} << (id & 63);
      added += (word & bit) == 0;
      word |= bit;
    }
    bits->cardinality += added;
  };
  const int32_t last = ra.size - 1;
  if (last < 0 || ra.keys[last] < high) {
    if (count <= ri::DEFAULT_MAX_SIZE) {
      ri::array_container_t* array = ri::array_container_create_given_capacity(count);
      copy_lows(array->array);
      array->cardinality = count;
      ri::ra_append(&ra, high, array, ARRAY_CONTAINER_TYPE);
    } else {
      ri::bitset_container_t* bits = ri::bitset_container_create();
      set_bits(bits);
      ri::ra_append(&ra, high, bits, BITSET_CONTAINER_TYPE);
    }
    return true;
  }
  if (ra.keys[last] != high) return false;
  switch (ra.typecodes[last]) {
    case ARRAY_CONTAINER_TYPE: {
      auto* array = static_cast<ri::array_container_t*>(ra.containers[last]);
      if (array->cardinality != 0 && array->array[array->cardinality - 1] >= static_cast<uint16_t>(run[0]))
        return false;
      const int32_t total = array->cardinality + count;
      if (total <= ri::DEFAULT_MAX_SIZE) {
        if (total > array->capacity) ri::array_container_grow(array, total, true);
        copy_lows(array->array + array->cardinality);
        array->cardinality = total;
      } else {
        ri::bitset_container_t* bits = ri::bitset_container_from_array(array);
        set_bits(bits);
        ri::array_container_free(array);
        ra.containers[last] = bits;
        ra.typecodes[last] = BITSET_CONTAINER_TYPE;
      }
      return true;
    }
    case BITSET_CONTAINER_TYPE:
      set_bits(static_cast<ri::bitset_container_t*>(ra.containers[last]));
      return true;
    default:  // a run container (or a shared one): CRoaring's own insertion
      return false;
  }
}

void Bitmap::or_words(uint16_t high, const uint64_t* words) {
  const uint32_t count = count_block(words);
  if (count == 0) return;
  if (or_words_at_end(high, words, count)) {
    check();
    return;
  }
  // The block in CRoaring's portable serialized form (one container, no run
  // containers): the cookie and the container count, the key and the
  // cardinality less one, the container's offset, then either the sorted
  // 16-bit values (up to 4096 of them) or the 1024 words. Little-endian
  // throughout, which is what this host is.
  static_assert(std::endian::native == std::endian::little);
  constexpr uint32_t kCookie = 12346;  // serial cookie without run containers
  constexpr uint32_t kMaxArray = 4096;
  constexpr size_t kHeader = 16;
  alignas(8) static thread_local unsigned char buffer[kHeader + kBlockWords * sizeof(uint64_t)];
  const uint32_t one = 1;
  const uint16_t card = static_cast<uint16_t>(count - 1);
  const uint32_t offset = kHeader;
  std::memcpy(buffer, &kCookie, 4);
  std::memcpy(buffer + 4, &one, 4);
  std::memcpy(buffer + 8, &high, 2);
  std::memcpy(buffer + 10, &card, 2);
  std::memcpy(buffer + 12, &offset, 4);
  size_t bytes = kHeader;
  if (count > kMaxArray) {
    std::memcpy(buffer + kHeader, words, kBlockWords * sizeof(uint64_t));
    bytes += kBlockWords * sizeof(uint64_t);
  } else {
    for (size_t w = 0; w < kBlockWords; ++w) {
      for (uint64_t bits = words[w]; bits != 0; bits &= bits - 1) {
        const auto low = static_cast<uint16_t>(w * 64 + static_cast<size_t>(std::countr_zero(bits)));
        std::memcpy(buffer + bytes, &low, 2);
        bytes += 2;
      }
    }
  }
  // Only a failed allocation makes a well-formed block unreadable (adopt
  // reports it).
  Bitmap block = adopt(roaring_bitmap_portable_deserialize_safe(reinterpret_cast<const char*>(buffer), bytes));
  if (is_empty()) {
    *this = std::move(block);  // its containers, without a second copy
  } else {
    or_inplace(block);
  }
}

// A block after the last one held becomes its container directly (a bitset
// taking the words, or an array of their ids); into a last block held as a
// bitset the words are or-ed, unless that fills it. As append_block_run, on
// CRoaring's container layer, and every allocation succeeds.
bool Bitmap::or_words_at_end(uint16_t high, const uint64_t* words, uint32_t count) {
  namespace ri = roaring::internal;
  roaring_array_t& ra = r_.high_low_container;
  const int32_t last = ra.size - 1;
  if (last < 0 || ra.keys[last] < high) {
    if (count > static_cast<uint32_t>(ri::DEFAULT_MAX_SIZE)) {
      ri::bitset_container_t* bits = ri::bitset_container_create();
      std::memcpy(bits->words, words, kBlockWords * sizeof(uint64_t));
      bits->cardinality = static_cast<int32_t>(count);
      ri::ra_append(&ra, high, bits, BITSET_CONTAINER_TYPE);
    } else {
      ri::array_container_t* array = ri::array_container_create_given_capacity(static_cast<int32_t>(count));
      uint16_t* out = array->array;
      for (size_t w = 0; w < kBlockWords; ++w) {
        for (uint64_t bits = words[w]; bits != 0; bits &= bits - 1)
          *out++ = static_cast<uint16_t>(w * 64 + static_cast<size_t>(std::countr_zero(bits)));
      }
      array->cardinality = static_cast<int32_t>(count);
      ri::ra_append(&ra, high, array, ARRAY_CONTAINER_TYPE);
    }
    return true;
  }
  if (ra.keys[last] != high || ra.typecodes[last] != BITSET_CONTAINER_TYPE) return false;
  auto* bits = static_cast<ri::bitset_container_t*>(ra.containers[last]);
  // A block the union fills is left to CRoaring, whose union makes it a run
  // container of a few bytes instead of the bitset's 8 KiB.
  bool full = true;
  for (size_t w = 0; w < kBlockWords && full; ++w) full = (bits->words[w] | words[w]) == ~uint64_t{0};
  if (full) return false;
  for (size_t w = 0; w < kBlockWords; ++w) bits->words[w] |= words[w];
  bits->cardinality = static_cast<int32_t>(count_block(bits->words));
  return true;
}

void Bitmap::overwrite(const Bitmap& src) {
  const bool copied = roaring_bitmap_overwrite(&r_, &src.r_);
  check();
  if (!copied) {
    // CRoaring left a partial copy behind: keep the bitmap valid.
    clear();
    oom::fail();
  }
}

Bitmap Bitmap::and_(const Bitmap& a, const Bitmap& b) { return adopt(roaring_bitmap_and(&a.r_, &b.r_)); }
Bitmap Bitmap::or_(const Bitmap& a, const Bitmap& b) { return adopt(roaring_bitmap_or(&a.r_, &b.r_)); }
Bitmap Bitmap::andnot(const Bitmap& a, const Bitmap& b) { return adopt(roaring_bitmap_andnot(&a.r_, &b.r_)); }

Bitmap Bitmap::or_many(std::span<const Bitmap* const> bitmaps) {
  if (bitmaps.empty()) return Bitmap();
  std::vector<const roaring_bitmap_t*> raws;
  raws.reserve(bitmaps.size());
  for (const Bitmap* b : bitmaps) raws.push_back(&b->r_);
  return adopt(roaring_bitmap_or_many(raws.size(), raws.data()));
}

std::string Bitmap::validate() const {
  const char* reason = nullptr;
  if (roaring_bitmap_internal_validate(&r_, &reason)) return {};
  return reason != nullptr ? reason : "invalid bitmap";
}

std::vector<uint32_t> Bitmap::to_vector() const {
  std::vector<uint32_t> out(cardinality());
  if (!out.empty()) roaring_bitmap_to_uint32_array(&r_, out.data());
  return out;
}

std::string Bitmap::to_string() const {
  std::string s = "{";
  bool first = true;
  for_each([&](uint32_t v) {
    if (!first) s += ", ";
    first = false;
    s += std::to_string(v);
  });
  return s + "}";
}

}  // namespace qm
