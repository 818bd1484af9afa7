// The per-table record JSON cache.
#include "orm/rest_cache.h"

#include <algorithm>
#include <chrono>

#include "orm/rest.h"

namespace tarkun {

namespace {

// The tick count in units of 512 ms, never 0 (0 marks "no copy").
uint32_t Tick512() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  // Shifting right by 9 divides the milliseconds by 512, and the + 1 keeps the result above 0:
  // 1000 ms gives 1 + 1 = 2. The cast keeps only the low 32 bits.
  return static_cast<uint32_t>(ms >> 9) + 1;
}

}  // namespace

// Binary search over Values, which every inserter keeps sorted by ID. It returns the match's
// index, or else the index where id would go to keep that order: IDs {3, 7} with id 5 give 1 and
// found false.
size_t TSQLRestCache::TEntry::Find(TID id, bool& found) const {
  auto it = std::lower_bound(Values.begin(), Values.end(), id,
                             [](const TValue& v, TID key) { return v.ID < key; });
  found = it != Values.end() && it->ID == id;
  return static_cast<size_t>(it - Values.begin());
}

// Makes one entry for each table index 0..TablesMax. Each entry sits behind a unique_ptr because
// its mutex can be neither copied nor moved.
TSQLRestCache::TSQLRestCache(TSQLRest& owner) : fOwner(owner) {
  const int count = owner.Model().TablesMax() + 1;
  fEntries.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) fEntries.push_back(std::make_unique<TEntry>());
}

TSQLRestCache::~TSQLRestCache() = default;

int TSQLRestCache::TableIndex(const TSQLRecordClass& table) const {
  return fOwner.Model().GetTableIndex(table);
}

RawUTF8 TSQLRestCache::Retrieve(TID id, int tableIndex) {
  // IDs of 0 or below are never cached, so they return before taking any lock.
  if (tableIndex < 0 || static_cast<size_t>(tableIndex) >= fEntries.size() || id <= 0) return {};
  TEntry& e = *fEntries[static_cast<size_t>(tableIndex)];
  std::lock_guard<std::mutex> lock(e.Lock);
  if (!e.CacheEnable) return {};
  bool found;
  const size_t i = e.Find(id, found);
  if (!found) return {};
  TValue& v = e.Values[i];
  if (v.Timestamp512 == 0) return {};
  // The age is compared in 512 ms units. A time-out of 2000 ms gives 3 units, so a copy stored at
  // tick 10 is dropped from tick 14 on. Unsigned subtraction keeps the difference right across a
  // wrap of the 32-bit tick. A time-out under 512 ms gives 0 units, so a copy expires once it is
  // one unit old.
  if (e.TimeOutMS != 0 && Tick512() - v.Timestamp512 > (e.TimeOutMS >> 9)) {
    v.Timestamp512 = 0;
    // Swapping with an empty string frees the buffer, which clear() may keep allocated.
    RawUTF8().swap(v.JSON);
    return {};
  }
  // Returns a copy made while the lock is held, so it stays valid after the lock is released.
  return v.JSON;
}

uint64_t TSQLRestCache::Generation(int tableIndex) const {
  if (tableIndex < 0 || static_cast<size_t>(tableIndex) >= fEntries.size()) return 0;
  const TEntry& e = *fEntries[static_cast<size_t>(tableIndex)];
  std::lock_guard<std::mutex> lock(e.Lock);
  return e.Generation;
}

void TSQLRestCache::Notify(int tableIndex, TID id, const RawUTF8& json, TSQLOccasion occasion,
                           uint64_t generation) {
  // Deletions never store anything here: they go through NotifyDeletion, which also advances the
  // generation.
  if (json.empty() || id <= 0 || occasion == soDelete) return;
  if (tableIndex < 0 || static_cast<size_t>(tableIndex) >= fEntries.size()) return;
  TEntry& e = *fEntries[static_cast<size_t>(tableIndex)];
  std::lock_guard<std::mutex> lock(e.Lock);
  if (!e.CacheEnable) return;
  // A read that started before the latest change of this table must not be kept.
  if (generation != kNoGeneration && generation != e.Generation) return;
  bool found;
  const size_t i = e.Find(id, found);
  if (!found) {
    // Without CacheAll, only the IDs already listed by SetCache(table, id) receive copies.
    if (!e.CacheAll) return;
    // Inserting at the index Find returned keeps Values sorted for the next binary search.
    e.Values.insert(e.Values.begin() + static_cast<std::ptrdiff_t>(i), TValue{id, 0, {}});
  }
  e.Values[i].JSON = json;
  e.Values[i].Timestamp512 = Tick512();
}

