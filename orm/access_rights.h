// Users, groups and access rights: the rights value every request runs with (TSQLAccessRights)
// and its short text form, the group and user tables (TSQLAuthGroup, TSQLAuthUser), password
// hashes, and the default groups and users written when the group table is first created.
//
// Text form of TSQLAccessRights (five comma-separated parts):
//   <AllowRemoteExecute as a decimal byte>,<GET list>,<POST list>,<PUT list>,<DELETE list>
//   a list names tables by 1-based number: "N" or "A-B" items separated by ",", ended by "0"
//   e.g. "2,1-2,0,1-2,0,1-2,0,1-2,0": services, and tables 1 and 2 for every verb.
//
// Thread safety: rights values are plain copies; records are not shared. The password-hash
// prefix is read once from the environment and never changes afterwards.
#pragma once

#include <bitset>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/base.h"
#include "orm/model.h"
#include "orm/record.h"

namespace tarkun {

class TSQLRestServerURIContext;  // the per-request context of the REST server

// Kinds of remote execution a request may use (bit n = member n).
enum TSQLAllowRemoteExecute : uint8_t {
  reSQL,                       // 1   free SQL on the root
  reService,                   // 2   interface-based services
  reUrlEncodedSQL,             // 4   GET on the root with "SQL="
  reUrlEncodedDelete,          // 8   DELETE on a table with "WHERE="
  reOneSessionPerUser,         // 16  refuse a second session of the same user
  reSQLSelectWithoutTable,     // 32  SELECT on the root naming no table
  reUserCanChangeOwnPassword,  // 64  a user may update his own password hash
};
using TSQLAllowRemoteExecutes = TFlagSet<TSQLAllowRemoteExecute, uint8_t>;

// A set of table indexes 0..255 (bit i = table i of the model = table number i+1 in the text).
using TSQLTableBits = std::bitset<MAX_SQLTABLES>;

// The rights one request runs with. A plain value, copied freely.
struct TSQLAccessRights {
  TSQLAllowRemoteExecutes AllowRemoteExecute;
  TSQLTableBits GET;
  TSQLTableBits POST;
  TSQLTableBits PUT;
  TSQLTableBits DELETE;

  // Sets or clears the four bits of one table at once: GET from soSelect, POST from soInsert,
  // PUT from soUpdate, DELETE from soDelete. An index outside 0..255 changes nothing.
  void Edit(int tableIndex, TSQLOccasions occasions);
  void Edit(int tableIndex, bool canGET, bool canPOST, bool canPUT, bool canDELETE);
  // Parses the text form; never fails (see access_rights.cpp for the reading rules). A null
  // text gives empty rights.
  void FromString(const char* text);
  void FromString(const RawUTF8& text) { FromString(text.c_str()); }
  // The text form: "%,%,%,%,%", each list ending with "0".
  RawUTF8 ToString() const;

  bool operator==(const TSQLAccessRights&) const = default;
};

// Every execution kind but reOneSessionPerUser and reUserCanChangeOwnPassword (47), all tables.
extern const TSQLAccessRights FULL_ACCESS_RIGHTS;
// As FULL_ACCESS_RIGHTS without reSQL (46); the default rights of an HTTP registration.
extern const TSQLAccessRights SUPERVISOR_ACCESS_RIGHTS;

// The settings used when the default groups and users are written. The password fields hold
// hashes (64 lower-case hexadecimal characters), never plain passwords.
struct TSQLAuthDefaults {
  int32_t AuthAdminGroupDefaultTimeout = 10;  // minutes
  int32_t AuthSupervisorGroupDefaultTimeout = 60;
  int32_t AuthUserGroupDefaultTimeout = 60;
  int32_t AuthGuestGroupDefaultTimeout = 60;
  RawUTF8 AuthAdminDefaultPassword;
  RawUTF8 AuthSupervisorDefaultPassword;
  RawUTF8 AuthUserDefaultPassword;

