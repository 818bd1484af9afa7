// The application's People table: one row per person, keyed by a user identifier text, with a
// name, an e-mail address and the logon name of whoever saved the row last through the
// Calculator service. No column is unique: the service treats the first row found for a
// userid as the person's row.
#pragma once

#include "orm/record.h"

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

}  // namespace vardex
