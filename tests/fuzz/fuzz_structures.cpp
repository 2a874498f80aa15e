// libFuzzer harness of the native structures. An input is a sequence of
// operations, each a selector byte followed by its operands, applied to one
// HybridSet, NumericalBitmap, PositionalBitmap, M2MU32 and IdTable and to plain
// standard-library models of them; every answer is compared with the model
// and every structure validated at the end. Built with QUILLMERE_BUILD_FUZZ
// (clang):
//
//   qm_fuzz_structures -max_total_time=300 tests/fuzz/corpus

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "index/core/structures/bitmap/bitmap.h"
#include "index/core/structures/hybrid_set/hybrid_set.h"
#include "index/core/structures/id_table/id_table.h"
#include "index/core/structures/m2m/m2m_u32.h"
#include "index/core/structures/ordered_bitmap/num_key.h"
#include "index/core/structures/ordered_bitmap/numerical_bitmap.h"
#include "index/core/structures/ordered_bitmap/range_scan.h"
#include "index/core/structures/positional_bitmap/positional_bitmap.h"

namespace qm {
namespace {

// Aborts rather than throws, because libFuzzer records an abort as a crash and keeps the input
// that led to it.
[[noreturn]] void mismatch(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "mismatch: %s %s\n", what, detail.c_str());
  std::abort();
}
// The do/while makes the macro a single statement, so it can follow an unbraced if. The condition
// is evaluated exactly once, which lets callers put changes inside it, and the detail arguments
// only when it fails.
#define EXPECT(cond, ...) \
  do {                    \
    if (!(cond)) mismatch(__VA_ARGS__); \
  } while (0)

// Decodes the fuzzer's bytes into operands. Reading past the end yields zeros, so an operation cut
// short by the end of the input still completes, with zero operands.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  bool done() const { return p_ == end_; }
  uint8_t byte() { return p_ == end_ ? 0 : *p_++; }
  /// Mostly small ids (dense containers); sometimes one from a far chunk.
  uint32_t id() {
    // Bytes below 0xF0 fold onto 0 to 47, so steps often meet the same ids. The others build high
    // * 65536 + low with both parts at most 255, which makes 16711935 the largest id.
    const uint8_t b = byte();
    if (b < 0xF0) return b % 48;
    return (uint32_t{byte()} << 16) | byte();
  }
  uint64_t u64() {
    uint64_t v = 0;
    // The first byte read ends up as the most significant one: an input that ends after a single
    // 0x01 gives 0x0100000000000000.
    for (int i = 0; i < 8; ++i) v = (v << 8) | byte();
    return v;
  }
  /// A number from a small table of awkward values, a small integer, or raw bits.
  NumKey number() {
    static const double kFloats[] = {0.0,
                                     -0.0,
                                     0.5,
                                     -0.5,
                                     1.0,
                                     -1.0,
                                     std::numeric_limits<double>::infinity(),
                                     -std::numeric_limits<double>::infinity(),
                                     std::numeric_limits<double>::quiet_NaN(),
                                     -std::numeric_limits<double>::quiet_NaN(),
                                     std::numeric_limits<double>::denorm_min(),
                                     -std::numeric_limits<double>::denorm_min(),
                                     std::numeric_limits<double>::max(),
                                     9007199254740993.0,
                                     1e300,
                                     -1e-300};
    // One byte makes both choices: sel % 4 picks the kind of number and sel / 4 the table entry.
    // For example 32 gives kind 0 and entry 8, the positive NaN.
    const uint8_t sel = byte();
    switch (sel % 4) {
      case 0: return NumKey::from_float(kFloats[(sel / 4) % std::size(kFloats)]);
      // The range of -128 to 127 is narrow enough for different ids to end up with the same key.
      case 1: return NumKey::from_int(static_cast<int8_t>(byte()));
      case 2: return NumKey::from_int(static_cast<int64_t>(u64()));
      default: {
        double d;
        const uint64_t bits = u64();
        // Copying the raw bits lets any double arise, including NaNs with unusual payloads and
        // subnormal numbers.
        std::memcpy(&d, &bits, sizeof d);
        return NumKey::from_float(d);
      }
    }
  }
  /// A short string over a small alphabet (so that look-ups hit), with
  /// multi-byte UTF-8 now and then.
  std::string text(size_t max_len = 10) {
    static const char* kPieces[] = {"a", "b", "c", "ab", "\xc3\xa9", "\xe2\x82\xac", "x", "\x00"};
    // The limit counts pieces, not bytes. A piece has up to three bytes, so the default of 10 can
    // give a string of 30 bytes.
    const size_t n = byte() % (max_len + 1);
    std::string s;
    for (size_t i = 0; i < n; ++i) {
      // The low three bits pick the piece. The zero byte has to be pushed as a character, since
      // appending it as a C string would add nothing. From 0xF8 on, the next input byte goes in as
      // it is, so text that is not valid UTF-8 occurs too.
      const uint8_t b = byte();
      if (b >= 0xF8) s.push_back(static_cast<char>(byte()));
      else if ((b & 7) == 7) s.push_back('\0');
      else s += kPieces[b & 7];
    }
    return s;
  }
  Bitmap mask() {
    Bitmap m;
    const size_t n = byte() % 24;
    for (size_t i = 0; i < n; ++i) m.add(id());
    if (byte() & 1) m |= Bitmap::from_range(0, byte() % 64);
    return m;
  }

