/*
 * Turns a query tree into one line of text and makes copies of it whose Python objects are held
 * through references of their own. Both walks visit the node's variant, recurse into child nodes,
 * and let the kinds made of one attribute and one value share the last branch. The source tree is
 * only read. A copy is assembled from the leaves up, and needs the GIL because it takes new Python
 * references.
 */
#include "index/core/query/query_expr.h"

#include <array>

namespace qm {

namespace {

// QueryExpr::kind() casts the variant index straight to QueryKind, so Node, the enum and
// kKindNames must keep one order: Bt is 10 in each, Contains 13.
static_assert(std::variant_size_v<QueryExpr::Node> == 14);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<size_t>(QueryKind::Bt), QueryExpr::Node>,
                             QueryExpr::Bt>);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<size_t>(QueryKind::Contains), QueryExpr::Node>,
                             QueryExpr::Contains>);

constexpr std::array<const char*, 14> kKindNames = {
    "Eq", "Ne", "Not", "In", "And", "Or", "Gt", "Ge", "Lt", "Le", "Bt", "StartsWi", "EndsWi", "Contains",
};

// The separator goes before every item but the first, so an empty list gives "[]" and two values
// give "[a, b]".
void append_values(std::string& out, const std::vector<PyValue>& values) {
  out += '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out += ", ";
    out += values[i].debug_text();
  }
  out += ']';
}

void append_exprs(std::string& out, const std::vector<QueryExpr>& exprs) {
  out += '[';
  for (size_t i = 0; i < exprs.size(); ++i) {
    if (i != 0) out += ", ";
    out += exprs[i].debug_text();
  }
  out += ']';
}

// A copy of `v` holding a new reference of its own. The payloads of container
// and indexable values share the value's one reference (see value.cpp), and
// the copy keeps it that way, so each value still accounts for exactly one
// reference.
PyValue with_own_reference(const PyValue& v) {
  PyValue out = v;
  // Without a Python object there is no reference to renew, and the plain copy will do.
  if (!v.obj) return out;
  out.obj = py::handle_from_borrowed(v.obj->get());
  // The payload is boxed and shared with `v`: the copy gets a box of its own.
  if (const IterableValue* it = v.as_iterable(); it != nullptr && it->container == v.obj) {
    // Built around out.obj, so that value and payload again share one handle, now the new one. A
    // payload whose handle is not v.obj skips both branches and stays as copied.
    out.cast = CastValue::iterable_copy(it->kind, out.obj, it->elements());
  } else if (const StoredIndexable* ind = v.as_indexable(); ind != nullptr && ind->python_handle == v.obj) {
    // The handle is replaced in a local copy, since the boxed original still serves `v`.
    StoredIndexable own = *ind;
    own.python_handle = out.obj;
    out.cast = CastValue::indexable(std::move(own));
  }
  return out;
}

std::vector<PyValue> with_own_references(const std::vector<PyValue>& values) {
  std::vector<PyValue> out;
  out.reserve(values.size());
  for (const PyValue& v : values) out.push_back(with_own_reference(v));
  return out;
}

// Recurses with copy_with_own_references, one round per level of And or Or.
std::vector<QueryExpr> with_own_references(const std::vector<QueryExpr>& exprs) {
  std::vector<QueryExpr> out;
  out.reserve(exprs.size());
  for (const QueryExpr& e : exprs) out.push_back(e.copy_with_own_references());
  return out;
}

}  // namespace

// `kind` must be a declared QueryKind: the array is read without a range check.
const char* query_kind_name(QueryKind kind) { return kKindNames[static_cast<size_t>(kind)]; }

std::string QueryExpr::debug_text() const {
  std::string out = query_kind_name(kind());
  out += '(';
  std::visit(
      [&](const auto& n) {
        using N = std::remove_cvref_t<decltype(n)>;
        // Not, And and Or have no `attr`, so they must be matched before the branch that reads it.
        if constexpr (std::is_same_v<N, Not>) {
          out += n.child->debug_text();
        } else if constexpr (std::is_same_v<N, And>) {
          append_exprs(out, n.clauses);
        } else if constexpr (std::is_same_v<N, Or>) {
          append_exprs(out, n.children);
        } else {
          out += debug_str(n.attr.view());
          out += ", ";
          if constexpr (std::is_same_v<N, In>) {
            append_values(out, n.values);
          } else if constexpr (std::is_same_v<N, Bt>) {
            out += n.lower.debug_text();
            out += ", ";
            out += n.upper.debug_text();
          } else {
            out += n.value.debug_text();
          }
        }
      },
      node);
  out += ')';
  return out;
}

QueryExpr QueryExpr::copy_with_own_references() const {
  return std::visit(
      [](const auto& n) -> QueryExpr {
        using N = std::remove_cvref_t<decltype(n)>;
        if constexpr (std::is_same_v<N, Not>) {
          return Not{Box<QueryExpr>(n.child->copy_with_own_references())};
        } else if constexpr (std::is_same_v<N, And>) {
          return And{with_own_references(n.clauses)};
        } else if constexpr (std::is_same_v<N, Or>) {
          return Or{with_own_references(n.children)};
        } else if constexpr (std::is_same_v<N, In>) {
          return In{n.attr, with_own_references(n.values)};
        } else if constexpr (std::is_same_v<N, Bt>) {
          return Bt{n.attr, with_own_reference(n.lower), with_own_reference(n.upper)};
        } else {
          // Relies on `attr` and `value` being the members, in that order; a kind of another shape
          // needs its own branch here and in debug_text.
          return N{n.attr, with_own_reference(n.value)};
        }
      },
      node);
}

}  // namespace qm
