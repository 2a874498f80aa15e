#include "index/core/structures/string_interner/string_interner.h"

#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "util/fast_hash.h"
#include "util/panic.h"

namespace qm {

namespace interner_detail {

namespace {

constexpr size_t kBlockBytes = 64 * 1024;
constexpr size_t kOwnBlockBytes = kBlockBytes / 16;  // longer names get a block of their own

struct ChunkPos {
  int chunk;
  size_t offset;
};

ChunkPos chunk_pos(uint32_t name) {
  constexpr int kFirstBits = std::countr_zero(StringStore::kFirstChunk);
  const uint64_t p = uint64_t{name} + StringStore::kFirstChunk;
  const int chunk = std::bit_width(p) - 1 - kFirstBits;
  return {chunk, static_cast<size_t>(p - (uint64_t{StringStore::kFirstChunk} << chunk))};
}

uint64_t slot_hash(uint64_t hash, uint32_t size) { return hash::fin(hash::mix(hash::mix(0, hash), size)); }
uint32_t slot_tag(uint64_t hash) { return static_cast<uint32_t>(hash >> 32); }

}  // namespace

StringStore::~StringStore() {
  for (auto& chunk : chunks_) delete[] chunk.load(std::memory_order_relaxed);
}

const InternedStr& StringStore::at(uint32_t name) const {
  const ChunkPos pos = chunk_pos(name);
  return chunks_[pos.chunk].load(std::memory_order_acquire)[pos.offset];
}

void StringStore::append(uint32_t name, std::string_view bytes, uint64_t hash) {
  const ChunkPos pos = chunk_pos(name);
  InternedStr* chunk = chunks_[pos.chunk].load(std::memory_order_relaxed);
  if (chunk == nullptr) {
    chunk = new InternedStr[size_t{kFirstChunk} << pos.chunk];
    chunks_[pos.chunk].store(chunk, std::memory_order_release);
  }
  chunk[pos.offset] = InternedStr(copy_bytes(bytes), static_cast<uint32_t>(bytes.size()), hash);
}

const char* StringStore::copy_bytes(std::string_view bytes) {
  if (bytes.empty()) return nullptr;
  char* dst;
  // Each block is owned before the list of blocks grows (which may fail).
  if (bytes.size() > kOwnBlockBytes) {
    dst = blocks_.emplace_back(std::unique_ptr<char[]>(new char[bytes.size()])).get();
  } else {
    if (bytes.size() > block_left_) {
      block_next_ = blocks_.emplace_back(std::unique_ptr<char[]>(new char[kBlockBytes])).get();
      block_left_ = kBlockBytes;
    }
    dst = block_next_;
    block_next_ += bytes.size();
    block_left_ -= bytes.size();
  }
  std::memcpy(dst, bytes.data(), bytes.size());
  return dst;
}

NameTable::NameTable(const StringStore* strings_in, StrHashFn hash_in, size_t capacity)
    : strings(strings_in), hash(hash_in), mask(capacity - 1), slots(new std::atomic<uint64_t>[capacity]) {
  for (size_t i = 0; i < capacity; ++i) slots[i].store(0, std::memory_order_relaxed);
}

namespace {

/// The number of `bytes` among names 0..len-1 of `table`. Slots holding later
/// names (filled after the view was taken) are stepped over like mismatches:
/// they never sit between an older name and its home slot's empty terminator.
std::optional<uint32_t> probe(const NameTable& table, uint32_t len, std::string_view bytes, uint64_t hash) {
  const auto size = static_cast<uint32_t>(bytes.size());
  const uint32_t tag = slot_tag(hash);
  for (size_t i = slot_hash(hash, size) & table.mask;; i = (i + 1) & table.mask) {
    const uint64_t slot = table.slots[i].load(std::memory_order_acquire);
    if (slot == 0) return std::nullopt;
    if (static_cast<uint32_t>(slot >> 32) != tag) continue;
    const uint32_t name = static_cast<uint32_t>(slot) - 1;
    if (name >= len) continue;
    const InternedStr& s = table.strings->at(name);
    if (s.hash() == hash && s.view() == bytes) return name;
  }
}

/// Writer only; the table has an empty slot (it is never more than half full).
void place(NameTable& table, uint32_t name, uint64_t hash, uint32_t size) {
  size_t i = slot_hash(hash, size) & table.mask;
  while (table.slots[i].load(std::memory_order_relaxed) != 0) i = (i + 1) & table.mask;
  table.slots[i].store(uint64_t{slot_tag(hash)} << 32 | (uint64_t{name} + 1), std::memory_order_release);
}

}  // namespace
}  // namespace interner_detail

using interner_detail::NameTable;

// ------------------------------------------------------------ ImmutableInterner

uint64_t ImmutableInterner::hash_str(std::string_view bytes) { return hash::fin(hash::mix(0, hash::digest(bytes))); }

std::optional<uint32_t> ImmutableInterner::get(std::string_view bytes) const {
  if (bytes.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return interner_detail::probe(*table_, len_, bytes, table_->hash(bytes));
}

std::optional<std::string_view> ImmutableInterner::text(uint32_t name) const {
  if (name >= len_) return std::nullopt;
  return table_->strings->at(name).view();
}

// ------------------------------------------------------------ MutableInterner

MutableInterner::MutableInterner(StrHashFn hash) : hash_(hash) {
  tables_.push_back(std::make_unique<NameTable>(&strings_, hash_, kInitialSlots));
}

ImmutableInterner MutableInterner::freeze() const { return {tables_.back().get(), len_}; }

uint32_t MutableInterner::intern(std::string_view bytes) {
  if (bytes.size() > std::numeric_limits<uint32_t>::max()) panic("interned name longer than 4 GiB");
  const uint64_t hash = hash_(bytes);
  const auto size = static_cast<uint32_t>(bytes.size());
  if (auto found = interner_detail::probe(*tables_.back(), len_, bytes, hash)) return *found;

  // Slots store name + 1, so the last 32-bit number is never handed out.
  if (len_ == std::numeric_limits<uint32_t>::max()) panic("string interner is full");
  const uint32_t name = len_;
  strings_.append(name, bytes, hash);
  // Keep the table at most half full so that probes stay short.
  if ((size_t{name} + 1) * 2 > tables_.back()->mask + 1) grow();
  NameTable& table = *tables_.back();
  interner_detail::place(table, name, hash, size);
  len_ = name + 1;
  // Publishes the record and the slot to readers of this table.
  table.len.store(len_, std::memory_order_release);
  return name;
}

void MutableInterner::grow() {
  const size_t capacity = (tables_.back()->mask + 1) * 2;
  auto table = std::make_unique<NameTable>(&strings_, hash_, capacity);
  for (uint32_t name = 0; name < len_; ++name) {
    const InternedStr& s = strings_.at(name);
    interner_detail::place(*table, name, s.hash(), s.size());
  }
  table->len.store(len_, std::memory_order_relaxed);
  tables_.push_back(std::move(table));
}

// ------------------------------------------------------------ StrInterner

StrInterner::StrInterner(StrHashFn hash) : mutable_(hash) {
  mutable_.set_rank(lock_rank::kLeaf);
  // Nobody else can see the interner yet.
  current_.store(mutable_.unsynchronized().freeze().table_, std::memory_order_release);
}

ImmutableInterner StrInterner::snapshot() const {
  const NameTable* table = current_.load(std::memory_order_acquire);
  return {table, table->len.load(std::memory_order_acquire)};
}

std::optional<uint32_t> StrInterner::lookup(std::string_view bytes) const { return snapshot().get(bytes); }

uint32_t StrInterner::intern(std::string_view bytes) {
  if (auto found = lookup(bytes)) return *found;
  auto writer = mutable_.lock();
  const uint32_t name = writer->intern(bytes);
  // A rebuilt table becomes visible here; without a rebuild this republishes
  // the same table, whose length the writer has already advanced.
  current_.store(writer->freeze().table_, std::memory_order_release);
  return name;
}

std::string_view StrInterner::resolve(uint32_t name) const {
  if (auto text = snapshot().text(name)) return *text;
  panic("interned name " + std::to_string(name) + " was never handed out");
}

StrInterner& GlobalInterner::operator*() const {
  static StrInterner* const instance = new StrInterner();  // never destroyed
  return *instance;
}

}  // namespace qm