 private:
  // Never passes end_: byte() advances it only while the two differ, which is why done() can test
  // for equality.
  const uint8_t* p_;
  const uint8_t* end_;
};

Bitmap bitmap_of(const std::set<uint32_t>& ids) {
  Bitmap b;
  for (uint32_t id : ids) b.add(id);
  return b;
}

// Relies on ScanIsa being ordered so that whatever compares at or above the detected value can run
// on this machine.
std::vector<ScanIsa> runnable_isas() {
  std::vector<ScanIsa> isas;
  for (ScanIsa isa : {ScanIsa::Avx512, ScanIsa::Avx2, ScanIsa::Sse2})
    if (isa >= detect_scan_isa()) isas.push_back(isa);
  return isas;
}

// ---------------------------------------------------------------- HybridSet
struct SetCase {
  // Each step applies the same change to the set and to the model, or compares an answer of the
  // two. A new operation has to change both, or later comparisons fail.
  HybridSet set;
  std::set<uint32_t> model;

  void step(Input& in) {
    switch (in.byte() % 6) {
      case 0: {
        const uint32_t id = in.id();
        set.add(id);
        model.insert(id);
        break;
      }
      case 1:
        // Removal is tried only once the set has left its Empty state. Otherwise the step does
        // nothing and does not read an id either.
        if (set.state() != HybridSet::State::Empty) {
          const uint32_t id = in.id();
          set.remove(id);
          model.erase(id);
        }
        break;
      case 2: {
        HybridSet other;
        // A count of zero is possible, so a union with an empty set is covered as well. The ids
        // enter the model at once, although the set receives them only with the union.
        const size_t n = in.byte() % 8;
        for (size_t i = 0; i < n; ++i) {
          const uint32_t id = in.id();
          other.add(id);
          model.insert(id);
        }
        set.union_with(std::move(other));
        break;
      }
      case 3: {
        const Bitmap m = in.mask();
        set.retain_in(m);
        std::erase_if(model, [&](uint32_t id) { return !m.contains(id); });
        break;
      }
      case 4: {
        const uint32_t id = in.id();
        EXPECT(set.contains(id) == (model.count(id) > 0), "HybridSet::contains");
        break;
      }
      default:
        EXPECT(set.cardinality() == model.size(), "HybridSet::cardinality");
        EXPECT(set.to_bitmap() == bitmap_of(model), "HybridSet::to_bitmap");
        if (set.state() != HybridSet::State::Empty) EXPECT(set.is_empty() == model.empty(), "HybridSet::is_empty");
        break;
    }
  }
  void check() const {
    const std::string v = set.validate();
    EXPECT(v.empty(), "HybridSet::validate", v);
    EXPECT(set.to_bitmap() == bitmap_of(model), "HybridSet final ids");
  }
};

// ---------------------------------------------------------------- NumericalBitmap
struct NumberCase {
  NumericalBitmap index;
  std::map<uint32_t, NumKey> model;
  bool pending = false;  // pushes not yet flushed