// Passes no generation, so the value is stored whatever writes came before. CacheEnable is checked
// first so that a disabled table never pays for serializing the record.
void TSQLRestCache::Notify(const TSQLRecord& value, TSQLOccasion occasion) {
  if (value.ID <= 0) return;
  const int tableIndex = TableIndex(value.RecordClass());
  if (tableIndex < 0) return;
  {
    TEntry& e = *fEntries[static_cast<size_t>(tableIndex)];
    std::lock_guard<std::mutex> lock(e.Lock);
    if (!e.CacheEnable) return;
  }
  // The inner Notify takes the lock again and checks every condition again, since the entry may
  // change between the two locks.
  Notify(tableIndex, value.ID, value.GetJSONValues(true, true, soSelect), occasion);
}

void TSQLRestCache::NotifyDeletion(int tableIndex, TID id) {
  if (tableIndex < 0 || static_cast<size_t>(tableIndex) >= fEntries.size()) return;
  TEntry& e = *fEntries[static_cast<size_t>(tableIndex)];
  std::lock_guard<std::mutex> lock(e.Lock);
  // The generation advances even while caching is disabled. A read that began before this deletion
  // then cannot store its result, even if caching is enabled in between.
  ++e.Generation;
  if (!e.CacheEnable) return;
  bool found;
  const size_t i = e.Find(id, found);
  if (!found) return;
  // The ID stays listed with timestamp 0, so a later Notify still stores it without CacheAll.
  e.Values[i].Timestamp512 = 0;
  RawUTF8().swap(e.Values[i].JSON);
}

void TSQLRestCache::NotifyDeletions(int tableIndex, const std::vector<TID>& ids) {
  for (TID id : ids) NotifyDeletion(tableIndex, id);
}

bool TSQLRestCache::SetCache(const TSQLRecordClass& table, TID id) {
  const int tableIndex = TableIndex(table);
  if (tableIndex < 0 || id <= 0) return false;
  TEntry& e = *fEntries[static_cast<size_t>(tableIndex)];
  std::lock_guard<std::mutex> lock(e.Lock);
  e.CacheEnable = true;
  bool found;
  const size_t i = e.Find(id, found);
  // Lists the ID without a copy, so Retrieve returns empty until Notify fills it. An ID that is
  // already listed is left as it is.
  if (!found) e.Values.insert(e.Values.begin() + static_cast<std::ptrdiff_t>(i), TValue{id, 0, {}});
  return true;
}

bool TSQLRestCache::SetCache(const TSQLRecordClass& table) {
  const int tableIndex = TableIndex(table);
  if (tableIndex < 0) return false;
  TEntry& e = *fEntries[static_cast<size_t>(tableIndex)];
  std::lock_guard<std::mutex> lock(e.Lock);
  e.CacheEnable = true;
  e.CacheAll = true;
  return true;
}

bool TSQLRestCache::SetTimeOut(const TSQLRecordClass& table, uint32_t timeoutMS) {
  const int tableIndex = TableIndex(table);
  if (tableIndex < 0) return false;
  TEntry& e = *fEntries[static_cast<size_t>(tableIndex)];
  std::lock_guard<std::mutex> lock(e.Lock);
  // Only the limit changes. Stored copies are checked against it on their next Retrieve.
  e.TimeOutMS = timeoutMS;
  return true;
}

void TSQLRestCache::Flush() {
  for (size_t t = 0; t < fEntries.size(); ++t) {
    TEntry& e = *fEntries[t];
    std::lock_guard<std::mutex> lock(e.Lock);
    // Advancing the generation stops reads that began before the flush from storing what they
    // read.
    ++e.Generation;
    // The listed IDs and the table's flags stay; only the copies go.
    for (TValue& v : e.Values) {
      v.Timestamp512 = 0;
      RawUTF8().swap(v.JSON);
    }
  }
}

void TSQLRestCache::Flush(const TSQLRecordClass& table) {
  const int tableIndex = TableIndex(table);
  if (tableIndex < 0) return;
  TEntry& e = *fEntries[static_cast<size_t>(tableIndex)];
  std::lock_guard<std::mutex> lock(e.Lock);
  ++e.Generation;
  for (TValue& v : e.Values) {
    v.Timestamp512 = 0;
    RawUTF8().swap(v.JSON);
  }
}

void TSQLRestCache::Flush(const TSQLRecordClass& table, TID id) {
  // Acts as a deletion: the copy is cleared and the generation advances. A table outside the model
  // gives -1, which NotifyDeletion ignores.
  NotifyDeletion(TableIndex(table), id);
}

size_t TSQLRestCache::CachedMemory() const {
  size_t total = 0;
  for (const auto& e : fEntries) {
    std::lock_guard<std::mutex> lock(e->Lock);
    // Counts only the JSON lengths, not the capacity of the strings or the vectors.
    for (const TValue& v : e->Values) total += v.JSON.size();
  }
  return total;
}

}  // namespace tarkun
