#include "index/core/membership.h"

#include <gtest/gtest.h>

#include <memory>

namespace qm {
namespace {

struct FakeIndex {
  int tag;
};
using List = MembershipListOf<FakeIndex>;

uintptr_t addr(const std::weak_ptr<FakeIndex>& w) { return reinterpret_cast<uintptr_t>(w.lock().get()); }

TEST(Membership, RegistrationTrimsSortsAndKeepsDuplicates) {
  auto marker = std::make_shared<FakeIndex>(FakeIndex{0});
  auto a = std::make_shared<FakeIndex>(FakeIndex{1});
  auto b = std::make_shared<FakeIndex>(FakeIndex{2});
  List list;
  register_in_list<FakeIndex>(list, b, marker);
  ASSERT_EQ(list.size(), 1u);
  register_in_list<FakeIndex>(list, a, marker);
  register_in_list<FakeIndex>(list, b, marker);
  ASSERT_EQ(list.size(), 3u);
  for (size_t i = 1; i < list.size(); ++i) EXPECT_LE(addr(list[i - 1]), addr(list[i]));
  // The two entries for b are adjacent after the sort.
  const size_t first_b = list[0].lock() == b ? 0 : 1;
  EXPECT_EQ(list[first_b].lock(), b);
  EXPECT_EQ(list[first_b + 1].lock(), b);

  // A destroyed index is dropped at the next registration; the marker never stays.
  a.reset();
  register_in_list<FakeIndex>(list, marker, marker);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].lock(), b);
  EXPECT_EQ(list[1].lock(), b);
}

TEST(Membership, AFirstRegistrationOfTheDefaultOrADeadIndexLeavesTheListEmpty) {
  auto marker = std::make_shared<FakeIndex>(FakeIndex{0});
  std::weak_ptr<FakeIndex> dead = std::make_shared<FakeIndex>(FakeIndex{1});
  List list;
  register_in_list<FakeIndex>(list, marker, marker);
  register_in_list<FakeIndex>(list, dead, marker);
  EXPECT_TRUE(list.empty());
}

// An object whose indexes are all gone (added again to a new index after
// the old ones were dropped) keeps only the new one.
TEST(Membership, RegistrationOverOnlyDeadEntriesKeepsTheNewOne) {
  auto marker = std::make_shared<FakeIndex>(FakeIndex{0});
  auto live = std::make_shared<FakeIndex>(FakeIndex{1});
  List list{std::make_shared<FakeIndex>(FakeIndex{2}), std::make_shared<FakeIndex>(FakeIndex{3})};
  register_in_list<FakeIndex>(list, live, marker);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].lock(), live);
  // A dead index over dead entries leaves the list empty.
  List dead_only{std::make_shared<FakeIndex>(FakeIndex{4})};
  std::weak_ptr<FakeIndex> dead = std::make_shared<FakeIndex>(FakeIndex{5});
  register_in_list<FakeIndex>(dead_only, dead, marker);
  EXPECT_TRUE(dead_only.empty());
}

TEST(Membership, TrimDropsMarkerDefaultAndDeadEntries) {
  auto deflt = std::make_shared<FakeIndex>(FakeIndex{0});
  auto marker = std::make_shared<FakeIndex>(FakeIndex{9});
  auto live = std::make_shared<FakeIndex>(FakeIndex{1});
  List list{std::weak_ptr<FakeIndex>(), live, marker, deflt, std::make_shared<FakeIndex>(FakeIndex{5}), live};
  trim_indexes<FakeIndex>(list, marker, deflt.get());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].lock(), live);
  EXPECT_EQ(list[1].lock(), live);
}

}  // namespace
}  // namespace qm
