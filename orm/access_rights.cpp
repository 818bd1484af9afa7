// Access rights text form, password hashes and the default groups and users.
#include "orm/access_rights.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "core/core.h"

namespace tarkun {

namespace {

TSQLTableBits AllTables() {
  TSQLTableBits b;
  b.set();
  return b;
}

TSQLAccessRights MakeAllTables(uint8_t allowRemoteExecute) {
  TSQLAccessRights r;
  r.AllowRemoteExecute = TSQLAllowRemoteExecutes::FromBits(allowRemoteExecute);
  r.GET = r.POST = r.PUT = r.DELETE = AllTables();
  return r;
}

// Reads decimal digits at p (none reads 0). Numbers are capped above 256 so that a long run of
// digits can never wrap around into a valid table number.
uint32_t ReadNumber(const char*& p) {
  uint32_t v = 0;
  while (*p >= '0' && *p <= '9') {
    if (v <= 100000) v = v * 10 + static_cast<uint32_t>(*p - '0');
    ++p;
  }
  return v;
}

// One table list. `p` becomes null once the text has ended; the lists after that stay empty.
void ReadTableList(const char*& p, TSQLTableBits& bits) {
  if (!p) return;
  for (;;) {
    const uint32_t first = ReadNumber(p);
    if (!*p) p = nullptr;
    if (first == 0 || first > MAX_SQLTABLES) break;  // the terminator, or out of range
    if (!p || *p == ',') {
      bits.set(first - 1);
    } else if (*p == '-') {
      ++p;
      const uint32_t last = ReadNumber(p);
      if (!*p) p = nullptr;
      if (last > MAX_SQLTABLES) break;
      for (uint32_t t = first; t <= last; ++t) bits.set(t - 1);
    }
    if (p && *p == ',') ++p;
    if (!p) return;
  }
  if (p && *p == ',') ++p;
}

// Runs of set bits as "a,", "a,b," (two adjacent) or "a-b," (three or more), then "0".
RawUTF8 TableListToString(const TSQLTableBits& bits) {
  RawUTF8 r;
  int i = 0;
  while (i < MAX_SQLTABLES) {
    if (!bits.test(i)) {
      ++i;
      continue;
    }
    int j = i;
    while (j + 1 < MAX_SQLTABLES && bits.test(j + 1)) ++j;
    if (j == i) {
      r += std::to_string(i + 1) + ",";
    } else if (j == i + 1) {
      r += std::to_string(i + 1) + "," + std::to_string(j + 1) + ",";
    } else {
      r += std::to_string(i + 1) + "-" + std::to_string(j + 1) + ",";
    }
    i = j + 1;
  }
  r += "0";
  return r;
}

}  // namespace

const TSQLAccessRights FULL_ACCESS_RIGHTS = MakeAllTables(47);
const TSQLAccessRights SUPERVISOR_ACCESS_RIGHTS = MakeAllTables(46);

// ---------------------------------------------------------------------------------------------
// TSQLAccessRights

void TSQLAccessRights::Edit(int tableIndex, TSQLOccasions occasions) {
  Edit(tableIndex, occasions.Has(soSelect), occasions.Has(soInsert), occasions.Has(soUpdate),
       occasions.Has(soDelete));
}

void TSQLAccessRights::Edit(int tableIndex, bool canGET, bool canPOST, bool canPUT,
                            bool canDELETE) {
  if (tableIndex < 0 || tableIndex >= MAX_SQLTABLES) return;
  GET.set(tableIndex, canGET);
  POST.set(tableIndex, canPOST);
  PUT.set(tableIndex, canPUT);
  DELETE.set(tableIndex, canDELETE);
}

// Reading rules: the leading digits are AllowRemoteExecute (kept as one byte), then everything
// up to and including the next "," is skipped. Each of the four lists then reads items "N" or
// "A-B" separated by ","; the item "0" (or any number above 256, or a position without digits)
// ends the list, and one "," after it is skipped. A list written without its "0" therefore takes
// in the items that follow it, and the lists after it stay empty. "A-B" with A > B sets nothing.
void TSQLAccessRights::FromString(const char* text) {
  *this = TSQLAccessRights();
  if (!text) return;
  const char* p = text;
  const uint32_t remote = ReadNumber(p);
  AllowRemoteExecute = TSQLAllowRemoteExecutes::FromBits(static_cast<uint8_t>(remote & 0xFF));
  const char* comma = std::strchr(p, ',');
  p = comma ? comma + 1 : nullptr;
  ReadTableList(p, GET);
  ReadTableList(p, POST);
  ReadTableList(p, PUT);
  ReadTableList(p, DELETE);
}

RawUTF8 TSQLAccessRights::ToString() const {
  return FormatUTF8("%,%,%,%,%", static_cast<int>(AllowRemoteExecute.ToBits()),
                    TableListToString(GET), TableListToString(POST), TableListToString(PUT),
                    TableListToString(DELETE));
}

// ---------------------------------------------------------------------------------------------
// Settings

namespace {

// Process-wide: every hash of this process must use the one prefix that clients share. Set
// once at start-up, before any thread reads it.
TSQLAccessRightsSettings& StartupSettings() {
  static TSQLAccessRightsSettings settings;
  return settings;
}

}  // namespace

void SetAccessRightsSettings(const TSQLAccessRightsSettings& settings) {
  StartupSettings() = settings;
}

const RawUTF8& PasswordHashPrefix() { return StartupSettings().PasswordHashPrefix; }

TSQLAuthDefaults TSQLAuthDefaults::FromEnvironment() {
  return FromPassword(StartupSettings().DefaultAccountPassword);
}

TSQLAuthDefaults TSQLAuthDefaults::FromPassword(std::string_view plainPassword) {
  TSQLAuthDefaults d;
  const RawUTF8 hash = TSQLAuthUser::ComputeHashedPassword(plainPassword);
  d.AuthAdminDefaultPassword = hash;
  d.AuthSupervisorDefaultPassword = hash;
  d.AuthUserDefaultPassword = hash;
  return d;
}

// ---------------------------------------------------------------------------------------------
// Groups and users

TSQLAccessRights TSQLAuthGroup::SQLAccessRights() const {
  TSQLAccessRights r;
  r.FromString(AccessRights);
  return r;
}

void TSQLAuthGroup::SetSQLAccessRights(const TSQLAccessRights& rights) {
  AccessRights = rights.ToString();
}

TSQLAccessRights SQLAccessRightsOf(const TSQLAuthGroup* group) {
  return group ? group->SQLAccessRights() : TSQLAccessRights();
}

void TSQLAuthGroup::InitializeTable(const TSQLRecordClass& table, IInitializeTableServer* server,
                                    const RawUTF8& fieldName, TSQLInitializeTableOptions options) {
  TSQLRecord::InitializeTable(table, server, fieldName, options);
  if (server && fieldName.empty() && server->HandleAuthentication())
    AuthGroupInitializeDefaults(*server, options);
}

RawUTF8 TSQLAuthUser::ComputeHashedPassword(std::string_view passwordPlain,
                                            std::string_view hashSalt, uint32_t hashRound) {
  if (hashSalt.empty()) {
    RawUTF8 salted = PasswordHashPrefix();
    salted += passwordPlain;
    RawUTF8 hash = SHA256(salted);
    OPENSSL_cleanse(salted.data(), salted.size());
    return hash;
  }
  THash256 digest;
  PBKDF2_HMAC_SHA256(passwordPlain, hashSalt, hashRound, digest);
  RawUTF8 hash = SHA256DigestToString(digest);
  OPENSSL_cleanse(digest.data(), digest.size());
  return hash;
}

void TSQLAuthUser::SetPasswordPlain(std::string_view passwordPlain) {
  PasswordHashHexa = ComputeHashedPassword(passwordPlain);
}

void TSQLAuthUser::SetPassword(std::string_view passwordPlain, std::string_view hashSalt,
                               uint32_t hashRound) {
  PasswordHashHexa = ComputeHashedPassword(passwordPlain, hashSalt, hashRound);
}

std::vector<TSQLAuthGroup> DefaultAuthGroups(int groupTableIndex, int userTableIndex,
                                             const TSQLAuthDefaults& defaults) {
  TSQLTableBits authTables;
  for (int i : {groupTableIndex, userTableIndex})
    if (i >= 0 && i < MAX_SQLTABLES) authTables.set(i);
  const TSQLTableBits others = AllTables() & ~authTables;

  TSQLAccessRights supervisor;
  supervisor.AllowRemoteExecute = SUPERVISOR_ACCESS_RIGHTS.AllowRemoteExecute;
  supervisor.GET = AllTables();
  supervisor.POST = supervisor.PUT = supervisor.DELETE = others;

  TSQLAccessRights user = supervisor;
  user.AllowRemoteExecute.Exclude(reSQLSelectWithoutTable);
  user.GET = others;

  TSQLAccessRights guest;
  guest.GET = user.GET;

  struct {
    const char* Ident;
    const TSQLAccessRights& Rights;
    int32_t Timeout;
  } rows[] = {
      {"Admin", FULL_ACCESS_RIGHTS, defaults.AuthAdminGroupDefaultTimeout},
      {"Supervisor", supervisor, defaults.AuthSupervisorGroupDefaultTimeout},
      {"User", user, defaults.AuthUserGroupDefaultTimeout},
      {"Guest", guest, defaults.AuthGuestGroupDefaultTimeout},
  };
  std::vector<TSQLAuthGroup> groups(4);
  for (size_t i = 0; i < groups.size(); ++i) {
    groups[i].Ident = rows[i].Ident;
    groups[i].SetSQLAccessRights(rows[i].Rights);
    groups[i].SessionTimeout = rows[i].Timeout;
  }
  return groups;
}

std::vector<TSQLAuthUser> DefaultAuthUsers(TID adminGroupID, TID supervisorGroupID, TID userGroupID,
                                           const TSQLAuthDefaults& defaults) {
  struct {
    const char* Name;
    TID Group;
    const RawUTF8& Hash;
  } rows[] = {
      {"Admin", adminGroupID, defaults.AuthAdminDefaultPassword},
      {"Supervisor", supervisorGroupID, defaults.AuthSupervisorDefaultPassword},
      {"User", userGroupID, defaults.AuthUserDefaultPassword},
  };
  std::vector<TSQLAuthUser> users(3);
  for (size_t i = 0; i < users.size(); ++i) {
    users[i].LogonName = rows[i].Name;
    users[i].DisplayName = rows[i].Name;
    users[i].GroupRights = rows[i].Group;
    users[i].PasswordHashHexa = rows[i].Hash;
  }
  return users;
}

void AuthGroupInitializeDefaults(IInitializeTableServer& server,
                                 TSQLInitializeTableOptions options) {
  const TSQLModel& model = server.Model();
  const TSQLRecordClass* groupClass = server.SQLAuthGroupClass();
  const TSQLRecordClass* userClass = server.SQLAuthUserClass();
  const TSQLAuthDefaults& defaults = server.AuthDefaults();
  TID groupIDs[4] = {0, 0, 0, 0};
  if (!options.Has(itoNoAutoCreateGroups)) {
    std::vector<TSQLAuthGroup> groups = DefaultAuthGroups(model.GetTableIndex(groupClass),
                                                          model.GetTableIndex(userClass), defaults);
    for (size_t i = 0; i < groups.size(); ++i) groupIDs[i] = server.Add(groups[i]);
  }
  if (!options.Has(itoNoAutoCreateUsers) && userClass && !server.TableHasRows(*userClass)) {
    std::vector<TSQLAuthUser> users =
        DefaultAuthUsers(groupIDs[0], groupIDs[1], groupIDs[2], defaults);
    for (TSQLAuthUser& u : users) server.Add(u);
  }
}

}  // namespace tarkun