  // Flushes buffered pushes. It has to come before removals, look-ups, scans and unions, whose
  // expected results come from a model that already counts the pushed values. Inserts do not call
  // it, so they can meet a buffer that is still full.
  void settle() {
    if (pending) index.flush_all();
    pending = false;
  }
  // Computes the right answer by testing every recorded value. Null candidates mean no
  // restriction.
  Bitmap expected(const Bitmap* candidates, auto pred) const {
    Bitmap b;
    for (auto& [id, key] : model)
      if ((candidates == nullptr || candidates->contains(id)) && pred(key)) b.add(id);
    return b;
  }
  /// Every recorded id and a few unrecorded ones.
  Bitmap all_ids() const {
    Bitmap b = Bitmap::from_range(0, 64);
    for (auto& [id, key] : model) b.add(id);
    return b;
  }

  void step(Input& in) {
    switch (in.byte() % 7) {
      case 0:
      case 1: {  // set a value (insert or buffered push)
        const uint32_t id = in.id();
        const NumKey key = in.number();
        const bool push = in.byte() & 1;
        // The model holds one value per id, so the old value must leave the index before the new
        // one enters. It may itself still be buffered, hence the settle before the removal.
        if (auto it = model.find(id); it != model.end()) {
          settle();
          index.remove(it->second, id);
        }
        if (push) {
          index.push(key, id);
          pending = true;
        } else {
          index.insert(key, id);
        }
        model[id] = key;
        break;
      }
      case 2: {
        const uint32_t id = in.id();
        settle();
        if (auto it = model.find(id); it != model.end()) {
          index.remove(it->second, id);
          model.erase(it);
        } else {
          index.remove(in.number(), id);  // harmless when absent
        }
        break;
      }
      case 3: {
        // An even byte reuses a recorded key, so that the look-up has something to find; an odd
        // one draws a new number. The test for an empty model also keeps the modulo from dividing
        // by zero.
        const NumKey key = in.byte() & 1 || model.empty() ? in.number() : std::next(model.begin(), in.byte() % model.size())->second;
        settle();
        const Bitmap want = expected(nullptr, [&](NumKey k) { return k == key; });
        EXPECT(index.get_eq(key) == want, "NumericalBitmap::get_eq");
        EXPECT(index.get_eq_ascending(key) == want, "NumericalBitmap::get_eq_ascending");
        break;
      }
      case 4: {  // range scans, every runnable variant
        const NumKey key = in.byte() & 1 || model.empty() ? in.number() : std::next(model.begin(), in.byte() % model.size())->second;
        // The candidates are either a superset of the recorded ids or an arbitrary mask. Both can
        // hold ids without a value, which must not show up in the result.
        const Bitmap candidates = in.byte() & 1 ? all_ids() : in.mask();
        settle();
        // Detected once and kept for all later inputs of the process.
        static const std::vector<ScanIsa> isas = runnable_isas();
        struct Op {
          RangeScan* scan;
          int sign;  // want k <=> key in {..}
          bool equal;
          const char* name;
        } ops[] = {{&GET_GT_FN, 1, false, "gt"}, {&GET_GTE_FN, 1, true, "gte"},
                   {&GET_LT_FN, -1, false, "lt"}, {&GET_LTE_FN, -1, true, "lte"}};
        for (const Op& op : ops) {
          // Equality is decided first, then the sign. With key 5, "gte" has sign 1 and equal true,
          // so 5 and 7 match and 3 does not; "gt" differs only in rejecting 5.
          const Bitmap want = expected(&candidates, [&](NumKey k) {
            if (k == key) return op.equal;
            return op.sign > 0 ? k > key : k < key;
          });
          for (ScanIsa isa : isas) {
            Bitmap out;
            // Calls each variant directly with an empty result, so that a wrong one is named in
            // the report. The calls further down go through the scan object itself.
            op.scan->variant(isa)(index, key.low, key.high, out, candidates);
            EXPECT(out == want, "range scan", std::string(op.name) + " isa " + std::to_string(int(isa)));
          }
          // Matches are added to what `out` holds; out may be the candidates.
          const Bitmap before{7, 1u << 20};
          Bitmap out = before;
          (*op.scan)(index, key.low, key.high, out, candidates);
          EXPECT(out == (before | want), "range scan into a non-empty bitmap", op.name);
          // The same bitmap is passed as result and candidates. Matches are a subset of the
          // candidates, so adding them must leave it unchanged.
          Bitmap same = candidates;
          (*op.scan)(index, key.low, key.high, same, same);
          EXPECT(same == candidates, "range scan into its candidates", op.name);
        }
        break;
      }
      case 5: {  // union with a second index over other ids
        NumericalBitmap other;
        const size_t n = in.byte() % 6;
        for (size_t i = 0; i < n; ++i) {
          // The offset lifts the ids clear of the usual 0 to 47, but far ids and those of earlier
          // unions can still collide.
          const uint32_t id = 1000 + in.id();
          // Keeps the two indexes disjoint, so no id ends up with two values. As each id enters
          // the model at once, this also skips repeats within the second index.
          if (model.count(id)) continue;
          const NumKey key = in.number();
          other.insert(key, id);
          model[id] = key;
        }
        settle();
        index.union_with(other);
        break;
      }
      default: {
        const Bitmap m = in.mask();
        settle();  // retain_in empties the buffers
        index.retain_in(m);
        std::erase_if(model, [&](auto& e) { return !m.contains(e.first); });
        break;
      }
    }
  }
  void check() {
    // Values pushed by the last steps may still be buffered, and the look-ups below expect every
    // recorded one.
    settle();
    const std::string v = index.validate();
    EXPECT(v.empty(), "NumericalBitmap::validate", v);
    for (auto& [id, key] : model) EXPECT(index.get_eq(key).contains(id), "NumericalBitmap final value");
  }
};

