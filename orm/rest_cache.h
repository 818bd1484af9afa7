// TSQLRestCache: the optional per-table cache of record JSON kept by a TSQLRest. Each table has
// its own entry and lock; nothing is cached until a table (or one of its records) is enabled.
//
// Thread safety: every method may be called from any thread; each entry is guarded by its own
// mutex. A result computed before the latest change of a record is never stored: readers take
// the record's generation (Generation) before asking the engine and hand it back to Notify.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/base.h"
#include "orm/record.h"

namespace tarkun {

class TSQLRest;

class TSQLRestCache {
 public:
  // One entry per table of the owner's model; all disabled.
  explicit TSQLRestCache(TSQLRest& owner);
  ~TSQLRestCache();
  TSQLRestCache(const TSQLRestCache&) = delete;
  TSQLRestCache& operator=(const TSQLRestCache&) = delete;

  // The cached JSON of a record: empty when the table is not enabled, the ID not cached, or the
  // copy older than the entry's time-out (the copy is then cleared).
  RawUTF8 Retrieve(TID id, int tableIndex);
  // The change generation of a table: take it before reading a record from the engine, so that
  // Notify can refuse a result that a write has made stale in between.
  uint64_t Generation(int tableIndex) const;
  // Learns the JSON of a record after a select, insert or update: stored when the ID is listed
  // or the whole table is cached, and when no write happened since `generation` (pass
  // kNoGeneration for a value that was just written).
  void Notify(int tableIndex, TID id, const RawUTF8& json, TSQLOccasion occasion,
              uint64_t generation = kNoGeneration);
  void Notify(const TSQLRecord& value, TSQLOccasion occasion);
  // Drops the cached JSON of a record (the ID stays listed).
  void NotifyDeletion(int tableIndex, TID id);
  void NotifyDeletions(int tableIndex, const std::vector<TID>& ids);
  // Enables caching of one record; false for a table outside the model or ID 0.
  bool SetCache(const TSQLRecordClass& table, TID id);
  // Enables caching of every record of a table.
  bool SetCache(const TSQLRecordClass& table);
  // Sets the expiry of a table's copies (0 = none).
  bool SetTimeOut(const TSQLRecordClass& table, uint32_t timeoutMS);
  // Clears every copy (of all tables, of one table, of one record).
  void Flush();
  void Flush(const TSQLRecordClass& table);
  void Flush(const TSQLRecordClass& table, TID id);
  // Total bytes of cached JSON.
  size_t CachedMemory() const;

  static constexpr uint64_t kNoGeneration = UINT64_MAX;

 private:
  struct TValue {
    TID ID = 0;
    uint32_t Timestamp512 = 0;  // tick count / 512 at storage, 0 = no copy
    RawUTF8 JSON;
  };
  struct TEntry {
    mutable std::mutex Lock;
    bool CacheEnable = false;
    bool CacheAll = false;
    uint32_t TimeOutMS = 0;
    uint64_t Generation = 0;     // incremented by every deletion and flush; guarded by Lock
    std::vector<TValue> Values;  // sorted by ID; guarded by Lock
    size_t Find(TID id, bool& found) const;
  };
  int TableIndex(const TSQLRecordClass& table) const;

  TSQLRest& fOwner;  // not owned; owns this cache
  std::vector<std::unique_ptr<TEntry>> fEntries;
};

}  // namespace tarkun