  // The three password hashes of `plainPassword`, hashed with an empty salt; the timeouts keep
  // their defaults.
  static TSQLAuthDefaults FromPassword(std::string_view plainPassword);
  // FromPassword of the start-up DefaultAccountPassword (see SetAccessRightsSettings).
  static TSQLAuthDefaults FromEnvironment();
};

// The start-up values of the access rights. The program reads them from its settings and hands
// them over once with SetAccessRightsSettings, before any thread starts; without that call the
// defaults below hold.
struct TSQLAccessRightsSettings {
  RawUTF8 PasswordHashPrefix = "quib";         // hashed in front of a plain password
  RawUTF8 DefaultAccountPassword = "plimtoq";  // plain password of the default accounts
};
void SetAccessRightsSettings(const TSQLAccessRightsSettings& settings);

// The prefix hashed before a plain password (the start-up PasswordHashPrefix, default "quib").
// Clients that prove a password compute the same hash, so the value must be shared with them.
const RawUTF8& PasswordHashPrefix();

// A user group: its name, session timeout and rights in the text form.
class TSQLAuthGroup : public TSQLRecord {
 public:
  RawUTF8 Ident;
  int32_t SessionTimeout = 0;
  RawUTF8 AccessRights;

  // clang-format off
  TSQL_RECORD(TSQLAuthGroup, TSQLRecord,
              TSQL_FIELD(Ident, sftUTF8Text).Width(50).Unique(),
              TSQL_FIELD(SessionTimeout, sftInteger),
              TSQL_FIELD(AccessRights, sftUTF8Text).Width(1600))
  // clang-format on

  // The rights parsed from AccessRights.
  TSQLAccessRights SQLAccessRights() const;
  // Stores the text form of rights in AccessRights.
  void SetSQLAccessRights(const TSQLAccessRights& rights);

  // The base initialisation (indexes), then, for the whole table on a server that
  // authenticates, the default groups and users (AuthGroupInitializeDefaults).
  static void InitializeTable(const TSQLRecordClass& table, IInitializeTableServer* server,
                              const RawUTF8& fieldName, TSQLInitializeTableOptions options);
};

// Rights of an optional group: a missing group reads as all-empty rights.
TSQLAccessRights SQLAccessRightsOf(const TSQLAuthGroup* group);

// A user account: logon name, display name, password hash, group and free data.
class TSQLAuthUser : public TSQLRecord {
 public:
  RawUTF8 LogonName;
  RawUTF8 DisplayName;
  RawUTF8 PasswordHashHexa;
  TID GroupRights = 0;  // ID of a TSQLAuthGroup row
  RawUTF8 Data;         // blob

  // clang-format off
  TSQL_RECORD(TSQLAuthUser, TSQLRecord,
              TSQL_FIELD(LogonName, sftUTF8Text).Width(20).Unique(),
              TSQL_FIELD(DisplayName, sftUTF8Text).Width(50),
              TSQL_FIELD(PasswordHashHexa, sftUTF8Text).Width(64),
              TSQL_FIELD(GroupRights, sftID).RefersTo<TSQLAuthGroup>(),
              TSQL_FIELD(Data, sftBlob))
  // clang-format on

  // With an empty salt: SHA-256 of PasswordHashPrefix() followed by the password; otherwise
  // PBKDF2-HMAC-SHA256 of password and salt with `hashRound` iterations. Both as 64 lower-case
  // hexadecimal characters.
  static RawUTF8 ComputeHashedPassword(std::string_view passwordPlain,
                                       std::string_view hashSalt = "", uint32_t hashRound = 20000);
  // PasswordHashHexa := ComputeHashedPassword(passwordPlain) (empty salt).
  void SetPasswordPlain(std::string_view passwordPlain);
  void SetPassword(std::string_view passwordPlain, std::string_view hashSalt,
                   uint32_t hashRound = 20000);
  // Whether this user may open a session; true here, a derived class may refuse.
  virtual bool CanUserLog(TSQLRestServerURIContext* ctxt) { return true; }
};

// The four default groups, in order Admin, Supervisor, User, Guest, for a model whose group and
// user tables have the given indexes (-1 when absent).
std::vector<TSQLAuthGroup> DefaultAuthGroups(int groupTableIndex, int userTableIndex,
                                             const TSQLAuthDefaults& defaults);
// The three default users, Admin, Supervisor and User, in the groups with the given IDs.
std::vector<TSQLAuthUser> DefaultAuthUsers(TID adminGroupID, TID supervisorGroupID, TID userGroupID,
                                           const TSQLAuthDefaults& defaults);
// Adds the default groups (unless itoNoAutoCreateGroups) and, when the user table is empty, the
// default users (unless itoNoAutoCreateUsers) through the server.
void AuthGroupInitializeDefaults(IInitializeTableServer& server,
                                 TSQLInitializeTableOptions options);

}  // namespace tarkun