// ---------------------------------------------------------------- PositionalBitmap
struct StringCase {
  // Strings over 6 bytes are kept whole, shorter ones placed: both kinds meet.
  PositionalBitmap index{6};
  std::map<uint32_t, std::string> model;  // non-empty strings only
  bool pending = false;

  // Same duty as in NumberCase: look-ups and removals must not run while pushes are buffered,
  // since the model already counts them.
  void settle() {
    if (pending) index.flush_all();
    pending = false;
  }
  Bitmap expected(auto pred) const {
    Bitmap b;
    for (auto& [id, s] : model)
      if (pred(s)) b.add(id);
    return b;
  }
  std::string operand(Input& in) {
    // Often a piece of a recorded string, so that look-ups find something.
    if (!model.empty() && (in.byte() & 1)) {
      const std::string& s = std::next(model.begin(), in.byte() % model.size())->second;
      // Start and length are both kept within the string, and either may be zero. For "abc", bytes
      // 1 and 2 give 1 % 4 = 1 and 2 % 3 = 2, so the piece is "bc". A cut may also fall inside a
      // multi-byte character.
      const size_t from = in.byte() % (s.size() + 1);
      return s.substr(from, in.byte() % (s.size() - from + 1));
    }
    return in.text(6);
  }

  void step(Input& in) {
    switch (in.byte() % 6) {
      case 0:
      case 1: {
        const uint32_t id = in.id();
        std::string s = in.text();
        const bool push = in.byte() & 1;
        if (auto it = model.find(id); it != model.end()) {
          settle();
          index.remove(it->second, id);
          // The entry has to go here, because the new string may be empty and would then not
          // overwrite it.
          model.erase(it);
        }
        if (push) {
          index.push(s, id);
          pending = true;
        } else {
          index.insert(s, id);
        }
        // Empty strings are handed to the index too but never recorded, so the index is expected
        // to answer as if they had not been added.
        if (!s.empty()) model[id] = std::move(s);
        break;
      }
      case 2: {
        const uint32_t id = in.id();
        settle();
        if (auto it = model.find(id); it != model.end()) {
          index.remove(it->second, id);
          model.erase(it);
        }
        break;
      }
      case 3: {
        const std::string q = operand(in);
        settle();
        // An empty operand must equal nothing, while as a prefix, suffix or substring it must
        // match every recorded id.
        EXPECT(index.find_equal(q) == expected([&](const std::string& s) { return !q.empty() && s == q; }),
               "find_equal", q);
        EXPECT(index.find_prefix(q) == expected([&](const std::string& s) { return s.starts_with(q); }),
               "find_prefix", q);
        EXPECT(index.find_suffix(q) == expected([&](const std::string& s) { return s.ends_with(q); }),
               "find_suffix", q);
        EXPECT(index.find_substring(q) ==
                   expected([&](const std::string& s) { return s.find(q) != std::string::npos; }),
               "find_substring", q);
        EXPECT(index.find_nonempty() == expected([](const std::string&) { return true; }), "find_nonempty");
        break;
      }
      case 4: {  // union with a second index over other ids, pending pushes included
        // Takes over the limit of the first index, so both place and keep strings by the same
        // rule.
        PositionalBitmap other(index.placed_max());
        const size_t n = in.byte() % 5;
        for (size_t i = 0; i < n; ++i) {
          const uint32_t id = 1000 + in.id();
          std::string s = in.text(14);
          // Skips ids that already have a string, so that the union never meets two strings for
          // one id.
          if (model.count(id) || s.empty()) continue;
          if (in.byte() & 1) other.push(s, id);
          else other.insert(s, id);
          model[id] = std::move(s);
        }
        // Expands only the second index, and only sometimes, so the two may enter the union after
        // different expansions.
        if (in.byte() & 1) other.expand_map(in.byte() % 40);
        settle();
        index.union_with(other);
        pending = true;  // other's pending ids came along
        break;
      }
      default: {
        if (in.byte() & 1) {
          // The model is left alone, because expanding must not change any answer.
          index.expand_map(in.byte() % 40);
          break;
        }
        const Bitmap m = in.mask();
        // Runs without a settle, unlike in NumberCase, so pushes that are still buffered have to
        // be narrowed too: the model drops them at once.
        index.retain_in(m);
        std::erase_if(model, [&](auto& e) { return !m.contains(e.first); });
        break;
      }
    }
  }
  void check() {
    settle();
    const std::string v = index.validate();
    EXPECT(v.empty(), "PositionalBitmap::validate", v);
    for (auto& [id, s] : model) EXPECT(index.find_equal(s).contains(id), "PositionalBitmap final string", s);
  }
};

