// The base TSQLRest: execution settings, transactions and the in-process ORM.
#include "orm/rest.h"

#include "orm/rest_cache.h"
#include "orm/table_json.h"

namespace tarkun {

namespace {
[[noreturn]] void NotImplemented(const char* what) {
  throw EORMException("TSQLRest.%: not implemented", what);
}
}  // namespace

std::string_view MethodName(TSQLURIMethod method) {
  static constexpr std::string_view kNames[] = {
      "",         "GET",        "POST",       "PUT",      "DELETE",   "HEAD",     "BEGIN",
      "END",      "ABORT",      "LOCK",       "UNLOCK",   "STATE",    "OPTIONS",  "PROPFIND",
      "PROPPATCH", "TRACE",     "COPY",       "MKCOL",    "MOVE",     "PURGE",    "REPORT",
      "MKACTIVITY", "MKCALENDAR", "CHECKOUT", "MERGE",    "NOTIFY",   "PATCH",    "SEARCH",
      "CONNECT"};
  return method <= mCONNECT ? kNames[method] : std::string_view();
}

bool TSQLRestAcquireExecution::Enter() {
  if (LockedTimeOut == 0) {
    fLock.lock();
    return true;
  }
  return fLock.try_lock_for(std::chrono::milliseconds(LockedTimeOut));
}

TSQLRest::TSQLRest(TSQLModel& model) : fModel(model) {
  for (auto& e : fAcquireExecution) e = std::make_unique<TSQLRestAcquireExecution>();
  fAcquireExecution[execORMWrite]->Mode = amLocked;
  fAcquireExecution[execORMWrite]->LockedTimeOut = kWriteLockWaitMs;
}

TSQLRest::~TSQLRest() = default;

TSQLRestCache& TSQLRest::Cache() {
  std::call_once(fCacheOnce, [this] { fCache = std::make_unique<TSQLRestCache>(*this); });
  return *fCache;
}

bool TSQLRest::TransactionBegin(const TSQLRecordClass* table, uint32_t sessionID) {
  if (fTransactionActiveSession != 0) return false;
  fTransactionActiveSession = sessionID;
  fTransactionTable = table;
  return true;
}

void TSQLRest::Commit(uint32_t sessionID, bool raiseException) {
  if (fTransactionActiveSession == 0 || fTransactionActiveSession != sessionID) return;
  fTransactionActiveSession = 0;
  fTransactionTable = nullptr;
}

void TSQLRest::RollBack(uint32_t sessionID) { Commit(sessionID, false); }

TTimeLog TSQLRest::GetServerTimestamp() const { NotImplemented("GetServerTimestamp"); }

bool TSQLRest::Retrieve(const RawUTF8&, TSQLRecord&, const RawUTF8&) { NotImplemented("Retrieve"); }
bool TSQLRest::Retrieve(std::string_view, std::initializer_list<TFormatArg>, TSQLRecord&,
                        const RawUTF8&) {
  NotImplemented("Retrieve");
}
bool TSQLRest::Retrieve(TID, TSQLRecord&, bool) { NotImplemented("Retrieve"); }
std::unique_ptr<TSQLTableJSON> TSQLRest::MultiFieldValues(const TSQLRecordClass&, const RawUTF8&,
                                                          const RawUTF8&) {
  NotImplemented("MultiFieldValues");
}
std::unique_ptr<TSQLTableJSON> TSQLRest::MultiFieldValues(const TSQLRecordClass&, const RawUTF8&,
                                                          std::string_view,
                                                          std::initializer_list<TFormatArg>) {
  NotImplemented("MultiFieldValues");
}
bool TSQLRest::MultiFieldValue(const TSQLRecordClass&, const std::vector<RawUTF8>&,
                               std::vector<RawUTF8>&, const RawUTF8&) {
  NotImplemented("MultiFieldValue");
}
RawUTF8 TSQLRest::OneFieldValue(const TSQLRecordClass&, const RawUTF8&, const RawUTF8&) {
  NotImplemented("OneFieldValue");
}
RawUTF8 TSQLRest::OneFieldValue(const TSQLRecordClass&, const RawUTF8&, std::string_view,
                                std::initializer_list<TFormatArg>) {
  NotImplemented("OneFieldValue");
}
bool TSQLRest::OneFieldValues(const TSQLRecordClass&, const RawUTF8&, const RawUTF8&,
                              std::vector<int64_t>&) {
  NotImplemented("OneFieldValues");
}
TID TSQLRest::MainFieldID(const TSQLRecordClass&, const RawUTF8&) { NotImplemented("MainFieldID"); }
bool TSQLRest::MainFieldIDs(const TSQLRecordClass&, const std::vector<RawUTF8>&, TIDDynArray&) {
  NotImplemented("MainFieldIDs");
}
std::unique_ptr<TSQLTableJSON> TSQLRest::ExecuteList(const std::vector<const TSQLRecordClass*>&,
                                                     const RawUTF8&) {
  NotImplemented("ExecuteList");
}
bool TSQLRest::FillPrepare(TSQLRecord&, std::string_view, std::initializer_list<TFormatArg>,
                           const RawUTF8&) {
  NotImplemented("FillPrepare");
}
TID TSQLRest::Add(TSQLRecord&, bool, bool, bool) { NotImplemented("Add"); }
TID TSQLRest::Add(TSQLRecord&, const RawUTF8&, bool, bool) { NotImplemented("Add"); }
TID TSQLRest::Add(TSQLRecord&, const TSQLFieldBits&, bool, bool) { NotImplemented("Add"); }
bool TSQLRest::Update(TSQLRecord&, const TSQLFieldBits&, bool) { NotImplemented("Update"); }
bool TSQLRest::Update(TSQLRecord&, const RawUTF8&, bool) { NotImplemented("Update"); }
TID TSQLRest::AddOrUpdate(TSQLRecord&, bool) { NotImplemented("AddOrUpdate"); }
bool TSQLRest::Delete(const TSQLRecordClass&, TID) { NotImplemented("Delete"); }
bool TSQLRest::Delete(const TSQLRecordClass&, const RawUTF8&) { NotImplemented("Delete"); }
bool TSQLRest::Delete(const TSQLRecordClass&, std::string_view,
                      std::initializer_list<TFormatArg>) {
  NotImplemented("Delete");
}
bool TSQLRest::UpdateField(const TSQLRecordClass&, TID, const RawUTF8&, const RawUTF8&) {
  NotImplemented("UpdateField");
}

}  // namespace tarkun
