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
// so insertion, removal and look-ups agree before and after any growth; the
// same holds for shrinking, which drops empty positions at both ends once
// the longest strings have left (removal and narrowing do it).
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
// Memory. A position keeps a bitmap only for the byte values some string has
// there: a bitmap is made on the first id and dropped when its last id
// leaves, so the cells cost in proportion to the bytes recorded, not to
// positions x 256. Strings longer than placed_max() bytes (kPlacedMax unless
// a test chooses) are not placed at all: they are kept whole, by id, and the
// look-ups test their bytes directly. They cost about their own length, and
// the positions stay few (at most placed_max() + 2 after insertions).
//
// The bulk writer fills, through push, a run of pending ids per cell (each
// position keeps the runs of the cells pushed there); once kPendingIds ids
// are pending, every run lands in its bitmap in one bulk add. A run holds a
// cell's ids in push order, which a bulk load makes ascending, so its ids
// append to the bitmap's last containers: about half the cost of landing
// small groups of a few positions' buffered pairs. Look-ups read the bitmaps
// only, so a pushed id is visible once the runs have landed. flush_all lands
// them and frees them. Long strings are not buffered; the points of all
// strings pushed are (kPointBuffer of them land at once, their slots asked
// for ahead).
//
// Beside the cells, a point index records every id, long strings included,
// under a 32-bit digest of its string, so that equality is one probe: the ids
// under the operand's digest (those of its string and, rarely, of strings
// sharing the digest) checked against the operand's own cells or long
// strings (find_equal_point). Every write below keeps the two in step.
//
// Not synchronised: the owner keeps it behind its own reader-writer lock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "index/core/structures/bitmap/bitmap.h"
#include "index/core/structures/point_index/point_index.h"
#include "util/fast_hash.h"
#include "util/oom.h"

namespace qm {

class PositionalBitmap {
 public:
  static constexpr size_t kByteValues = 256;
  /// Pushed ids pending in the cells' runs (over all positions, boundaries
  /// included) at which the next push lands every run.
  static constexpr size_t kPendingIds = size_t{1} << 18;
  /// The longest string placed in the cells; longer ones are kept whole.
  static constexpr size_t kPlacedMax = 128;
  /// Pending (digest, id) points push buffers before they land.
  static constexpr size_t kPointBuffer = 4096;

  PositionalBitmap() = default;
  /// An index that places strings of at most `placed_max` bytes (>= 1).
  explicit PositionalBitmap(size_t placed_max);
  PositionalBitmap(PositionalBitmap&&) noexcept = default;
  PositionalBitmap& operator=(PositionalBitmap&&) noexcept = default;

  /// N, the number of positions; always even.
  size_t len() const { return positions_.size(); }
  size_t placed_max() const { return placed_max_; }
  /// How many strings are kept whole (longer than placed_max()).
  size_t long_count() const { return long_.size(); }

  /// Grows to at least `len` positions (rounded up to even), half of the new
  /// positions in front of the old ones and half behind. Never shrinks. On
  /// failure (OutOfMemory) nothing has changed.
  void expand_map(size_t len);

  /// Records `s` for `id`: in the bitmaps, growing first if needed, or whole
  /// when it is longer than placed_max(). Nothing for an empty `s`. On
  /// failure nothing has changed (the growth may stay: it changes no answer).
  void insert(std::string_view s, uint32_t id);
  /// Forgets `s` for `id`. `s` must be what was recorded for `id`; absent
  /// records change nothing. Drops the positions no string needs any more.
  /// On failure nothing has changed.
  void remove(std::string_view s, uint32_t id);
  /// Re-records `id` from `old` (what was recorded for it) to `s` of the same
  /// length in place: only the bitmaps of the bytes that differ and the point
  /// change; the boundaries stay. False (nothing changed) when the lengths
  /// differ or the strings are kept whole. On failure nothing has changed.
  bool replace(std::string_view old, std::string_view s, uint32_t id);
  /// As insert, through the positions' buffers (bulk writer). A failure (a
  /// full buffer flushing) may leave `id` in some cells only: the bulk
  /// writer's caller removes it again (remove handles a partial record).
  void push(std::string_view s, uint32_t id);
  /// Adds every pending id to its bitmap and frees the runs.
  void flush_all();
  /// Pushed ids not landed yet (the points aside).
  size_t pending_ids() const { return pending_ids_; }

  /// Merges `other` in, grown to its length first; other's strings land at
  /// their centred places (offset (N - other's N) / 2). Its pending ids and
  /// long strings are merged too. `other` must not be this and must place
  /// the same lengths (placed_max()).
  void union_with(const PositionalBitmap& other);
  /// Keeps only the ids in `mask`, pending ones included; then drops the
  /// positions no string needs any more.
  void retain_in(const Bitmap& mask);

  // ------------------------------------------------------------ read access
  /// Ids whose placed string has byte `b` at position `p` < len().
  const Bitmap& byte(size_t p, uint8_t b) const {
    const Bitmap* found = entry(p).find(b);
    return found != nullptr ? *found : no_ids();
  }
  /// Ids whose placed string begins or ends at position `p` < len().
  const Bitmap& boundary(size_t p) const { return entry(p).boundary; }
  /// How many byte values have a bitmap at position `p` < len().
  size_t bytes_at(size_t p) const { return entry(p).bytes.size(); }
  /// Whether a string of `k` bytes can be placed without growing: 1 <= k < len().
  bool holds_length(size_t k) const { return k >= 1 && k < len(); }
  /// The first position of a string of `k` bytes; requires holds_length(k).
  size_t start(size_t k) const;