// ---------------------------------------------------------------- M2MU32
struct RelationCase {
  M2MU32 relation;
  std::set<std::pair<uint32_t, uint32_t>> model;

  // Walks all the pairs, so the expected answer does not depend on either direction of the
  // structure being tested.
  Bitmap children(uint32_t owner) const {
    Bitmap b;
    for (auto& [o, c] : model)
      if (o == owner) b.add(c);
    return b;
  }
  Bitmap owners(uint32_t child) const {
    Bitmap b;
    for (auto& [o, c] : model)
      if (c == child) b.add(o);
    return b;
  }

  void step(Input& in) {
    switch (in.byte() % 6) {
      case 0:
      case 1: {
        const uint32_t o = in.id(), c = in.id();
        // Both sides change inside the condition, and each reports whether the pair was new, so
        // adding a pair twice is checked as well.
        EXPECT(relation.add_pair(o, c) == model.insert({o, c}).second, "add_pair result");
        break;
      }
      case 2: {
        uint32_t o = in.id(), c = in.id();
        // Half of the time a recorded pair replaces the drawn ids, since two random ids would
        // seldom name a pair that exists.
        if (!model.empty() && (in.byte() & 1)) std::tie(o, c) = *std::next(model.begin(), in.byte() % model.size());
        EXPECT(relation.remove_pair(o, c) == (model.erase({o, c}) > 0), "remove_pair result");
        break;
      }
      case 3: {
        const uint32_t o = in.id(), c = in.id();
        EXPECT(relation.has_pair(o, c) == (model.count({o, c}) > 0), "has_pair");
        // The same pair of ids is asked in both directions, so an add or remove that updated only
        // one side shows up here.
        EXPECT(relation.children_of(o) == children(o), "children_of");
        EXPECT(relation.owners_of(c) == owners(c), "owners_of");
        EXPECT(relation.owner_count(c) == owners(c).cardinality(), "owner_count");
        EXPECT(relation.has_child(c) == !owners(c).is_empty(), "has_child");
        // Nibble look-ups may answer a superset, never a subset.
        EXPECT(children(o).is_subset_of(relation.nibble_children_of(o, relation.nibble_all_children())),
               "nibble_children_of misses a child");
        EXPECT(owners(c).is_subset_of(relation.nibble_owners_of(c, relation.nibble_all_owners())),
               "nibble_owners_of misses an owner");
        break;
      }
      case 4: {  // narrowing: only the pairs of kept owners stay
        const Bitmap kept = in.mask();
        relation.retain_owners(kept);
        // Erasing invalidates the iterator, so the loop goes on from the one that erase returns.
        for (auto it = model.begin(); it != model.end();) it = kept.contains(it->first) ? std::next(it) : model.erase(it);
        break;
      }
      default: {
        // One bitmap serves both directions, its ids read first as owners and then as children.
        // With the pairs (3, 5) and (4, 3), the mask {3} wants the children {5} and the owners
        // {4}.
        const Bitmap ids = in.mask();
        Bitmap want_children, want_owners;
        for (auto& [o, c] : model) {
          if (ids.contains(o)) want_children.add(c);
          if (ids.contains(c)) want_owners.add(o);
        }
        EXPECT(relation.children_of_ids(ids) == want_children, "children_of_ids");
        EXPECT(relation.owners_of_ids(ids) == want_owners, "owners_of_ids");
        break;
      }
    }
  }
  void check() const {
    const std::string v = relation.validate();
    EXPECT(v.empty(), "M2MU32::validate", v);
    EXPECT(relation.pair_count() == model.size(), "pair_count");
  }
};

