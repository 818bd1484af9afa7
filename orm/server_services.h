// The services a REST server publishes about itself (Auth, TimeStamp, CacheFlush, Batch, Stat;
// the method bodies are TSQLRestServer members defined in server_services.cpp), the state they
// keep, and the text helpers of the statistics report.
//
// What the services show: TimeStamp/info (host, memory, counters) only to a request that belongs
// to a session (or to a server without authentication); Stat lists the caller's own session, and
// every session only for callers with the SQL right; the table and record forms of CacheFlush need
// the table's GET right, and "root/<Table>/CacheFlush" flushes that table.
//
// Thread safety: TSQLRestServerServices holds atomics and the published-interfaces list, which
// has its own lock; the services take no server lock (Batch runs under the write lock through
// dispatch).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/base.h"

namespace tarkun {

// Where a client serves interfaces of its own, as it registered it through the body of a
// "_contract_" call:
//   {"PublicURI":{"Address":"host","Port":"888","Root":"root"},"Names":["Calculator",...]}
// (the same object inside a one-item array is accepted, as parameters usually come).
struct TServicesPublishedInterfaces {
  RawUTF8 Address;
  RawUTF8 Port;
  RawUTF8 Root;
  std::vector<RawUTF8> Names;
  std::chrono::steady_clock::time_point Expires;
};

// The list of published interfaces, kept for the server's life. A new registration from the
// same public URI replaces the previous one, and expired entries are dropped while registering,
// so the list holds at most one live entry per client address. Thread-safe (fLock).
class TServicesPublishedInterfacesList {
 public:
  // How long an entry stays listed after its registration.
  static constexpr std::chrono::milliseconds kDefaultTimeOut{30 * 60 * 1000};
  explicit TServicesPublishedInterfacesList(std::chrono::milliseconds timeOut = kDefaultTimeOut)
      : fTimeOut(timeOut) {}
  // Records the entry described by `json`; false (nothing recorded) when it is not one: no
  // public address, no names, or malformed JSON.
  bool RegisterFromClientJSON(std::string_view json);
  // The JSON array of the live entries that publish `interfaceName` (case-insensitive; "*" or
  // empty for every entry), each as {"PublicURI":{...},"Names":[...]}.
  RawUTF8 FindServiceAsJSON(std::string_view interfaceName) const;

 private:
  const std::chrono::milliseconds fTimeOut;
  mutable std::mutex fLock;
  std::vector<TServicesPublishedInterfaces> fList;  // guarded by fLock
};

class TSQLRestServerServices {
 public:
  // Interfaces that clients publish themselves ("_contract_" bodies), shown by Stat?findservice.
  TServicesPublishedInterfacesList PublishedInterfaces;
  // The offset added to the UTC time, in seconds (0 until the server time is set).
  std::atomic<int64_t> TimestampOffset{0};
  // The last computed server time and the tick count it was computed at.
  std::atomic<int64_t> CachedTimestamp{0};
  std::atomic<uint64_t> CachedTick{0};
  std::atomic<bool> CachedValid{false};
  const std::chrono::system_clock::time_point Started = std::chrono::system_clock::now();
};

// A byte count as text: "512 B", "1.5 KB", "12.3 MB", "2.1 GB".
RawUTF8 SizeToText(uint64_t bytes);
// The same JSON indented for reading (two spaces a level); strings are copied as they are.
RawUTF8 JSONReformat(std::string_view json);
// The JSON as XML under `<?xml version="1.0" encoding="UTF-8"?>` CR LF and the element
// `rootName`: object members become elements named after them, array items follow one another,
// string values are unescaped and written with &lt; &gt; &amp; &quot; &apos;.
RawUTF8 JSONToXML(std::string_view json, std::string_view rootName);

}  // namespace tarkun
