#include "index/core/query/query_ops.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "index/core/query/keyword_query.h"
#include "index/core/structures/ordered_bitmap/range_scan.h"
#include "index/core/structures/string_interner/string_interner.h"
#include "util/stack_room.h"

namespace qm {

namespace {

// Rank of each clause kind in a conjunction, by QueryKind number.
constexpr int kRank[] = {
    /*Eq*/ 0, /*Ne*/ 1, /*Not*/ 2, /*In*/ 3, /*And*/ 7, /*Or*/ 8, /*Gt*/ 11,
    /*Ge*/ 12, /*Lt*/ 9, /*Le*/ 10, /*Bt*/ 13, /*StartsWith*/ 4, /*EndsWith*/ 5, /*Contains*/ 6,
};

std::optional<NumKey> key_of(const PyValue& v) {
  if (const int64_t* i = v.as_int()) return NumKey::from_int(*i);
  if (const double* f = v.as_float()) return NumKey::from_float(*f);
  return std::nullopt;
}

// The key an ordered comparison starts from. NaN is unordered: no number is
// greater or smaller than it, so it has no key here (equality keeps its key).
// A stored NaN satisfies no ordered comparison either, although its key sorts
// beyond the infinity of its sign: one-sided scans leave out the ids the
// numeric index records under NaN keys.
std::optional<NumKey> ordered_key_of(const PyValue& v) {
  if (const double* f = v.as_float(); f != nullptr && std::isnan(*f)) return std::nullopt;
  return key_of(v);
}

bool key_greater(const NumKey& a, const NumKey& b) {
  return a.high != b.high ? a.high > b.high : a.low > b.low;
}

// The ids whose exact-map entry equals `value`.
Bitmap exact_ids(const QueryMap& map, const PyValue& value) {
  std::optional<HybridSet> set = map.exact.get(value);
  if (!set || set->state() == HybridSet::State::Empty) return Bitmap();
  return set->to_bitmap();
}

// Flat equality on one attribute's map.
Bitmap eq_flat(const QueryMap& map, const PyValue& value) {
  Bitmap result;
  switch (value.kind()) {
    case CastKind::Int:
    case CastKind::Float:
      result = map.numerical.read()->find_eq(*key_of(value));
      break;
    case CastKind::Str: {
      const std::string_view s = value.as_str()->view();
      if (s.empty()) {
        result = exact_ids(map, value);
        break;
      }
      // The point index's ids are checked against the operand's cells one by
      // one; past a few thousand of them, intersecting the cells costs less.
      constexpr uint64_t kPointCheckLimit = 2048;
      auto positions = map.positional.read();
      result = positions->count_equal_bound(s) <= kPointCheckLimit ? positions->find_equal_point(s)
                                                                   : positions->find_equal(s);
      break;
    }
    case CastKind::Bool:
      result = map.boolean.read()->ids(*value.as_bool());
      break;
    case CastKind::Iterable:
    case CastKind::Ind:
    case CastKind::Unknown:
      result = exact_ids(map, value);
      break;
  }
  map.unmask_ids(result);
  return result;
}

// The ids of `allowed` recorded under keys from `lo` to `hi` (null:
// unbounded), from the ordered point table when the range is narrow: walking
// it costs about as much per id found as the slice scan costs per candidate
// every sixteen, so the walk is taken while the range holds fewer ids than a
// sixteenth of the candidates (and always for a few hundred). False when the
// slices are to scan it.
bool walk_range(const NumericalBitmap& numbers, const NumKey* lo, bool lo_open, const NumKey* hi, bool hi_open,
                const Bitmap& allowed, Bitmap& out) {
  constexpr uint64_t kWalkShare = 16;
  constexpr uint64_t kAlwaysWalk = 256;
  const uint64_t candidates = std::min(allowed.cardinality(), numbers.point_ids());
  const uint64_t limit = std::max(kAlwaysWalk, candidates / kWalkShare);
  if (!numbers.find_range(lo, lo_open, hi, hi_open, limit, out)) return false;
  out.and_inplace(allowed);
  return true;
}

enum class Side { Above, AtOrAbove, Below, AtOrBelow };

Bitmap scan(const QueryMap& map, const PyValue& value, const Bitmap& allowed, const RangeScan& fn, Side side) {
  const std::optional<NumKey> key = ordered_key_of(value);
  if (!key) return Bitmap();
  const bool lower = side == Side::Above || side == Side::AtOrAbove;
  const bool open = side == Side::Above || side == Side::Below;
  Bitmap result;
  {
    auto numbers = map.numerical.read();
    if (!walk_range(*numbers, lower ? &*key : nullptr, lower && open, lower ? nullptr : &*key, !lower && open,
                    allowed, result)) {
      fn(*numbers, key->low, key->high, result, allowed);
      numbers->remove_nan_ids(result);
    }
  }
  map.unmask_ids(result);
  return result;
}

enum class StrTest { Prefix, Suffix, Substring };

Bitmap string_test(const QueryMap& map, const PyValue& value, StrTest test) {
  const StrText s = value.as_str();
  if (!s) return Bitmap();
  Bitmap result;
  if (s->empty()) {
    // Every stored string has the empty string as prefix, suffix and part,
    // the empty string included.
    result = map.positional.read()->find_nonempty();
    result.or_inplace(exact_ids(map, value));
  } else {
    auto positions = map.positional.read();
    switch (test) {
      case StrTest::Prefix:
        result = positions->find_prefix(s->view());
        break;
      case StrTest::Suffix:
        result = positions->find_suffix(s->view());
        break;
      case StrTest::Substring:
        result = positions->find_substring(s->view());
        break;
    }
  }
  map.unmask_ids(result);
  return result;
}

// The attribute's map, or null when the name was never indexed here.
const QueryMap* resolve(const QueryMapTable& query_maps, std::string_view head) {
  const std::optional<uint32_t> id = INTERNER->lookup(head);
  return id ? find_map(query_maps, *id) : nullptr;
}

// A copy of `expr` (a node naming an attribute) with `path` as its path.
QueryExpr with_path(const QueryExpr& expr, SmallStr path) {
  QueryExpr copy = expr;
  std::visit(
      [&](auto& n) {
        if constexpr (requires { n.attr; }) n.attr = path;
      },
      copy.node);
  return copy;
}

const SmallStr* path_of(const QueryExpr& expr) {
  return std::visit(
      [](const auto& n) -> const SmallStr* {
        if constexpr (requires { n.attr; }) {
          return &n.attr;
        } else {
          return nullptr;
        }
      },
      expr.node);
}

// The reach's tables while the rest of a dotted path is evaluated over it.
// A path that continues through an attribute of the reach's own objects
// stays in the reach (a reach is its own): it is evaluated under the same
// hold, never by locking the tables again.
struct HeldReach {
  const IndexAPI* reach;
  const QueryMapTable* maps;
  const Bitmap* members;
};
thread_local const HeldReach* held_reach = nullptr;

// Evaluates a dotted path: the rest of the path over the reach, mapped back
// through this map's pairs to owners (and through masked ids to objects).
Bitmap evaluate_nested(const QueryMap& map, const QueryExpr& expr, SmallStr rest) {
  stack::ensure_room();  // one level of evaluation per path component
  const std::shared_ptr<IndexAPI> nested = map.nested_if_any();
  if (!nested) return Bitmap();
  const QueryExpr inner = with_path(expr, std::move(rest));
  Bitmap found;
  if (held_reach != nullptr && held_reach->reach == nested.get()) {
    found = evaluate_query(*held_reach->maps, *held_reach->members, inner);
    found.and_inplace(*held_reach->members);
  } else {
    auto maps = nested->query_maps->read();
    auto members = nested->allowed->read();
    const HeldReach hold{nested.get(), &*maps, &*members};
    struct Restore {
      const HeldReach* outer;
      ~Restore() { held_reach = outer; }
    } restore{std::exchange(held_reach, &hold)};
    found = evaluate_query(*maps, *members, inner);
    found.and_inplace(*members);
  }
  return map.get_parent_from_ids(found);
}

Bitmap evaluate_flat(const QueryMap& map, const QueryExpr& expr, const Bitmap& allowed) {
  using Q = QueryExpr;
  return std::visit(
      [&](const auto& n) -> Bitmap {
        using N = std::remove_cvref_t<decltype(n)>;
        if constexpr (std::is_same_v<N, Q::Eq>) {
          return eq_flat(map, n.value);
        } else if constexpr (std::is_same_v<N, Q::In>) {
          Bitmap result;
          for (const PyValue& v : n.values) {
            Bitmap r = eq_flat(map, v);
            r.and_inplace(allowed);
            result.or_inplace(r);
          }
          return result;
        } else if constexpr (std::is_same_v<N, Q::Gt>) {
          return scan(map, n.value, allowed, GET_GT_FN, Side::Above);
        } else if constexpr (std::is_same_v<N, Q::Ge>) {
          return scan(map, n.value, allowed, GET_GTE_FN, Side::AtOrAbove);
        } else if constexpr (std::is_same_v<N, Q::Lt>) {
          return scan(map, n.value, allowed, GET_LT_FN, Side::Below);
        } else if constexpr (std::is_same_v<N, Q::Le>) {
          return scan(map, n.value, allowed, GET_LTE_FN, Side::AtOrBelow);
        } else if constexpr (std::is_same_v<N, Q::Bt>) {
          const std::optional<NumKey> lo = ordered_key_of(n.lower), hi = ordered_key_of(n.upper);
          if (!lo || !hi || key_greater(*lo, *hi)) return Bitmap();
          Bitmap result;
          {
            auto numbers = map.numerical.read();
            if (!walk_range(*numbers, &*lo, false, &*hi, false, allowed, result)) {
              // The upper bound is scanned over the ids that passed the lower
              // one: the fewer candidates, the sooner the scan's running set
              // empties. Both bounds are numbers, within [-inf, +inf], so no
              // NaN key lies between them.
              Bitmap above;
              GET_GTE_FN(*numbers, lo->low, lo->high, above, allowed);
              GET_LTE_FN(*numbers, hi->low, hi->high, result, above);
            }
          }
          map.unmask_ids(result);
          return result;
        } else if constexpr (std::is_same_v<N, Q::StartsWith>) {
          return string_test(map, n.value, StrTest::Prefix);
        } else if constexpr (std::is_same_v<N, Q::EndsWith>) {
          return string_test(map, n.value, StrTest::Suffix);
        } else if constexpr (std::is_same_v<N, Q::Contains>) {
          return string_test(map, n.value, StrTest::Substring);
        } else {
          return Bitmap();  // Ne, Not, And, Or are handled before resolution
        }
      },
      expr.node);
}

// How many ids a clause on one attribute (no dotted path) will give at most,
// when the structures tell it for the price of a probe: equality on a number
// or a non-empty string (the point tables' count of its key) and a number
// range (the ordered points' leaves it spans, counted up to `limit`).
// Nothing for other clauses; 0 for an attribute nothing records.
std::optional<uint64_t> clause_bound(const QueryMapTable& query_maps, const QueryExpr& expr, uint64_t limit) {
  using Q = QueryExpr;
  const SmallStr* path = path_of(expr);
  if (path == nullptr || path->view().find('.') != std::string_view::npos) return std::nullopt;
  const QueryMap* map = resolve(query_maps, path->view());
  if (map == nullptr) return 0;
  const auto range = [&](const NumKey* lo, bool lo_open, const NumKey* hi, bool hi_open) -> std::optional<uint64_t> {
    uint64_t count = 0;
    if (!map->numerical.read()->estimate_range(lo, lo_open, hi, hi_open, limit, count)) return std::nullopt;
    return count;
  };
  return std::visit(
      [&](const auto& n) -> std::optional<uint64_t> {
        using N = std::remove_cvref_t<decltype(n)>;
        if constexpr (std::is_same_v<N, Q::Eq>) {
          if (const std::optional<NumKey> key = key_of(n.value)) {
            uint64_t count = 0;
            if (map->numerical.read()->count_eq(*key, count)) return count;
          } else if (const StrText text = n.value.as_str(); text && !text->empty()) {
            return map->positional.read()->count_equal_bound(text->view());
          }
          return std::nullopt;
        } else if constexpr (std::is_same_v<N, Q::Gt> || std::is_same_v<N, Q::Ge> || std::is_same_v<N, Q::Lt> ||
                             std::is_same_v<N, Q::Le>) {
          const std::optional<NumKey> key = ordered_key_of(n.value);
          if (!key) return 0;  // a NaN bound matches nothing
          constexpr bool lower = std::is_same_v<N, Q::Gt> || std::is_same_v<N, Q::Ge>;
          constexpr bool open = std::is_same_v<N, Q::Gt> || std::is_same_v<N, Q::Lt>;
          return lower ? range(&*key, open, nullptr, false) : range(nullptr, false, &*key, open);
        } else if constexpr (std::is_same_v<N, Q::Bt>) {
          const std::optional<NumKey> lo = ordered_key_of(n.lower), hi = ordered_key_of(n.upper);
          if (!lo || !hi || key_greater(*lo, *hi)) return 0;
          return range(&*lo, false, &*hi, false);
        } else {
          return std::nullopt;
        }
      },
      expr.node);
}

}  // namespace

Bitmap evaluate_query(const QueryMapTable& query_maps, const Bitmap& allowed, const QueryExpr& expr) {
  using Q = QueryExpr;
  switch (expr.kind()) {
    case QueryKind::Ne: {
      const auto& n = std::get<Q::Ne>(expr.node);
      const Bitmap matched = evaluate_query(query_maps, allowed, Q::Eq{n.attr, n.value});
      return Bitmap::andnot(allowed, matched);
    }
    case QueryKind::Not: {
      const Bitmap matched = evaluate_query(query_maps, allowed, *std::get<Q::Not>(expr.node).child);
      return Bitmap::andnot(allowed, matched);
    }
    case QueryKind::And:
      return evaluate_and_queries_vec(query_maps, allowed, std::get<Q::And>(expr.node).clauses);
    case QueryKind::Or: {
      Bitmap result;
      for (const QueryExpr& child : std::get<Q::Or>(expr.node).children)
        result.or_inplace(evaluate_query(query_maps, allowed, child));
      return result;
    }
    default:
      break;
  }
  const SmallStr* path = path_of(expr);
  if (path == nullptr) return Bitmap();
  AttrParts parts = attr_parts(*path);
  const QueryMap* map = resolve(query_maps, parts.head.view());
  if (map == nullptr) return Bitmap();
  if (parts.rest) return evaluate_nested(*map, expr, std::move(*parts.rest));
  return evaluate_flat(*map, expr, allowed);
}

Bitmap evaluate_and_queries_vec(const QueryMapTable& query_maps, const Bitmap& allowed,
                                const std::vector<QueryExpr>& clauses) {
  if (clauses.empty()) return allowed;
  std::vector<const QueryExpr*> order;
  order.reserve(clauses.size());
  for (const QueryExpr& c : clauses) order.push_back(&c);
  std::stable_sort(order.begin(), order.end(), [](const QueryExpr* a, const QueryExpr* b) {
    return kRank[static_cast<int>(a->kind())] < kRank[static_cast<int>(b->kind())];
  });
  // The clause the structures bound lowest goes first, when it bounds below
  // what the first by kind would start from (at most every member): each
  // later clause then works within its few ids (a range walks or scans only
  // those candidates), instead of the first clause producing many ids that a
  // narrow one would have ruled out.
  if (order.size() > 1) {
    const uint64_t members = allowed.cardinality();
    size_t best = order.size();
    uint64_t lowest = members;
    for (size_t k = 0; k < order.size(); ++k) {
      const std::optional<uint64_t> bound = clause_bound(query_maps, *order[k], lowest);
      if (bound && *bound < lowest) {
        lowest = *bound;
        best = k;
      }
    }
    if (best != order.size() && best != 0) std::rotate(order.begin(), order.begin() + best, order.begin() + best + 1);
  }
  // The first clause is bounded by `allowed` itself rather than a copy of it
  // (a copy of every member id for what is often a handful of matches).
  Bitmap acc = Bitmap::and_(evaluate_query(query_maps, allowed, *order.front()), allowed);
  for (auto it = order.begin() + 1; it != order.end() && !acc.is_empty(); ++it) {
    const Bitmap r = evaluate_query(query_maps, acc, **it);
    acc.and_inplace(r);
  }
  return acc;
}

}  // namespace qm
