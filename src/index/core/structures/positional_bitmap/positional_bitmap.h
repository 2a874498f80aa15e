#pragma once
// PositionalBitmap: the string index of one attribute. For every byte position
// p and byte value b it records byte(p, b), the ids whose string has byte b at
// p, and boundary(p), the ids whose string begins or ends at p. Strings are
// their UTF-8 bytes; positions and lengths count bytes. The empty string is
// never recorded here.
//
// Placement. The index has N positions (N even, 0 when new). A string of K
// bytes occupies start(K) .. start(K) + K - 1 with
//     start(K) = N/2 - K/2 - 1          (halves rounded down).
// Every recorded string is shorter than N: insert and push first grow the
// index to at least K + 1 positions, so N/2 - K/2 >= 1 and the formula holds
// for every stored string. Growth adds the same number of positions at both
// ends, which moves each stored string by exactly as much as start(K) moves,
// so insertion, removal and look-ups agree before and after any growth.
// Consequences the look-ups rely on:
//   - every string begins at or before the middle position m = N/2 - 1 and
//     ends at or after it; position N - 1 is never occupied;
//   - boundary(p) for p < m holds only beginnings, for p > m only ends;
//   - at m begin the one-byte strings; the one- and two-byte strings end
//     there. The two-byte ones are exactly those of boundary(m) that are also
//     in boundary(m - 1) (which holds beginnings only), so a one-byte string
//     is told apart by boundary(m) minus boundary(m - 1).
// The look-ups assume what the engine guarantees: each id holds at most one
// string in an index.
//
// Every cell also has a buffer of pending ids (kBufferCapacity) that only the
// bulk writer fills through push; look-ups read the bitmaps only, so a pushed
// id is visible once its cell's buffer has flushed. Buffers are allocated per
// position on the first push and freed by flush_all.
//
// Beside the cells, a point index records every id under a 32-bit digest of
// its string, so that equality is one probe: the ids under the operand's
// digest (those of its string and, rarely, of strings sharing the digest)
// checked against the operand's own cells (find_equal_point). Every write
// below keeps the two in step.
//
// Not synchronised: the owner keeps it behind its own reader-writer lock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "index/core/structures/bitmap/bitmap.h"
#include "index/core/structures/point_index/point_index.h"

namespace qm {

class PositionalBitmap {
 public:
  static constexpr size_t kByteValues = 256;
  static constexpr size_t kBufferCapacity = 32;

  PositionalBitmap() = default;
  PositionalBitmap(PositionalBitmap&&) noexcept = default;
  PositionalBitmap& operator=(PositionalBitmap&&) noexcept = default;

  /// N, the number of positions; always even.
  size_t len() const { return positions_.size(); }

  /// Grows to at least `len` positions (rounded up to even), half of the new
  /// positions in front of the old ones and half behind. Never shrinks. On
  /// failure (OutOfMemory) nothing has changed.
  void expand_map(size_t len);

  /// Records `s` for `id` directly in the bitmaps, growing first if needed.
  /// Nothing for an empty `s`. On failure no bitmap has changed (the growth
  /// may stay: it changes no answer).
  void insert(std::string_view s, uint32_t id);
  /// Forgets `s` for `id`. `s` must be what was recorded for `id`; absent
  /// records and strings the index cannot hold change nothing. On failure
  /// nothing has changed.
  void remove(std::string_view s, uint32_t id);
  /// Re-records `id` from `old` (what was recorded for it) to `s` of the same
  /// length in place: only the cells of the bytes that differ and the point
  /// change; the boundaries stay. False (nothing changed) when the lengths
  /// differ or the index cannot hold them. On failure nothing has changed.
  bool replace(std::string_view old, std::string_view s, uint32_t id);
  /// As insert, through the cells' buffers (bulk writer). A failure (a full
  /// buffer flushing) may leave `id` in some cells only: the bulk writer's
  /// caller removes it again (remove handles a partial record).
  void push(std::string_view s, uint32_t id);
  /// Adds every pending id to its bitmap: per position, boundary then bytes.
  void flush_all();