  // ------------------------------------------------------------ look-ups
  // Exact counterparts of Python's ==, startswith, endswith and `in` for the
  // recorded strings, over the bitmaps and the long strings (pending ids are
  // not seen). An empty operand of prefix, suffix and substring matches every
  // recorded string; an empty operand of equality matches nothing (empty
  // strings live elsewhere).
  Bitmap find_equal(std::string_view s) const;
  /// find_equal through the point index: one probe, then the few ids found
  /// checked against the cells of `s` (or the long strings); the cost grows
  /// with the ids under the operand's digest and its length, not with the
  /// ids recorded.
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

  /// Empty when the invariants hold, else the first violation found: no
  /// empty byte bitmap, long strings longer than placed_max() and placed
  /// nowhere. With no pending ids it also rebuilds every id's string from
  /// the bitmaps and checks it is contiguous, one byte per position, placed
  /// at start(K), with boundaries at its two ends only, and the point index
  /// against every string. Linear in the size; meant for tests.
  std::string validate() const;

 private:
  static constexpr uint32_t kBoundary = kByteValues;
  /// find_equal_point tests up to this many ids one by one, more by intersecting.
  static constexpr uint64_t kCheckEach = 8;

  // Ids pushed at one position, not landed yet: a run per cell (cell
  // kBoundary is the boundary), in push order. Made by the first push.
  struct Pending {
    // 1 + the index of cell c's run in `runs`; 0: none yet.
    std::array<uint16_t, kByteValues + 1> run_of{};
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> runs;  // (cell, ids)
  };

  // One position: the boundary, and a bitmap for each byte value present
  // (bit b of `present`), kept in byte order in `bytes`, so that the bitmap
  // of byte b is bytes[rank(b)].
  struct Entry {
    Bitmap boundary;
    std::array<uint64_t, 4> present{};
    std::vector<Bitmap> bytes;
    std::unique_ptr<Pending> pending;

    bool has(uint8_t b) const { return (present[b >> 6] >> (b & 63)) & 1; }
    size_t rank(uint8_t b) const;
    const Bitmap* find(uint8_t b) const { return has(b) ? &bytes[rank(b)] : nullptr; }
    Bitmap* find(uint8_t b) { return has(b) ? &bytes[rank(b)] : nullptr; }
    /// The bitmap of byte `b`, made empty if absent. On failure nothing changed.
    Bitmap& slot(uint8_t b);
    /// Drops the bitmap of `b` if it holds no id (allocates nothing).
    void drop_if_empty(uint8_t b);
    /// Drops every byte bitmap that holds no id (allocates nothing).
    void drop_empty();
    bool unused() const { return boundary.is_empty() && bytes.empty() && pending == nullptr; }
    /// Queues `id` on the run of `cell`. On failure nothing has changed but
    /// an empty run.
    void push(uint32_t cell, uint32_t id) {
      if (pending != nullptr) {
        if (const uint16_t run = pending->run_of[cell]; run != 0) {
          pending->runs[run - 1].second.push_back(id);
          return;
        }
      }
      push_new(cell, id);
    }
    void push_new(uint32_t cell, uint32_t id);
    /// Lands the pending runs, each in one bulk add, and empties them (their
    /// room is kept for the next pushes); on failure they stay pending
    /// (landing twice is harmless).
    void flush();
  };

  // Long strings by id: CoveredAllocator as every engine map (util/oom.h).
  using LongMap = absl::flat_hash_map<uint32_t, std::string, hash::U32Hash, std::equal_to<uint32_t>,
                                      oom::CoveredAllocator<std::pair<const uint32_t, std::string>>>;

  const Entry& entry(size_t p) const {
    if (p >= positions_.size()) [[unlikely]] outside(p);
    return *positions_[p];
  }
  [[noreturn]] static void outside(size_t p);
  void push_point(uint32_t digest, uint32_t id);
  /// Lands every position's pending runs (Entry::flush).
  void land_runs();
  /// Lands the pending points; on failure they stay pending (landing twice
  /// is harmless).
  void flush_points();
  /// The bitmap of a byte value absent at a position.
  static const Bitmap& no_ids();
  /// Calls f(bitmap) for each existing bitmap that records `s` placed at `st`.
  template <class F>
  void for_each_cell(std::string_view s, size_t st, F&& f);
  /// Drops the byte bitmaps of `s` at `st` that hold no id.
  void drop_empty_cells(std::string_view s, size_t st);
  /// Grows so that a string of `k` bytes fits (N > k).
  void make_room(size_t k) {
    if (len() <= k) expand_map(k + 1);
  }
  /// Drops unused positions at both ends, as many in front as behind, while
  /// every string stays shorter than N (allocates nothing).
  void shrink_to_strings();
  bool is_long(size_t k) const { return k > placed_max_; }
  void insert_long(std::string_view s, uint32_t id);
  /// The long strings `test` accepts, as a bitmap.
  template <class Test>
  Bitmap find_long(Test&& test) const;
  /// The ids among `candidates` whose long string equals `s`.
  Bitmap long_equal(const Bitmap& candidates, std::string_view s) const;
  /// The point index against the strings rebuilt from the cells and the long ones.
  std::string validate_points(const absl::flat_hash_map<uint32_t, std::string, hash::U32Hash>& texts) const;
  /// r ∩= byte(p + j, s[j]) for j from `from` on, stopping once r is empty.
  void narrow_run(Bitmap& r, size_t p, std::string_view s, size_t from) const;

  // Entries are held by pointer so that growth and shrinking move pointers.
  std::vector<std::unique_ptr<Entry>> positions_;
  LongMap long_;
  PointIndex<uint32_t, 0> points_;
  /// Points pushed, not in points_ yet.
  std::vector<std::pair<uint32_t, uint32_t>> pending_points_;
  /// Ids queued on the runs of all positions since they last landed.
  size_t pending_ids_ = 0;
  size_t placed_max_ = kPlacedMax;
};

}  // namespace qm
