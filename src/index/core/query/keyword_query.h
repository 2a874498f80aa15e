#pragma once
// Keyword queries (`reduced(name="a", age=3)`) and attribute paths.
//
// A keyword query maps attribute paths to values (index/keyword_args.h reads
// one from a call's keyword arguments); each entry stands for one equality
// clause, and the clauses form a conjunction. A path is split one dot at a
// time while evaluation descends into nested indexes.

#include <cstddef>
#include <optional>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "index/core/query/query_expr.h"
#include "index/core/value.h"
#include "util/fast_hash.h"
#include "util/oom.h"
#include "util/small_str.h"

namespace qm {

/// The fast hasher over a string's digest.
struct SmallStrHash {
  size_t operator()(const SmallStr& s) const { return hash::fin(hash::mix(0, hash::digest(s.view()))); }
};

/// Attribute path -> operand. Iteration order is unspecified. Allocations are
/// covered (util/oom.h): check after inserting.
using KeywordQuery = absl::flat_hash_map<SmallStr, PyValue, SmallStrHash, std::equal_to<SmallStr>,
                                         oom::CoveredAllocator<std::pair<const SmallStr, PyValue>>>;

/// One `Eq(path, value)` clause per entry, in the map's iteration order.
std::vector<QueryExpr> keyword_clauses(const KeywordQuery& query);

/// A path split at its first dot. `rest` is absent when the path has no dot,
/// and may be empty or hold further dots otherwise.
struct AttrParts {
  SmallStr head;
  std::optional<SmallStr> rest;
};

/// "a.b.c" -> ("a", "b.c"); "a" -> ("a", absent); "a." -> ("a", "");
/// ".a" -> ("", "a"). Works on UTF-8 bytes (the dot never splits a character).
AttrParts attr_parts(SmallStr path);

}  // namespace qm
