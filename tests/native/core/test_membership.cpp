#include "index/core/membership.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

namespace qm {
namespace {

struct FakeIndex {
  int tag;
};
using List = MembershipListOf<FakeIndex>;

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
  for (size_t i = 1; i < list.size(); ++i) EXPECT_FALSE(list[i].owner_before(list[i - 1]));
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
  // The temporary shared pointer is the sole owner and dies with this statement, so dead is
  // already expired.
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
  // The index tagged 5 expires once the list is built, so of six entries only the two for live can
  // stay.
  List list{std::weak_ptr<FakeIndex>(), live, marker, deflt, std::make_shared<FakeIndex>(FakeIndex{5}), live};
  trim_indexes<FakeIndex>(list, marker, deflt.get());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].lock(), live);
  EXPECT_EQ(list[1].lock(), live);
}

// Registrations of a few indexes in random order, some of them dropped along
// the way, through both the in-place path (short lists) and the sorting one
// (long lists, or a marker): after each, the list holds exactly the live
// registrations (with repeats), in owner order, and neither the default nor
// a dead entry.
TEST(Membership, RegistrationModel) {
  std::mt19937 rng(7);
  auto deflt = std::make_shared<FakeIndex>(FakeIndex{0});
  for (int round = 0; round < 200; ++round) {
    std::vector<std::shared_ptr<FakeIndex>> live;
    for (int k = 0; k < 6; ++k) live.push_back(std::make_shared<FakeIndex>(FakeIndex{k + 1}));
    std::vector<std::weak_ptr<FakeIndex>> all(live.begin(), live.end());
    List list;
    std::map<FakeIndex*, size_t> expected;  // live index -> registrations
    for (int step = 0; step < 14; ++step) {
      const size_t pick = rng() % (all.size() + 1);
      if (rng() % 5 == 0) {
        // An index goes: its registrations no longer count.
        const size_t doomed = rng() % live.size();
        if (live[doomed]) expected.erase(live[doomed].get());
        live[doomed].reset();
      }
      if (pick == all.size()) {
        register_in_list<FakeIndex>(list, deflt, deflt);
      } else {
        register_in_list<FakeIndex>(list, all[pick], deflt);
        if (const auto index = all[pick].lock()) ++expected[index.get()];
      }
      std::map<FakeIndex*, size_t> seen;
      for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) {
          EXPECT_FALSE(list[i].owner_before(list[i - 1]));
        }
        const auto index = list[i].lock();
        ASSERT_NE(index, nullptr);  // dead entries go at each registration
        EXPECT_NE(index, deflt);
        ++seen[index.get()];
      }
      ASSERT_EQ(seen, expected) << "round " << round << " step " << step;
    }
  }
}

}  // namespace
}  // namespace qm
