// The server's own services: Auth, TimeStamp (and its information object), CacheFlush, Stat
// with its sections and XML form, and the server time.
#include "orm/server_services.h"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/core.h"
#include "orm/auth_session.h"
#include "orm/interface_services.h"
#include "orm/rest_cache.h"
#include "orm/rest_server.h"

namespace tarkun {

namespace {

// The server time is recomputed at most this often.
constexpr uint64_t kServerTimeCacheMs = 512;

// Milliseconds on the monotonic clock, so differences stay meaningful when the wall clock is
// changed; only used to age the cached server time.
uint64_t TickCount64() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Formats a Unix time as UTC "YYYY-MM-DD HH:MM:SS", for example 0 gives "1970-01-01 00:00:00"; the
// 19 characters and terminator fit the 32-byte buffer.
RawUTF8 UtcText(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// Two decimals followed by the unit, so (1.5, " KB") gives "1.50 KB".
RawUTF8 FixedText(double value, const char* unit) {
  char text[48];
  std::snprintf(text, sizeof(text), "%.2f%s", value, unit);
  return text;
}

// Resident memory of the process, in bytes (0 when unknown).
uint64_t ProcessMemoryUsed() {
  // /proc/self/statm lists total pages first and resident pages second; only the resident count is
  // used, times the page size, so 1000 pages of 4096 bytes give 4096000.
  uint64_t pages = 0, resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    // A short or failed read leaves resident at 0, so the result is 0 bytes rather than a partial
    // figure.
    if (std::fscanf(statm, "%lu %lu", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// Processor time of the process so far, as text.
RawUTF8 ProcessCpuText() {
  // Processor time consumed by the process, turned into microseconds: 2 s and 500000 ns give
  // 2000500.
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return MicroSecToText(static_cast<uint64_t>(ts.tv_sec) * 1000000u +
                        static_cast<uint64_t>(ts.tv_nsec) / 1000u);
}

// -- JSON to XML

struct TXmlConverter {
  // The converter only holds a view, so the JSON text must outlive the conversion.
  std::string_view json;
  // Shared read position; every method starts reading at it and leaves it just past what it
  // consumed.
  size_t pos = 0;
  RawUTF8 out;

  // Skips spaces and every control byte (each byte up to ' '), the same blank test JSONReformat
  // uses.
  void SkipBlanks() {
    while (pos < json.size() && static_cast<unsigned char>(json[pos]) <= ' ') pos++;
  }
  // Escapes the five XML special characters and copies every other byte, UTF-8 sequences included,
  // unchanged; static so JSONToXML can also escape the root name.
  static void AppendEscaped(RawUTF8& dest, std::string_view text) {
    for (char c : text) {
      switch (c) {
        case '<':
          dest += "&lt;";
          break;
        case '>':
          dest += "&gt;";
          break;
        case '&':
          dest += "&amp;";
          break;
        case '"':
          dest += "&quot;";
          break;
        case '\'':
          dest += "&apos;";
          break;
        default:
          dest += c;
      }
    }
  }

  // At '"': the unescaped string.
  RawUTF8 String() {
    // Called with pos on the opening quote; on return pos is just past the closing quote.
    RawUTF8 s;
    pos++;
    while (pos < json.size() && json[pos] != '"') {
      char c = json[pos++];
      // A backslash that is the last byte of the input is kept literally instead of reading past
      // the end.
      if (c != '\\' || pos >= json.size()) {
        s += c;
        continue;
      }
      c = json[pos++];
      switch (c) {
        case 'b':
          s += '\b';
          break;
        case 'f':
          s += '\f';
          break;
        case 'n':
          s += '\n';
          break;
        case 'r':
          s += '\r';
          break;
        case 't':
          s += '\t';
          break;
        case 'u': {
          uint32_t cp = 0;
          for (int i = 0; i < 4 && pos < json.size(); i++, pos++) {
            const char h = json[pos];
            cp = cp * 16 + static_cast<uint32_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
          }
          AppendUTF8(s, cp);
          break;
        }
        default:
          s += c;
      }
    }
    // Steps over the closing quote; every caller compares pos with the size before reading again.
    pos++;
    return s;
  }
  // Writes the JSON value at pos as XML content; depth is capped at 64, beyond which a value
  // writes nothing.
  void Value(int depth) {
    SkipBlanks();
    if (pos >= json.size() || depth > 64) return;
    const char c = json[pos];
    if (c == '{') {
      pos++;
      for (;;) {
        SkipBlanks();
        if (pos >= json.size()) return;
        if (json[pos] == '}') {
          pos++;
          return;
        }
        // Commas between members are simply skipped, so their count or absence does not matter.
        if (json[pos] == ',') {
          pos++;
          continue;
        }
        // A member name that is not a quoted string yields an empty name, written as the elements
        // <> and </>.
        const RawUTF8 name = json[pos] == '"' ? String() : RawUTF8();
        SkipBlanks();
        // The colon is optional; whatever follows is read as the value, so {"a":1} gives <a>1</a>.
        if (pos < json.size() && json[pos] == ':') pos++;
        out += '<';
        AppendEscaped(out, name);
        out += '>';
        Value(depth + 1);
        out += "</";
        AppendEscaped(out, name);
        out += '>';
      }
    } else if (c == '[') {
      // Array items are written one after another with no element of their own, so {"x":[1,2]}
      // gives <x>12</x>.
      pos++;
      for (;;) {
        SkipBlanks();
        if (pos >= json.size()) return;
        if (json[pos] == ']') {
          pos++;
          return;
        }
        if (json[pos] == ',') {
          pos++;
          continue;
        }
        Value(depth + 1);
      }
    } else if (c == '"') {
      AppendEscaped(out, String());
    } else {
      // Numbers, true, false, null and any other unquoted token are copied as text up to the next
      // comma, closing bracket or blank.
      const size_t start = pos;
      while (pos < json.size() && json[pos] != ',' && json[pos] != '}' && json[pos] != ']' &&
             static_cast<unsigned char>(json[pos]) > ' ')
        pos++;
      AppendEscaped(out, json.substr(start, pos - start));
    }
  }
};

// True when the server runs without authentication or the caller's rights allow remote SQL;
// decides whether Stat may list every session.
bool CallerMaySeeAllSessions(TSQLRestServerURIContext& ctxt) {
  return ctxt.Session == CONST_AUTHENTICATION_NOT_USED ||
         ctxt.Rights().AllowRemoteExecute.Has(reSQL);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Text helpers

RawUTF8 SizeToText(uint64_t bytes) {
  // Below 1024 the exact count is written; above, the value is divided by 1024, 1048576 or
  // 1073741824, so 1536 gives "1.50 KB" and 5368709120 gives "5.00 GB".
  if (bytes < 1024) return Int64ToUtf8(static_cast<int64_t>(bytes)) + " B";
  if (bytes < 1024 * 1024) return FixedText(bytes / 1024.0, " KB");
  if (bytes < 1024ull * 1024 * 1024) return FixedText(bytes / 1048576.0, " MB");
  return FixedText(bytes / 1073741824.0, " GB");
}

// One pass that copies tokens, drops blanks outside strings and puts CRLF plus two spaces per
// level after an opening bracket or comma and before a closing one.
RawUTF8 JSONReformat(std::string_view json) {
  RawUTF8 out;
  // Twice the input length as room for the added line breaks and indentation.
  out.reserve(json.size() * 2);
  int level = 0;
  auto newLine = [&] {
    out += "\r\n";
    out.append(static_cast<size_t>(level) * 2, ' ');
  };
  for (size_t i = 0; i < json.size(); i++) {
    const char c = json[i];
    if (c == '"') {
      // Strings are copied verbatim with their quotes; a backslash skips the byte after it so an
      // escaped quote does not end the string.
      const size_t start = i++;
      while (i < json.size() && json[i] != '"') i += json[i] == '\\' ? 2 : 1;
      // substr clamps the count, so an unterminated string copies the rest of the input.
      out.append(json.substr(start, i - start + 1));
      continue;
    }
    if (static_cast<unsigned char>(c) <= ' ') continue;
    // An empty container such as "{ }" is written as "{}" on the same line, leaving the level
    // unchanged.
    if (c == '{' || c == '[') {
      size_t j = i + 1;
      while (j < json.size() && static_cast<unsigned char>(json[j]) <= ' ') j++;
      if (j < json.size() && (json[j] == '}' || json[j] == ']')) {
        out += c;
        out += json[j];
        i = j;
        continue;
      }
      out += c;
      level++;
      newLine();
    } else if (c == '}' || c == ']') {
      // The level never goes below zero, so an unmatched closing bracket is written at the left
      // margin.
      if (level > 0) level--;
      newLine();
      out += c;
    } else if (c == ',') {
      out += c;
      newLine();
    } else if (c == ':') {
      // Colons get one space after them, giving "name": value.
      out += ": ";
    } else {
      out += c;
    }
  }
  return out;
}

RawUTF8 JSONToXML(std::string_view json, std::string_view rootName) {
  TXmlConverter x{json, 0, {}};
  x.out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<";
  TXmlConverter::AppendEscaped(x.out, rootName);
  x.out += '>';
  // Only the first JSON value is converted; any text after it is ignored.
  x.Value(0);
  x.out += "</";
  TXmlConverter::AppendEscaped(x.out, rootName);
  x.out += '>';
  return std::move(x.out);
}

// ---------------------------------------------------------------------------------------------
// Server time

TTimeLog TSQLRestServer::GetServerTimestamp() const {
  TSQLRestServerServices& s = *fServices;
  // The tick is read before the check so the stored tick matches the time computed below.
  const uint64_t tick = TickCount64();
  if (s.CachedValid.load() && tick - s.CachedTick.load() < kServerTimeCacheMs)
    return s.CachedTimestamp.load();
  // UTC seconds plus the offset set by SetServerTimestamp, converted to the TTimeLog encoding.
  const auto now = static_cast<TUnixTime>(std::time(nullptr)) + s.TimestampOffset.load();
  const TTimeLog value = TimeLogFromDateTime(UnixTimeToDateTime(now));
  s.CachedTimestamp.store(value);
  s.CachedTick.store(tick);
  // Valid is stored after the value and tick, so a reader that sees it true finds a stored value;
  // concurrent callers may each recompute.
  s.CachedValid.store(true);
  return value;
}

void TSQLRestServer::SetServerTimestamp(TTimeLog value) {
  // The difference between the requested time and now, in days, turned into whole seconds rounded
  // half away from zero: 90.6 s ahead gives 91, 90.6 s behind gives -91.
  const double days =
      TimeLogToDateTime(value) - UnixTimeToDateTime(static_cast<TUnixTime>(std::time(nullptr)));
  fServices->TimestampOffset.store(static_cast<int64_t>(days * 86400.0 + (days < 0 ? -0.5 : 0.5)));
  // Clearing the cache makes the next GetServerTimestamp use the new offset instead of a value up
  // to 512 ms old.
  fServices->CachedValid.store(false);
}

// ---------------------------------------------------------------------------------------------
// Auth and TimeStamp

void TSQLRestServer::Auth(TSQLRestServerURIContext& ctxt) {
  // Authentication belongs to the session manager; without one every call is answered with 400.
  if (fSessions)
    fSessions->Auth(ctxt);
  else
    ctxt.Error("", 400);
}

// Every member is appended with a leading comma, so the caller must open the object and drop the
// first comma.
void TSQLRestServer::InternalInfo(TTextWriter& info) {
  const auto started = std::chrono::system_clock::to_time_t(fServices->Started);
  uint64_t total, totalMicroSec, methods, interfaces;
  uint32_t clients;
  {
    // Counters are copied under the statistics lock so they agree with one another, and the lock
    // is released before the slower host and memory queries.
    std::lock_guard<std::mutex> lock(fStats.Lock);
    total = fStats.TaskCount;
    totalMicroSec = fStats.TotalMicroSec;
    methods = fStats.ServiceMethod;
    interfaces = fStats.ServiceInterface;
    clients = fStats.ClientsCurrent;
  }
  char host[256] = {0};
  // One byte is kept back so the buffer stays terminated when the name is truncated; a failure
  // leaves the host empty.
  if (gethostname(host, sizeof(host) - 1) != 0) host[0] = 0;
  struct sysinfo si {};
  sysinfo(&si);
  // sysinfo counts memory in units of mem_unit bytes, so both figures are multiplied by it.
  const uint64_t freeRam = static_cast<uint64_t>(si.freeram) * si.mem_unit;
  const uint64_t totalRam = static_cast<uint64_t>(si.totalram) * si.mem_unit;
  const uint64_t used = ProcessMemoryUsed();
  // Name and version come from the session settings when sessions exist, otherwise from fixed
  // defaults.
  const RawUTF8 exe = fSessions ? fSessions->Settings().ServerName : RawUTF8("vardex3");
  const RawUTF8 version = fSessions ? fSessions->Settings().ServerVersion : RawUTF8(VARDEX_VERSION);
  info.AddShort(",\"nowutc\":");
  info.AddJSONString(UtcText(std::time(nullptr)));
  info.AddShort(",\"timestamp\":");
  info.Add(static_cast<int64_t>(GetServerTimestamp()));
  info.AddShort(",\"exe\":");
  info.AddJSONString(exe);
  info.AddShort(",\"version\":");
  info.AddJSONString(version);
  info.AddShort(",\"started\":");
  info.AddJSONString(UtcText(started));
  info.AddShort(",\"clients\":");
  info.AddU(clients);
  info.AddShort(",\"methods\":");
  info.AddQ(methods);
  info.AddShort(",\"interfaces\":");
  info.AddQ(interfaces);
  info.AddShort(",\"total\":");
  info.AddQ(total);
  info.AddShort(",\"time\":");
  info.AddJSONString(MicroSecToText(totalMicroSec));
  info.AddShort(",\"host\":");
  info.AddJSONString(host);
  info.AddShort(",\"cpu\":");
  info.AddJSONString(ProcessCpuText());
  info.AddShort(",\"mem\":");
  info.AddJSONString(SizeToText(used));
  info.AddShort(",\"memused\":");
  info.AddJSONString(SizeToText(used));
  info.AddShort(",\"memfree\":");
  // Free memory then total, for example "1.50 GB / 7.75 GB".
  info.AddJSONString(FormatUTF8("% / %", SizeToText(freeRam), SizeToText(totalRam)));
  // The logger keeps no history of exceptions to report.
  info.AddShort(",\"exception\":[]");
}

void TSQLRestServer::TimeStamp(TSQLRestServerURIContext& ctxt) {
  // Host, memory and activity figures are for callers who hold a session.
  const bool mayInfo = ctxt.Session >= CONST_AUTHENTICATION_NOT_USED;
  // The info form needs the session check, the blob name "info" and the option not disabling it;
  // every other request gets the bare timestamp.
  if (mayInfo && IdemPropNameU(ctxt.URIBlobFieldName, "info") &&
      !Options.Has(rsoTimestampInfoURIDisable)) {
    TTextWriter w;
    w.Add('{');
    InternalInfo(w);
    RawUTF8 json = w.Text();
    // InternalInfo opens with a comma, so "{,\"nowutc\"..." becomes "{\"nowutc\"...".
    if (json.size() > 1 && json[1] == ',') json.erase(1, 1);
    json += '}';
    ctxt.Returns(JSONReformat(json));
    return;
  }
  ctxt.Returns(Int64ToUtf8(GetServerTimestamp()), 200, "Content-Type: text/plain; charset=UTF-8");
}

// ---------------------------------------------------------------------------------------------
// CacheFlush

void TSQLRestServer::CacheFlush(TSQLRestServerURIContext& ctxt) {
  // GET flushes or turns on caching, POST handles "_callback_" and "_ping_", and every other
  // method or POST name falls through to 400.
  switch (ctxt.Method) {
    case mGET:
      if (ctxt.Table == nullptr) {
        // With no table the whole cache is flushed when one exists; without a cache nothing is
        // done and the call still succeeds.
        if (TSQLRestCache* cache = CacheOrNil()) cache->Flush();
      } else {
        // Switching caching on or emptying a table's copies are reads of that table.
        if (!ctxt.Rights().GET.test(static_cast<size_t>(ctxt.TableIndex))) {
          ctxt.Error("", 403);
          return;
        }
        // "root/People/CacheFlush" names no record: it flushes the table.
        if (ctxt.TableID <= 0 || ctxt.TableID == 4294967295)
          Cache().Flush(*ctxt.Table);
        else
          Cache().SetCache(*ctxt.Table, ctxt.TableID);
      }
      ctxt.Success();
      return;
    case mPOST:
      if (ctxt.URIBlobFieldName == "_callback_") {
        // No interface callbacks are held by this server: nothing to release.
        ctxt.Success();
        return;
      }
      if (ctxt.URIBlobFieldName == "_ping_") {
        // Renewal happens only for a session id above CONST_AUTHENTICATION_NOT_USED and only with
        // a service container; otherwise count is 0.
        const int64_t count = ctxt.Session > CONST_AUTHENTICATION_NOT_USED && fServiceContainer
                                  ? fServiceContainer->RenewSession(ctxt.Session)
                                  : 0;
        if (ctxt.Session > CONST_AUTHENTICATION_NOT_USED)
          TSQLLog::Add()->Log(sllUserAuth, "Renew % authenticated session % from %: count=%",
                              Model().Root(), ctxt.Session, ctxt.SessionRemoteIP, count);
        // The reply is a JSON object whose only member is count.
        ctxt.Returns({"count", count});
        return;
      }
      break;
    default:
      break;
  }
  ctxt.Error("", 400);
}

// ---------------------------------------------------------------------------------------------
// Stat

void TSQLRestServer::InternalStat(TSQLRestServerURIContext& ctxt, TTextWriter& w) {
  // The cached memory figure appears only when a cache exists.
  if (TSQLRestCache* cache = CacheOrNil()) {
    w.AddShort(",\"cachedMemoryBytes\":");
    w.AddQ(cache->CachedMemory());
  }
  // withall turns on every optional section; each can also be asked for by its own parameter.
  const bool all = ctxt.GetInputExists("withall");
  if (all || ctxt.GetInputExists("withtables")) {
    // Each table with the kinds of traffic it has seen so far: {"read":{...}}, {"write":{...}}.
    auto writeStats = [&w](const char* kind, uint64_t count, uint64_t bytes, uint64_t microSec) {
      w.AddShort("{\"");
      w.AddShort(kind);
      w.AddShort("\":{\"count\":");
      w.AddQ(count);
      w.AddShort(",\"bytes\":");
      w.AddQ(bytes);
      w.AddShort(",\"time\":");
      w.AddJSONString(MicroSecToText(microSec));
      w.AddShort("}}");
    };
    w.AddShort(",\"tables\":[");
    const auto& tables = Model().Tables();
    // Per-table figures are read under the statistics lock; tables past the end of fStats.Tables
    // are listed with an empty array.
    std::lock_guard<std::mutex> lock(fStats.Lock);
    for (size_t i = 0; i < tables.size(); i++) {
      if (i) w.Add(',');
      w.Add('{');
      w.AddJSONString(tables[i]->SQLTableName());
      w.AddShort(":[");
      if (i < fStats.Tables.size()) {
        const TSQLRestServerMonitor::TTableStats& t = fStats.Tables[i];
        if (t.ReadCount) writeStats("read", t.ReadCount, t.ReadBytes, t.ReadMicroSec);
        // The comma is written only when both objects are, so a table with reads only gives
        // [{"read":{...}}].
        if (t.ReadCount && t.WriteCount) w.Add(',');
        if (t.WriteCount) writeStats("write", t.WriteCount, t.WriteBytes, t.WriteMicroSec);
      }
      w.AddShort("]}");
    }
    w.Add(']');
  }
  if (all || ctxt.GetInputExists("withmethods")) {
    w.AddShort(",\"methods\":[");
    bool first = true;
    // Call counts are read under the statistics lock; methods never called are left out.
    std::lock_guard<std::mutex> lock(fStats.Lock);
    for (const TSQLRestServerMethod& m : fPublishedMethods) {
      if (m.Calls == 0) continue;
      if (!first) w.Add(',');
      first = false;
      w.Add('{');
      w.AddJSONString(m.Name);
      w.AddShort(":{\"count\":");
      w.AddQ(m.Calls);
      w.AddShort("}}");
    }
    w.Add(']');
  }
  if (all || ctxt.GetInputExists("withinterfaces")) {
    w.AddShort(",\"interfaces\":[");
    if (fServiceContainer)
      for (const auto& service : fServiceContainer->List()) service->WriteStats(w);
    w.CancelLastComma();
    w.Add(']');
  }
  if ((all || ctxt.GetInputExists("withsessions")) && fSessions) {
    w.AddShort(",\"sessions\":");
    // Other users' sessions (names, addresses) are for administrators only.
    const uint32_t only = CallerMaySeeAllSessions(ctxt) ? 0 : ctxt.Session;
    // A caller without a started session who may not see every session gets an empty array.
    if (only == CONST_AUTHENTICATION_SESSION_NOT_STARTED && !CallerMaySeeAllSessions(ctxt))
      w.AddShort("[]");
    else
      fSessions->WriteSessions(w, only);
  }
}

// Builds JSON either from the published-interfaces list (findservice) or from the counters plus
// the optional sections, then answers as XML, indented JSON or compact JSON.
void TSQLRestServer::Stat(TSQLRestServerURIContext& ctxt) {
  RawUTF8 json;
  RawUTF8 elementName = "Stats";
  if (ctxt.GetInputExists("findservice")) {
    elementName = ctxt.GetInputUTF8OrVoid("findservice");
    json = fServices->PublishedInterfaces.FindServiceAsJSON(elementName);
    // The XML root is named after the searched interface, or "Services" when every entry was asked
    // for.
    if (elementName.empty() || elementName == "*") elementName = "Services";
  } else {
    TTextWriter w;
    {
      // All counters are read under one lock so totals, averages and throughput describe the same
      // moment.
      std::lock_guard<std::mutex> lock(fStats.Lock);
      const uint64_t tasks = fStats.TaskCount;
      const uint64_t total = fStats.TotalMicroSec;
      const double seconds = total / 1000000.0;
      w.AddShort("{\"Processing\":");
      w.AddShort(fStats.CurrentRequestCount.load() > 0 ? "true" : "false");
      w.AddShort(",\"TaskCount\":");
      w.AddQ(tasks);
      w.AddShort(",\"TotalTime\":");
      w.AddJSONString(MicroSecToText(total));
      w.AddShort(",\"LastTime\":");
      w.AddJSONString(MicroSecToText(fStats.LastMicroSec));
      w.AddShort(",\"MinimalTime\":");
      w.AddJSONString(MicroSecToText(fStats.MinimalMicroSec));
      w.AddShort(",\"AverageTime\":");
      // Total divided by task count, 0 with no tasks: 3000000 µs over 1500 tasks gives 2000 µs.
      w.AddJSONString(MicroSecToText(tasks ? total / tasks : 0));
      w.AddShort(",\"MaximalTime\":");
      w.AddJSONString(MicroSecToText(fStats.MaximalMicroSec));
      w.AddShort(",\"PerSec\":");
      // Tasks per second of processing time, not of uptime: 1500 tasks in 3000000 µs give 500.
      w.AddQ(total ? static_cast<uint64_t>(tasks * 1000000.0 / total) : 0);
      w.AddShort(",\"Errors\":");
      w.AddQ(fStats.Errors);
      w.AddShort(",\"LastError\":");
      w.AddJSONString(fStats.LastError);
      w.AddShort(",\"Input\":");
      w.AddJSONString(SizeToText(fStats.Input));
      w.AddShort(",\"Output\":");
      w.AddJSONString(SizeToText(fStats.Output));
      w.AddShort(",\"InputThroughput\":");
      // Also over processing time: 6000000 input bytes in 3 s give 2000000 bytes, "1.91 MB/s".
      w.AddJSONString(SizeToText(seconds > 0 ? static_cast<uint64_t>(fStats.Input / seconds) : 0) +
                      "/s");
      w.AddShort(",\"OutputThroughput\":");
      w.AddJSONString(SizeToText(seconds > 0 ? static_cast<uint64_t>(fStats.Output / seconds) : 0) +
                      "/s");
      w.AddShort(",\"ClientsCurrent\":");
      w.AddU(fStats.ClientsCurrent);
      w.AddShort(",\"ClientsMax\":");
      w.AddU(fStats.ClientsMax);
      w.AddShort(",\"CurrentRequestCount\":");
      w.Add(static_cast<int64_t>(fStats.CurrentRequestCount.load()));
      w.AddShort(",\"StartDate\":");
      w.AddJSONString(UtcText(std::chrono::system_clock::to_time_t(fStats.StartDate)));
      w.AddShort(",\"Success\":");
      w.AddQ(fStats.Success);
      w.AddShort(",\"ServiceMethod\":");
      w.AddQ(fStats.ServiceMethod);
      w.AddShort(",\"ServiceInterface\":");
      w.AddQ(fStats.ServiceInterface);
      w.AddShort(",\"OutcomingFiles\":");
      w.AddQ(fStats.OutcomingFiles);
      w.AddShort(",\"CurrentThreadCount\":");
      w.Add(static_cast<int64_t>(fStats.CurrentThreadCount.load()));
      w.AddShort(",\"Created\":");
      w.AddQ(fStats.Created);
      w.AddShort(",\"Read\":");
      w.AddQ(fStats.Read);
      w.AddShort(",\"Updated\":");
      w.AddQ(fStats.Updated);
      w.AddShort(",\"Deleted\":");
      w.AddQ(fStats.Deleted);
    }
    // Called after the lock is released because InternalStat takes fStats.Lock itself and
    // std::mutex is not recursive.
    InternalStat(ctxt, w);
    w.Add('}');
    json = w.Text();
  }
  // The blob name "xml" selects XML; the format parameter or the blob name "json" selects indented
  // JSON.
  if (IdemPropNameU(ctxt.URIBlobFieldName, "xml")) {
    ctxt.Returns(JSONToXML(json, elementName), 200, "Content-Type: text/xml; charset=UTF-8");
  } else if (ctxt.GetInputExists("format") || IdemPropNameU(ctxt.URIBlobFieldName, "json")) {
    ctxt.Returns(JSONReformat(json));
  } else {
    ctxt.Returns(json);
  }
}

}  // namespace tarkun

namespace tarkun {

bool TServicesPublishedInterfacesList::RegisterFromClientJSON(std::string_view json) {
  RawUTF8 text(json);
  size_t start = text.find_first_not_of(" \t\r\n");
  // Empty or all-blank input is rejected.
  if (start == RawUTF8::npos) return false;
  if (text[start] == '[') {
    // The parameters form: the object as the only item.
    const char* item = JSONArrayItem(text.c_str() + start, 0);
    if (item == nullptr || *item != '{') return false;
    // The text is cut down to that object so the decoding below sees nothing else.
    const char* end = GotoNextJSONObjectOrArray(item);
    if (end == nullptr) return false;
    text = RawUTF8(item, static_cast<size_t>(end - item));
    start = 0;
  }
  if (text[start] != '{') return false;
  std::vector<PUTF8Char> values;
  // Both members are required: PublicURI must be an object and Names an array.
  if (!JSONDecode(text, {"PublicURI", "Names"}, values, true)) return false;
  if (values[0] == nullptr || values[1] == nullptr || values[0][0] != '{' || values[1][0] != '[')
    return false;
  TServicesPublishedInterfaces entry;
  RawUTF8 uri(values[0]);
  std::vector<PUTF8Char> parts;
  if (!JSONDecode(uri, {"Address", "Port", "Root"}, parts, false)) return false;
  // A missing or empty Address rejects the registration; Port and Root may be missing and then
  // stay empty.
  if (parts[0] == nullptr || *parts[0] == 0) return false;
  entry.Address = parts[0];
  if (parts[1] != nullptr) entry.Port = parts[1];
  if (parts[2] != nullptr) entry.Root = parts[2];
  RawUTF8 names(values[1]);
  // Starts just after the '[' of the Names array.
  PUTF8Char p = names.data() + 1;
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') p++;
  if (*p != ']') {
    for (;;) {
      char endOfArray = 0;
      bool wasString = false;
      PUTF8Char next = nullptr;
      // Every item must be a string; empty strings are skipped, and the loop ends at the ']' after
      // the last item.
      const PUTF8Char name = GetJSONField(p, next, &wasString, &endOfArray);
      if (name == nullptr || !wasString) return false;
      if (*name != 0) entry.Names.emplace_back(name);
      if (endOfArray == ']') break;
      // Anything after an item other than ',' or ']' rejects the whole entry.
      if (endOfArray != ',' || next == nullptr) return false;
      p = next;
    }
  }
  // At least one non-empty name is required.
  if (entry.Names.empty()) return false;
  const auto now = std::chrono::steady_clock::now();
  // Expiry is counted on the monotonic clock from this registration, so registering again renews
  // it.
  entry.Expires = now + fTimeOut;
  std::lock_guard<std::mutex> lock(fLock);
  // Under the lock, expired entries and the earlier entry for the same address, port and root are
  // removed before appending, so each URI appears at most once.
  std::erase_if(fList, [&](const TServicesPublishedInterfaces& e) {
    return e.Expires <= now ||
           (e.Address == entry.Address && e.Port == entry.Port && e.Root == entry.Root);
  });
  fList.push_back(std::move(entry));
  return true;
}

RawUTF8 TServicesPublishedInterfacesList::FindServiceAsJSON(std::string_view interfaceName) const {
  // An empty name or "*" matches every live entry.
  const bool all = interfaceName.empty() || interfaceName == "*";
  const auto now = std::chrono::steady_clock::now();
  TTextWriter w;
  w.Add('[');
  std::lock_guard<std::mutex> lock(fLock);
  for (const TServicesPublishedInterfaces& e : fList) {
    // Expired entries are skipped here but only removed by the next registration.
    if (e.Expires <= now) continue;
    if (!all && std::none_of(e.Names.begin(), e.Names.end(),
                             [&](const RawUTF8& n) { return IdemPropNameU(n, interfaceName); }))
      continue;
    w.AddShort("{\"PublicURI\":{\"Address\":");
    w.AddJSONString(e.Address);
    w.AddShort(",\"Port\":");
    w.AddJSONString(e.Port);
    w.AddShort(",\"Root\":");
    w.AddJSONString(e.Root);
    w.AddShort("},\"Names\":[");
    for (const RawUTF8& n : e.Names) {
      w.AddJSONString(n);
      // Each name is followed by a comma, and CancelLastComma takes back the last one before the
      // closing bracket; entries are joined the same way.
      w.Add(',');
    }
    w.CancelLastComma();
    w.AddShort("]},");
  }
  w.CancelLastComma();
  w.Add(']');
  return w.Text();
}

}  // namespace tarkun