  /// Merges `other` in, grown to its length first; other's strings land at
  /// their centred places (offset (N - other's N) / 2). Its pending ids are
  /// merged too. `other` must not be this.
  void union_with(const PositionalBitmap& other);
  /// Keeps only the ids in `mask`, pending ones included.
  void retain_in(const Bitmap& mask);

  // ------------------------------------------------------------ read access
  /// Ids whose string has byte `b` at position `p` < len().
  const Bitmap& byte(size_t p, uint8_t b) const { return cell(p, b); }
  /// Ids whose string begins or ends at position `p` < len().
  const Bitmap& boundary(size_t p) const { return cell(p, kBoundary); }
  /// Whether a string of `k` bytes can be recorded without growing: 1 <= k < len().
  bool holds_length(size_t k) const { return k >= 1 && k < len(); }
  /// The first position of a string of `k` bytes; requires holds_length(k).
  size_t start(size_t k) const;

  // ------------------------------------------------------------ look-ups
  // Exact counterparts of Python's ==, startswith, endswith and `in` for the
  // recorded strings, over the bitmaps (pending ids are not seen). An empty
  // operand of prefix, suffix and substring matches every recorded string; an
  // empty operand of equality matches nothing (empty strings live elsewhere).
  Bitmap find_equal(std::string_view s) const;
  /// find_equal through the point index: one probe, then the few ids found
  /// checked against the cells of `s`; the cost grows with the ids under the
  /// operand's digest and its length, not with the ids recorded.
  Bitmap find_equal_point(std::string_view s) const;
  /// The ids under the digest of `s`: at least as many as find_equal(s) gives.
  uint64_t count_equal_bound(std::string_view s) const { return points_.count(digest_of(s)); }
  /// The 32-bit digest that keys a string in the point index (never 0).
  static uint32_t digest_of(std::string_view s);
  Bitmap find_prefix(std::string_view s) const;
  Bitmap find_suffix(std::string_view s) const;
  Bitmap find_substring(std::string_view s) const;
  /// Every id with a recorded string.
  Bitmap find_nonempty() const;

  /// Empty when the invariants hold, else the first violation found. With no
  /// pending ids it also rebuilds every id's string from the bitmaps and
  /// checks it is contiguous, one byte per position, placed at start(K), with
  /// boundaries at its two ends only. Linear in the size; meant for tests.
  std::string validate() const;

 private:
  static constexpr size_t kBoundary = kByteValues;
  static constexpr size_t kCells = kByteValues + 1;

  struct Pending {
    std::array<std::array<uint32_t, kBufferCapacity>, kCells> slots;
    std::array<uint8_t, kCells> count{};
  };
  struct Entry {
    std::array<Bitmap, kCells> cells;
    std::unique_ptr<Pending> pending;  // only while the bulk writer pushes
    void push(size_t c, uint32_t id);
    void flush(size_t c);
    void flush_all();
  };

  const Bitmap& cell(size_t p, size_t c) const;
  /// Calls f(bitmap) for each bitmap that records `s` placed at `st`.
  template <class F>
  void for_each_cell(std::string_view s, size_t st, F&& f);
  /// Grows so that a string of `k` bytes fits (N > k).
  void make_room(size_t k) {
    if (len() <= k) expand_map(k + 1);
  }
  /// The point index against the strings rebuilt from the cells.
  std::string validate_points(const absl::flat_hash_map<uint32_t, std::string, hash::U32Hash>& texts) const;
  /// r ∩= byte(p + j, s[j]) for j from `from` on, stopping once r is empty.
  void narrow_run(Bitmap& r, size_t p, std::string_view s, size_t from) const;

  // Entries are held by pointer so that growth rotates pointers, not 257
  // bitmaps per position.
  std::vector<std::unique_ptr<Entry>> positions_;
  PointIndex<uint32_t, 0> points_;
};

}  // namespace qm
