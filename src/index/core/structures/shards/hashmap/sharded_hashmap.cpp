#include "index/core/structures/shards/hashmap/sharded_hashmap.h"

#include <bit>

#include "util/fast_hash.h"

namespace qm {

uint64_t shard_index(uint64_t hash, uint64_t shard_mask) {
  // fin(mix(0, hash)): bits 38 to 41 of the product land in bits 0 to 3.
  return hash::fin(hash::mix(0, hash)) & shard_mask;
}

}  // namespace qm