// ---------------------------------------------------------------- IdTable
struct IdTableCase {
  IdTable table;
  std::map<uint32_t, uint32_t> model;

  void step(Input& in) {
    switch (in.byte() % 5) {
      case 0:
      case 1: {
        const uint32_t id = in.id(), value = in.byte();
        // Setting an id that is already there must replace its value without raising the size, as
        // the assignment in the model does.
        table.set(id, value);
        model[id] = value;
        break;
      }
      case 2: {
        const uint32_t id = in.id();
        EXPECT(table.erase(id) == (model.erase(id) > 0), "IdTable::erase result");
        break;
      }
      case 3: {  // a prepared run of ids, then their sets
        // The run may be empty, repeat an id or name ids already in the table. Each prepared id is
        // set before the next look-up, so preparing alone is never observed.
        std::vector<uint32_t> ids(in.byte() % 6);
        for (uint32_t& id : ids) id = in.id();
        table.prepare(ids);
        for (uint32_t id : ids) {
          table.set(id, 7);
          model[id] = 7;
        }
        break;
      }
      default:
        // Leaves the model alone: compacting must not change what the table holds, which the probe
        // below begins to check.
        table.compact();
        break;
    }
    // Follows every operation, so a lost entry or a wrong count tends to surface close to the step
    // that caused it.
    const uint32_t probe = in.id();
    const auto it = model.find(probe);
    EXPECT(table.find(probe) == (it == model.end() ? IdTable::kNone : it->second), "IdTable::find");
    EXPECT(table.size() == model.size(), "IdTable::size");
  }
  void check() const {
    const std::string v = table.validate();
    EXPECT(v.empty(), "IdTable::validate", v);
    std::map<uint32_t, uint32_t> seen;
    // Gathered in a map, so the order in which the table visits its entries does not matter.
    table.for_each([&](uint32_t id, uint32_t value) { seen.emplace(id, value); });
    EXPECT(seen == model, "IdTable::for_each");
  }
};

}  // namespace
}  // namespace qm

// Entry point that libFuzzer calls once per input. All structures and models start empty on each
// call, so a failing input can be replayed on its own.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qm::Input in(data, size);
  qm::SetCase set;
  qm::NumberCase numbers;
  qm::StringCase strings;
  qm::RelationCase relation;
  qm::IdTableCase ids;
  // Ends with the input or after 400 steps, which bounds the time that a long input can take.
  for (int steps = 0; !in.done() && steps < 400; ++steps) {
    // One byte picks the structure, and the step then reads its own selector. The bytes 0, 0, 5
    // therefore add id 5 to the HybridSet.
    switch (in.byte() % 5) {
      case 0: set.step(in); break;
      case 1: numbers.step(in); break;
      case 2: strings.step(in); break;
      case 3: ids.step(in); break;
      default: relation.step(in); break;
    }
  }
  // All five are checked, including those that no step touched, so the empty structures have to
  // validate too.
  set.check();
  numbers.check();
  strings.check();
  relation.check();
  ids.check();
  return 0;
}
