// The application's People table and the Calculator service that reads and writes it.
//
// People: one row per person, keyed by a user identifier text, with a name, an e-mail address and
// the logon name of whoever saved the row last through the service. No column is unique: the
// service treats the first row found for a userid as the person's row.
//
// Calculator: SearchPeople lists the rows whose userid starts with a text, as one JSON text;
// OnePersonSave inserts or updates one row by userid, stamped with the caller's logon name.
//
// Thread safety: PeopleInit runs once on the main thread before the service is published; the
// module state is read-only afterwards. The shared TServiceCalculator keeps no per-call state
// and its methods run concurrently on the HTTP threads. OnePersonSave serialises its
// look-up-then-write per userid inside the process (a fixed set of striped mutexes), so that two
// concurrent saves of one new userid make one row; saves of different userids rarely share a
// stripe and never wait on each other otherwise.
#pragma once

#include <functional>

#include "app/accounts.h"
#include "orm/orm.h"

namespace tarkun {
class TSQLDBConnectionProperties;  // storage/storage.h
}

namespace vardex {

class TPeople : public tarkun::TSQLRecord {
 public:
  tarkun::RawUTF8 userid;
  tarkun::RawUTF8 name;
  tarkun::RawUTF8 email;
  tarkun::RawUTF8 whoupdated;

  // clang-format off
  TSQL_RECORD(TPeople, tarkun::TSQLRecord,
              TSQL_FIELD(userid, sftUTF8Text),
              TSQL_FIELD(name, sftUTF8Text),
              TSQL_FIELD(email, sftUTF8Text),
              TSQL_FIELD(whoupdated, sftUTF8Text))
  // clang-format on
};

// The logon name of the session whose request the calling thread serves ("" outside a request).
using TLocalUserFunc = std::function<tarkun::RawUTF8()>;

// Hands the service the objects it works on: the account object (not owned; may be null), the
// server through which TPeople is read and written (not owned), the external connection
// definition (kept, not used by the methods; may be null) and the source of the caller's logon
// name (TZuvoTarkun::GetLocalUser when empty). Call once, before the service is published.
void PeopleInit(TZuvoTarkun* accounts, tarkun::TSQLRest* server,
                tarkun::TSQLDBConnectionProperties* props, TLocalUserFunc localUser = {});

// The Calculator service as clients see it ("Calculator"): only the group "User" may call it.
class ICalculator {
 public:
  virtual ~ICalculator() = default;
  virtual tarkun::RawUTF8 SearchPeople(const tarkun::RawUTF8& namestub) = 0;
  virtual bool OnePersonSave(const tarkun::RawUTF8& name, const tarkun::RawUTF8& email,
                             const tarkun::RawUTF8& userid) = 0;

  TSQL_INTERFACE(ICalculator, "{9A60C8ED-CEB2-4E09-87D4-4A16F496E5FE}",
                 TSQL_METHOD(SearchPeople, "namestub"),
                 TSQL_METHOD(OnePersonSave, "name", "email", "userid"))
};

// ICalculator on the People table. One shared instance serves every call.
class TServiceCalculator : public ICalculator {
 public:
  // "{\"rows\":[...]}": each row whose userid is LIKE namestub + "%" (so "%" and "_" inside the
  // stub are wildcards and an empty stub lists every row), in the storage's order, as the
  // object {"ID":..,"userid":..,"name":..,"email":..,"whoupdated":..}. A query that fails, or a
  // match of more rows than the server's MaxRowsPerAnswer, raises: the call then ends with an
  // error answer rather than a list cut short or emptied.
  tarkun::RawUTF8 SearchPeople(const tarkun::RawUTF8& namestub) override;

  // Updates the first row with this userid (name, email, whoupdated := the caller), or adds a
  // new one. True only when the row was stored; every failure (storage refusal, exception) is
  // false.
  bool OnePersonSave(const tarkun::RawUTF8& name, const tarkun::RawUTF8& email,
                     const tarkun::RawUTF8& userid) override;
};

}  // namespace vardex
