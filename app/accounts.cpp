/*
 * Builds the program's single account object and writes the fixed groups and login account it
 * needs. CreateZuvoTarkunSpecialAccounts must run first, because it stores the server pointer that
 * every later account method reaches through Server(). After that, the start-up applies group
 * limits and warns about default passwords, and request threads then look up, add and re-password
 * users. The object is created once into a process-wide atomic slot and never freed.
 */
#include "app/accounts.h"

#include <sodium.h>

#include <iostream>
#include <mutex>
#include <stdexcept>

#include "core/core.h"

namespace vardex {

using tarkun::EServiceException;
using tarkun::TSQLAuthGroup;
using tarkun::TSQLAuthUser;
using tarkun::TSQLLog;
using tarkun::TSQLRestServer;

TZuvoTarkun::TZuvoTarkun(TZuvoTarkunSettings settings)
    : fSettings(std::move(settings)), fDirectoryLogon(fSettings.DirectoryLogon) {}

// The secret key is zeroed with libsodium, so a plain destructor pass does not leave it in freed
// memory.
TZuvoTarkun::~TZuvoTarkun() { sodium_memzero(fServerSecretKey.data(), fServerSecretKey.size()); }

TSQLRestServer& TZuvoTarkun::Server() const {
  // This guard trips for any account method called before CreateZuvoTarkunSpecialAccounts has
  // stored the server.
  if (!MyAServer) throw EServiceException("The accounts are not set up yet");
  return *MyAServer;
}

void TZuvoTarkun::CreateZuvoTarkunSpecialAccounts(TSQLRestServer& server) {
  // The pointer is stored before any write, so Server() already works if a later step below
  // throws.
  MyAServer = &server;

  // A failed write here would leave the clients without their groups or the login account
  // while the server looks healthy: it stops the start instead.
  if (server.Retrieve("Ident = ?", {RawUTF8(kUserGroupName)}, GrpUser)) {
    // An existing group is loaded as stored; its rights and timeout are not reset here, and the
    // start-up's later LimitAccess calls overwrite them.
    GrpUserID = GrpUser.ID;
  } else {
    GrpUser = TSQLAuthGroup();
    GrpUser.Ident = kUserGroupName;
    GrpUser.SessionTimeout = 3600;
    GrpUser.AccessRights = UserAccessRights;
    GrpUserID = server.Add(GrpUser);
    if (GrpUserID <= 0) throw EServiceException("Could not write the group \"%\"", kUserGroupName);
  }

  TID loginGroupID = 0;
  {
    TSQLAuthGroup grp;
    if (server.Retrieve("Ident = ?", {RawUTF8(kZuvologinName)}, grp)) {
      loginGroupID = grp.ID;
    } else {
      grp = TSQLAuthGroup();
      grp.Ident = kZuvologinName;
      grp.SessionTimeout = 60;
      tarkun::QorLogConsoleWrite(1, "GOT ACCESS RIGHTS " + grp.AccessRights + "\n");
      loginGroupID = server.Add(grp);
      if (loginGroupID <= 0)
        throw EServiceException("Could not write the group \"%\"", kZuvologinName);
    }
    // The login group's rights are rewritten on every start, for a new group and an existing one
    // alike, so a stored row edited between runs cannot keep wider rights.
    grp.AccessRights = GuestAccessRights;
    TSQLLog::Add()->Log(tarkun::sllTrace, "ZuvoLogin accessrights % ", grp.AccessRights);
    if (!server.Update(grp))
      throw EServiceException("Could not write the group \"%\"", kZuvologinName);
  }

  TSQLAuthUser user;
  // Only a missing login user is created; an existing one keeps its password and group.
  if (!server.Retrieve("LogonName = ?", {RawUTF8(kZuvologinName)}, user)) {
    user = TSQLAuthUser();
    user.LogonName = kZuvologinName;
    user.DisplayName = kZuvologinName;
    user.SetPasswordPlain(fSettings.LoginPassword);
    user.GroupRights = loginGroupID;
    if (server.AddOrUpdate(user, true) <= 0)
      throw EServiceException("Could not write the user \"%\"", kZuvologinName);
  }
}

void TZuvoTarkun::LimitAccess(const RawUTF8& group, const RawUTF8& code, int32_t sessionTimeout) {
  TSQLRestServer& server = Server();
  TSQLAuthGroup grp;
  // A retrieved row with an ID of zero or less counts as missing and is left alone.
  if (!server.Retrieve("Ident = ?", {group}, grp) || grp.ID <= 0) return;
  grp.AccessRights = code;
  grp.SessionTimeout = sessionTimeout;
  // Limits that silently stay unwritten would leave a group with more rights than intended.
  if (!server.Update(grp))
    throw EServiceException("Could not write the limits of the group \"%\"", group);
}

std::vector<RawUTF8> TZuvoTarkun::AccountsWithDefaultPassword() const {
  // The default password's hash is computed once and matched in the query, so only accounts
  // storing exactly this hash are reported.
  const RawUTF8 hash = TSQLAuthUser::ComputeHashedPassword(kPublishedDefaultPassword);
  std::vector<RawUTF8> names;
  auto table =
      Server().MultiFieldValues(TSQLAuthUser::Class(), "LogonName", "PasswordHashHexa = ?", {hash});
  if (table)
    for (int row = 1; row <= table->RowCount(); ++row) names.push_back(table->GetU(row, 0));
  return names;
}

std::vector<RawUTF8> TZuvoTarkun::WarnDefaultPasswords() const {
  std::vector<RawUTF8> names = AccountsWithDefaultPassword();
  for (const RawUTF8& name : names) {
    const RawUTF8 text = tarkun::FormatUTF8(
        "The account % still has the published default password: change it", name);
    TSQLLog::Add()->Log(tarkun::sllWarning, text);
    std::cerr << "vardex3: warning: " << text << std::endl;
  }
  return names;
}

int32_t TZuvoTarkun::GetGroup(const RawUTF8& userID) const {
  TSQLAuthUser user;
  if (!Server().Retrieve("LogonName = ?", {userID}, user))
    throw EServiceException("ERROR: " + userID + " not found ");
  // The group ID is narrowed from TID to 32 bits.
  return static_cast<int32_t>(user.GroupRights);
}

bool TZuvoTarkun::DoAddUser(TSQLRestServer& server, const RawUTF8& userID, const RawUTF8& password,
                            const RawUTF8& name) const {
  TSQLAuthUser user;
  // The lookup result is ignored on purpose: a missing user leaves a fresh record that AddOrUpdate
  // inserts, and a found one is updated in place.
  server.Retrieve("LogonName = ?", {userID}, user);
  try {
    user.LogonName = userID;
    user.DisplayName = name;
    user.SetPasswordPlain(password);
    user.GroupRights = GrpUserID;
    return server.AddOrUpdate(user, false) > 0;
  } catch (const std::exception& e) {
    TSQLLog::Add()->Log(tarkun::sllError, "DoAddUser(%): %", userID, e.what());
    return false;
  }
}

bool TZuvoTarkun::DoSetPassword(TSQLRestServer& server, const RawUTF8& userID,
                                const RawUTF8& pass) const {
  TSQLAuthUser user;
  // An unknown user is refused without creating anything.
  if (!server.Retrieve("LogonName = ?", {userID}, user)) return false;
  user.SetPasswordPlain(pass);
  // A refused write must not pass for a stored password: the client would then log on with a
  // password the server does not know.
  return server.Update(user);
}

RawUTF8 TZuvoTarkun::GetLocalUser() {
  const tarkun::TSQLRestServerURIContext* context =
      tarkun::TSQLRestServerURIContext::CurrentServiceContext();
  // The name is read from the calling thread's current service context.
  return context ? context->SessionUserName : RawUTF8();
}

namespace {

// Process-wide because request threads reach it through the services; leaked on purpose, as
// threads may still use it while the process exits.
std::atomic<TZuvoTarkun*>& ZuvoTarkunUtilsSlot() {
  static std::atomic<TZuvoTarkun*> slot{nullptr};
  return slot;
}

}  // namespace

TZuvoTarkun& CreateZuvoTarkunUtils(TZuvoTarkunSettings settings) {
  static std::mutex creation;
  // The mutex makes the check and the store one step, so two concurrent calls cannot both find the
  // slot empty and both create an object.
  std::lock_guard<std::mutex> guard(creation);
  if (ZuvoTarkunUtilsSlot().load()) throw std::logic_error("The account object exists already");
  auto* utils = new TZuvoTarkun(std::move(settings));
  // The slot is filled only after the constructor finishes, so ZuvoTarkunUtils never returns a
  // half-built object.
  ZuvoTarkunUtilsSlot().store(utils);
  return *utils;
}

// This returns nullptr until CreateZuvoTarkunUtils has succeeded.
TZuvoTarkun* ZuvoTarkunUtils() { return ZuvoTarkunUtilsSlot().load(); }

}  // namespace vardex
