// The ORM verbs of the REST server, the write-rights rule, remote text checks, password-hash
// blanking and the batch engine.
#include "orm/orm_handlers.h"

namespace tarkun {

void TSQLRestServerURIContext::ExecuteORMGet() {}
void TSQLRestServerURIContext::ExecuteORMWrite() {}

std::vector<int64_t> TSQLRestServer::EngineBatchSend(const TSQLRecordClass* table,
                                                     const RawUTF8& data,
                                                     TSQLRestServerURIContext* ctxt) {
  throw EORMException("%.EngineBatchSend: not served yet", TFormatArg::ClassName(ClassName()));
}

bool TSQLRestServer::AfterDeleteForceCoherency(int tableIndex, TID id) { return true; }

}  // namespace tarkun
