#pragma once
// QueryExpr: the engine-side query tree that PyQueryExpr objects hold and the
// evaluator walks.
//
// A tree is a plain value: copying it copies every node (children live in
// vectors and in one box), while the PyValues inside share their Python
// objects, so a copy may be made, read and dropped on any thread without the
// GIL. Attribute paths are kept verbatim, dots included; nothing is interned
// or resolved when a tree is built.

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "index/core/value.h"
#include "util/small_str.h"

namespace qm {

/// One exclusively owned heap value; copying the box copies the value.
/// Never null, except after being moved from.
template <class T>
class Box {
 public:
  explicit Box(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) { return *this = Box(o); }
  Box& operator=(Box&&) noexcept = default;

  const T& operator*() const { return *p_; }
  const T* operator->() const { return p_.get(); }
  const T* get() const { return p_.get(); }

 private:
  std::unique_ptr<T> p_;
};

/// The variant numbers of QueryExpr::Node, in declared order.
enum class QueryKind : uint8_t {
  Eq = 0,
  Ne = 1,
  Not = 2,
  In = 3,
  And = 4,
  Or = 5,
  Gt = 6,
  Ge = 7,
  Lt = 8,
  Le = 9,
  Bt = 10,
  StartsWith = 11,
  EndsWith = 12,
  Contains = 13,
};

struct QueryExpr {
  struct Eq {
    SmallStr attr;
    PyValue value;
  };
  struct Ne {
    SmallStr attr;
    PyValue value;
  };
  struct Not {
    Box<QueryExpr> child;
  };
  struct In {
    SmallStr attr;
    std::vector<PyValue> values;
  };
  struct And {
    std::vector<QueryExpr> clauses;
  };
  struct Or {
    std::vector<QueryExpr> children;
  };
  struct Gt {
    SmallStr attr;
    PyValue value;
  };
  struct Ge {
    SmallStr attr;
    PyValue value;
  };
  struct Lt {
    SmallStr attr;
    PyValue value;
  };
  struct Le {
    SmallStr attr;
    PyValue value;
  };
  /// Inclusive range; the bounds are not checked against each other.
  struct Bt {
    SmallStr attr;
    PyValue lower;
    PyValue upper;
  };
  struct StartsWith {
    SmallStr attr;
    PyValue value;
  };
  struct EndsWith {
    SmallStr attr;
    PyValue value;
  };
  struct Contains {
    SmallStr attr;
    PyValue value;
  };

  /// Alternatives in the order of QueryKind.
  using Node = std::variant<Eq, Ne, Not, In, And, Or, Gt, Ge, Lt, Le, Bt, StartsWith, EndsWith, Contains>;

  Node node;

  /// Implicit from any node alternative: `QueryExpr e = QueryExpr::Eq{path, value};`.
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, QueryExpr> && std::is_constructible_v<Node, T &&>)
  QueryExpr(T&& alternative) : node(std::forward<T>(alternative)) {}

  QueryKind kind() const { return static_cast<QueryKind>(node.index()); }

  /// One-line structural text, e.g.
  /// `And([Eq("a", PyValue { ... }), Not(StartsWi("n", PyValue { ... }))])`.
  std::string debug_text() const;

  /// A copy whose values hold new strong references of their own, not shared
  /// with this tree: what a Python object that reports its references to the
  /// cyclic GC must hold. Needs the GIL.
  QueryExpr copy_with_own_references() const;

  /// Calls f(const PyValue&) for every value of the tree, in text order.
  template <class F>
  void for_each_value(F&& f) const;
};

/// Text of the variant numbered `kind`: "Eq", ..., "StartsWi", "EndsWi", "Contains".
const char* query_kind_name(QueryKind kind);

template <class F>
void QueryExpr::for_each_value(F&& f) const {
  std::visit(
      [&](const auto& n) {
        using N = std::remove_cvref_t<decltype(n)>;
        if constexpr (std::is_same_v<N, Not>) {
          n.child->for_each_value(f);
        } else if constexpr (std::is_same_v<N, And>) {
          for (const QueryExpr& c : n.clauses) c.for_each_value(f);
        } else if constexpr (std::is_same_v<N, Or>) {
          for (const QueryExpr& c : n.children) c.for_each_value(f);
        } else if constexpr (std::is_same_v<N, In>) {
          for (const PyValue& v : n.values) f(v);
        } else if constexpr (std::is_same_v<N, Bt>) {
          f(n.lower);
          f(n.upper);
        } else {
          f(n.value);
        }
      },
      node);
}

}  // namespace qm
