// Multi-threaded stress of the structures behind the locks of util/sync.h,
// the interner and the id allocator. Built only with QUILLMERE_BUILD_STRESS
// and meant to run under the thread sanitizer:
//
//   qm_stress [threads] [operations per thread]      (default 8 x 100000)
//
// Each thread allocates its own ids and is the only writer of their records,
// so after its own write every read it makes must see it, whatever the other
// threads do to their ids in between. At the end every structure is
// validated and compared with the union of the threads' models.

#include <atomic>
#include <barrier>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "index/core/id_alloc.h"
#include "index/core/structures/bitmap/bitmap.h"
#include "index/core/structures/boolean_bitmap/boolean_bitmap.h"
#include "index/core/structures/hybrid_set/hybrid_set.h"
#include "index/core/structures/m2m/m2m_u32.h"
#include "index/core/structures/ordered_bitmap/num_key.h"
#include "index/core/structures/ordered_bitmap/numerical_bitmap.h"
#include "index/core/structures/ordered_bitmap/range_scan.h"
#include "index/core/structures/positional_bitmap/positional_bitmap.h"
#include "index/core/structures/shards/hashmap/sharded_hashmap.h"
#include "index/core/structures/string_interner/string_interner.h"
#include "util/sync.h"

namespace qm {
namespace {

// Counts failed checks from all threads. run reads it after the join to choose the exit status.
std::atomic<uint64_t> g_failures{0};

// fetch_add returns the count before this failure, so the first 20 are printed and later ones are
// just counted.
void fail(const std::string& what) {
  if (g_failures.fetch_add(1) < 20) std::fprintf(stderr, "FAIL: %s\n", what.c_str());
}
// A failed check is recorded and the run goes on. The message is built only on failure, so string
// concatenation in it costs nothing otherwise. The do/while makes the macro a single statement,
// which lets it follow an if without braces.
#define CHECK(cond, what)        \
  do {                           \
    if (!(cond)) fail(what);     \
  } while (0)

// Carries its hash with it, while equality looks at the id alone. Two keys with the same id must
// therefore have the same stored_hash, which hash_of provides.
struct Key {
  uint64_t stored_hash;
  uint32_t id;
  uint64_t hash() const { return stored_hash; }
  bool operator==(const Key& o) const { return id == o.id; }
};

// Ids above this are not expected: the allocator reuses given-back ids first.
constexpr uint32_t kMaxTrackedId = 1u << 22;

// One instance is shared by all workers. The sharded map and the interner are used without a lock
// around them; the other structures are reached through the guard of their RwLock or Mutex.
struct Shared {
  RwLock<HybridSet> set;
  RwLock<NumericalBitmap> numbers;
  RwLock<PositionalBitmap> strings;
  Mutex<BooleanBitmap> booleans;
  ShardedHashMap<Key, uint32_t> map;
  Mutex<M2MU32> relation;
  StrInterner interner;
  // One flag per id, 1 while some thread holds it. make_unique value-initializes the array, so the
  // flags start at 0.
  std::unique_ptr<std::atomic<uint8_t>[]> held = std::make_unique<std::atomic<uint8_t>[]>(kMaxTrackedId);
};

// What one thread wrote under its own ids.
struct Model {
  std::vector<uint32_t> ids;                   // ids this thread holds
  std::map<uint32_t, bool> in_set;             // id -> member of `set`
  std::map<uint32_t, int64_t> numbers;         // id -> recorded number
  std::map<uint32_t, std::string> strings;     // id -> recorded string
  std::map<uint32_t, bool> booleans;           // id -> recorded value
  std::map<uint32_t, uint32_t> map;            // id -> value in `map`
  std::set<std::pair<uint32_t, uint32_t>> pairs;  // (owner, child), owner one of ours
};

// Gives 1 to 6 bytes, never none; the string checks in worker depend on that, as they take
// remainders by the size.
std::string random_string(std::mt19937_64& rng) {
  static const char kAlphabet[] = "abcab\xc3\xa9xy";
  std::string s(1 + rng() % 6, 'a');
  // Bytes are drawn one at a time, so the two bytes of the accented letter can also turn up apart
  // and the result need not be valid UTF-8. The -1 leaves out the terminating zero.
  for (char& c : s) c = kAlphabet[rng() % (sizeof(kAlphabet) - 1)];
  return s;
}

// Multiplying by an odd number modulo 2 to the power of 64 is one-to-one, so different ids get
// different hashes.
uint64_t hash_of(uint32_t id) { return uint64_t{id} * 0x9E3779B97F4A7C15ull; }

// Runs random operations and checks what it reads against m, which no other thread touches. The
// model is changed along with the shared structure, so each check knows what this thread's own ids
// must show.
void worker(Shared& sh, Model& m, int thread, size_t operations, std::barrier<>& start) {
  // Each thread has its own fixed seed. The ids it gets and the interleaving still vary between
  // runs.
  std::mt19937_64 rng(0xC0FFEE + thread);
  // No thread starts work before the last one has arrived, so that their operations overlap.
  start.arrive_and_wait();
  for (size_t op = 0; op < operations; ++op) {
    // Kinds 18 and 19 fall to the default case, as does 0 when the thread already holds 64 ids.
    const unsigned kind = rng() % 20;
    // Ids: allocate while holding few, give back now and then.
    if (m.ids.size() < 8 || (kind == 0 && m.ids.size() < 64)) {
      const uint32_t id = allocate_id();
      CHECK(id != 0 && id < kMaxTrackedId, "allocated id out of range");
      // exchange returns the old flag, so a 1 means that another holder still has this id. The
      // range is tested first to stay inside the array.
      if (id < kMaxTrackedId) CHECK(sh.held[id].exchange(1) == 0, "id handed out twice: " + std::to_string(id));
      m.ids.push_back(id);
      continue;
    }
    // At least 8 ids are held at this point, so the remainder is well defined.
    const size_t slot = rng() % m.ids.size();
    const uint32_t id = m.ids[slot];
    switch (kind) {
      case 1: {  // give an id back once nothing refers to it
        if (m.in_set.count(id) || m.numbers.count(id) || m.strings.count(id) || m.booleans.count(id) ||
            m.map.count(id))
          break;
        bool paired = false;
        // The id may be on either side of a pair, since children are picked from this thread's ids
        // as well.
        for (auto& p : m.pairs) paired |= p.first == id || p.second == id;
        if (paired) break;
        // Fills the gap with the last id, as the order of ids does not matter. This also works
        // when slot is the last one.
        m.ids[slot] = m.ids.back();
        m.ids.pop_back();
        // The flag is cleared before the id is freed. In the other order, another thread could
        // receive the id while the flag is still 1 and report a false duplicate.
        sh.held[id].store(0);
        free_id(id);
        break;
      }
      case 2: {  // hybrid set
        auto w = sh.set.write();
        // operator[] may insert a false entry, but the branches then erase it or set it to true.
        // An entry therefore stands for membership, which is why count is enough elsewhere.
        if (m.in_set[id]) {
          w->remove(id);
          m.in_set.erase(id);
        } else {
          w->add(id);
          m.in_set[id] = true;
        }
        break;
      }
      case 3: {
        auto r = sh.set.read();
        CHECK(r->contains(id) == (m.in_set.count(id) > 0), "hybrid set membership");
        break;
      }
      case 4: {  // numbers
        auto w = sh.numbers.write();
        auto it = m.numbers.find(id);
        // The old entry is removed under the number it was stored with; otherwise the id would
        // stay listed under both.
        if (it != m.numbers.end()) w->remove(NumKey::from_int(it->second), id);
        // Just 200 numbers, from -100 to 99, so that threads often meet on the same key.
        const int64_t v = static_cast<int64_t>(rng() % 200) - 100;
        w->insert(NumKey::from_int(v), id);
        m.numbers[id] = v;
        break;
      }
      case 5: {
        auto it = m.numbers.find(id);
        if (it == m.numbers.end()) break;
        const NumKey key = NumKey::from_int(it->second);
        auto r = sh.numbers.read();
        CHECK(r->get_eq(key).contains(id), "numeric equality misses own id");
        // The scans below are given a bitmap of the possible ids next to the output bitmap.
        Bitmap all = Bitmap::from_range(1, kMaxTrackedId);
        Bitmap ge, lt;
        GET_GTE_FN(*r, key.low, key.high, ge, all);
        GET_LT_FN(*r, key.low, key.high, lt, all);
        // With the recorded number as the bound, 5 >= 5 holds and 5 < 5 does not, so the id
        // belongs in the first result and not in the second.
        CHECK(ge.contains(id) && !lt.contains(id), "numeric range scan on own id");
        break;
      }
      case 6: {  // strings
        auto w = sh.strings.write();
        auto it = m.strings.find(id);
        // Removal needs the old string, which the model still has at this point.
        if (it != m.strings.end()) w->remove(it->second, id);
        std::string s = random_string(rng);
        w->insert(s, id);
        m.strings[id] = std::move(s);
        break;
      }
      case 7: {
        auto it = m.strings.find(id);
        if (it == m.strings.end()) break;
        const std::string& s = it->second;
        auto r = sh.strings.read();
        CHECK(r->find_equal(s).contains(id), "string equality misses own id");
        // Takes a prefix of 1 up to the full length, so the searched text is never empty.
        CHECK(r->find_prefix(s.substr(0, 1 + rng() % s.size())).contains(id), "prefix misses own id");
        CHECK(r->find_suffix(s.substr(rng() % s.size())).contains(id), "suffix misses own id");
        // The start is inside the string and at least one byte is taken: with size 4 and from 3,
        // the length is 1.
        const size_t from = rng() % s.size();
        CHECK(r->find_substring(s.substr(from, 1 + rng() % (s.size() - from))).contains(id),
              "substring misses own id");
        break;
      }
      case 8: {  // booleans
        auto g = sh.booleans.lock();
        auto it = m.booleans.find(id);
        // The id has to leave the side it was recorded on before it is added again, possibly to
        // the other one.
        if (it != m.booleans.end()) g->remove(id, it->second);
        const bool v = rng() & 1;
        g->add(id, v);
        m.booleans[id] = v;
        break;
      }
      case 9: {
        auto it = m.booleans.find(id);
        if (it == m.booleans.end()) break;
        auto g = sh.booleans.lock();
        // Tests both sides, as an id left behind on the old side would be wrong too.
        CHECK(g->ids(it->second).contains(id) && !g->ids(!it->second).contains(id), "boolean side");
        break;
      }
      case 10: {  // sharded map
        const uint32_t v = static_cast<uint32_t>(rng());
        {
          // The shard is chosen by the same hash that the key carries. The inner block releases it
          // before the model is updated.
          auto shard = sh.map.get_shard(hash_of(id));
          (*shard)[Key{hash_of(id), id}] = v;
        }
        m.map[id] = v;
        break;
      }
      case 11: {
        auto got = sh.map.get(Key{hash_of(id), id});
        auto it = m.map.find(id);
        // Checked both ways: a key the model lacks must not be found, and one it has must give the
        // recorded value.
        CHECK(it == m.map.end() ? !got : (got && *got == it->second), "sharded map value");
        break;
      }
      case 12: {
        if (!m.map.count(id)) break;
        auto shard = sh.map.get_shard(hash_of(id));
        shard->erase(Key{hash_of(id), id});
        m.map.erase(id);
        break;
      }
      case 13: {  // relation: owner is ours, child any of ours
        // The child may be the owner itself, so a pair such as (7, 7) can occur.
        const uint32_t child = m.ids[rng() % m.ids.size()];
        auto g = sh.relation.lock();
        if (m.pairs.count({id, child})) {
          // The return value is tested as well: it has to say that the pair was there, and for
          // add_pair that it was new.
          CHECK(g->remove_pair(id, child), "remove of a recorded pair");
          m.pairs.erase({id, child});
        } else {
          CHECK(g->add_pair(id, child), "add of a new pair");
          m.pairs.insert({id, child});
        }
        break;
      }
      case 14: {
        Bitmap want;
        for (auto& p : m.pairs)
          if (p.first == id) want.add(p.second);
        auto g = sh.relation.lock();
        // Compares the whole set, not just one member, because no other thread records pairs for
        // an owner held here.
        CHECK(g->children_of(id) == want, "children of own owner");
        break;
      }
      case 15:
      case 16: {  // interner: shared names, lock-free reads racing the writer
        // Kind 15 picks from 64 names that soon exist already, kind 16 from 4096, so that both
        // repeated and new names keep coming. Threads share these names and may intern the same
        // one at once.
        const std::string name = "attr_" + std::to_string(rng() % (kind == 15 ? 64 : 4096));
        const uint32_t n = sh.interner.intern(name);
        CHECK(sh.interner.resolve(n) == name, "interned name resolves");
        auto found = sh.interner.lookup(name);
        CHECK(found && *found == n, "lookup after intern");
        // Taken after intern returned, so it has to include n, even if other threads add names
        // meanwhile.
        auto view = sh.interner.snapshot();
        auto text = view.text(n);
        CHECK(text && *text == name, "snapshot holds a name interned before it");
        break;
      }
      case 17: {  // the process-wide interner too
        const std::string name = "g" + std::to_string(rng() % 1024);
        CHECK(resolve(intern(name)) == name, "global interner");
        break;
      }
      default: {  // whole-structure reads under shared locks
        {
          // The results are dropped, since other threads' ids may change at any time. Each block
          // releases its lock before the next one is taken.
          auto r = sh.set.read();
          (void)r->cardinality();
        }
        {
          auto r = sh.strings.read();
          (void)r->find_nonempty().cardinality();
        }
        {
          auto r = sh.numbers.read();
          (void)r->get_eq(NumKey::from_int(0)).cardinality();
        }
        break;
      }
    }
  }
}

// A reported error unwinding through a guard leaves the lock usable; a
// panic (or any other exception) poisons it, also when a reported error is
// still alive in an enclosing handler.
void check_poisoning() {
  struct Reported : RecoverableError {};
  Mutex<int> m(0);
  RwLock<int> rw(0);
  try {
    auto g = m.lock();
    auto w = rw.write();
    // Both guards are destroyed while this exception is in flight, which is the moment a lock
    // could become poisoned.
    throw Reported{};
  } catch (const Reported&) {
  }
  CHECK(!m.is_poisoned() && !rw.is_poisoned(), "a reported error poisoned a lock");
  try {
    throw Reported{};
  } catch (const Reported&) {
    try {
      auto g = m.lock();
      auto w = rw.write();
      // The outer Reported is still alive here, so a lock that merely asked whether some reported
      // error exists would wrongly stay unpoisoned.
      panic("invariant");
    } catch (const Panic&) {
    }
  }
  CHECK(m.is_poisoned() && rw.is_poisoned(), "a panic left a lock unpoisoned");
  // Both handlers have ended by now and their exceptions are destroyed, so the count has to be
  // back at zero.
  CHECK(RecoverableError::live() == 0, "reported errors counted after they are gone");
}

// Starts the workers, joins them and compares the end state with their models. Returns 0 when no
// check failed and 1 otherwise, ready to be used as the exit status.
int run(int threads, size_t operations) {
  check_poisoning();
  Shared sh;
  // Sized before the threads start, so the reference each worker holds to its own Model stays
  // valid.
  std::vector<Model> models(threads);
  std::barrier start(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] { worker(sh, models[t], t, operations, start); });
  // After the join nothing writes any more, so the models can be read here without a lock.
  for (auto& th : pool) th.join();

  // End state: validate and compare with the union of the models.
  CHECK(sh.set.read()->validate().empty(), "hybrid set invariants");
  // The guard is a temporary that lives until the condition has been evaluated: validate runs
  // under the lock, and the next check can take it anew.
  CHECK(sh.numbers.read()->validate().empty(), "numerical bitmap invariants");
  CHECK(sh.strings.read()->validate().empty(), "positional bitmap invariants");
  CHECK(sh.booleans.lock()->validate().empty(), "boolean bitmap invariants");
  CHECK(sh.map.validate().empty(), "sharded map invariants");
  CHECK(sh.relation.lock()->validate().empty(), "relation invariants");
  Bitmap set_ids, number_ids, string_ids, trues, falses;
  size_t map_entries = 0, pairs = 0;
  // Threads hold different ids, so the sets do not overlap and the sizes can simply be added up.
  for (const Model& m : models) {
    for (auto& [id, _] : m.in_set) set_ids.add(id);
    for (auto& [id, v] : m.numbers) {
      number_ids.add(id);
      CHECK(sh.numbers.read()->get_eq(NumKey::from_int(v)).contains(id), "final number");
    }
    for (auto& [id, s] : m.strings) {
      string_ids.add(id);
      CHECK(sh.strings.read()->find_equal(s).contains(id), "final string");
    }
    for (auto& [id, v] : m.booleans) (v ? trues : falses).add(id);
    for (auto& [id, v] : m.map) {
      auto got = sh.map.get(Key{hash_of(id), id});
      CHECK(got && *got == v, "final map value");
    }
    map_entries += m.map.size();
    pairs += m.pairs.size();
    for (auto& p : m.pairs) CHECK(sh.relation.lock()->has_pair(p.first, p.second), "final pair");
  }
  // Equality also catches ids that were removed but are still present, which the checks on single
  // ids above would miss.
  CHECK(sh.set.read()->to_bitmap() == set_ids, "final hybrid set");
  CHECK(sh.strings.read()->find_nonempty() == string_ids, "final string ids");
  {
    // One guard serves both sides. Calling lock() twice in a single condition would ask for the
    // mutex while the first guard is still alive.
    auto g = sh.booleans.lock();
    CHECK(g->true_ids() == trues && g->false_ids() == falses, "final booleans");
  }
  CHECK(sh.map.entry_count() == map_entries, "final map size");
  CHECK(sh.relation.lock()->pair_count() == pairs, "final pair count");
  {
    Bitmap all = Bitmap::from_range(1, kMaxTrackedId), ge;
    // Lies below the smallest number a worker records, which is -100, so the scan has to return
    // each id that has a number.
    const NumKey lowest = NumKey::from_int(-1000);
    auto r = sh.numbers.read();
    GET_GTE_FN(*r, lowest.low, lowest.high, ge, all);
    CHECK(ge == number_ids, "final numeric ids");
  }

  const uint64_t failures = g_failures.load();
  std::printf("qm_stress: %d threads x %zu operations: %s (%llu failures)\n", threads, operations,
              failures == 0 ? "ok" : "FAILED", static_cast<unsigned long long>(failures));
  return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace qm

// Both arguments are optional and read by position: "4 1000" runs 4 threads with 1000 operations
// each.
int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 8;
  const size_t operations = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
  return qm::run(threads, operations);
}
