#include "app/people.h"

#include <array>
#include <mutex>

#include "core/core.h"

namespace vardex {

using tarkun::RawUTF8;

namespace {

// Set by PeopleInit before the service is published; read-only afterwards.
struct TPeopleState {
  TZuvoTarkun* Accounts = nullptr;                        // not owned
  tarkun::TSQLRest* Server = nullptr;                     // not owned
  tarkun::TSQLDBConnectionProperties* Props = nullptr;  // not owned
  TLocalUserFunc LocalUser;
};

TPeopleState& State() {
  static TPeopleState state;
  return state;
}

// Saves of one userid take the same stripe; the count only bounds how often two different
// userids share one.
constexpr size_t kSaveStripes = 64;

std::mutex& SaveStripe(const RawUTF8& userid) {
  static std::array<std::mutex, kSaveStripes> stripes;
  return stripes[std::hash<RawUTF8>{}(userid) % kSaveStripes];
}

tarkun::TSQLRest& Server() {
  tarkun::TSQLRest* server = State().Server;
  if (!server) throw tarkun::EServiceException("People service used before PeopleInit");
  return *server;
}

}  // namespace

void PeopleInit(TZuvoTarkun* accounts, tarkun::TSQLRest* server,
                tarkun::TSQLDBConnectionProperties* props, TLocalUserFunc localUser) {
  TPeopleState& state = State();
  state.Accounts = accounts;
  state.Server = server;
  state.Props = props;
  state.LocalUser = localUser ? std::move(localUser) : TLocalUserFunc(&TZuvoTarkun::GetLocalUser);
}

RawUTF8 TServiceCalculator::SearchPeople(const RawUTF8& namestub) {
  TPeople people;
  // A failed query must not pass for "no match": the caller gets the error answer.
  if (!Server().FillPrepare(people, "userid like ?", {namestub + "%"}))
    throw tarkun::EServiceException("SearchPeople: the People query failed");
  RawUTF8 result = "{\"rows\":[";
  bool first = true;
  while (people.FillOne()) {
    if (!first) result += ',';
    first = false;
    result += tarkun::ObjectToJSON(&people, {tarkun::woDontStoreDefault});
  }
  people.FillClose();
  result += "]}";
  return result;
}

bool TServiceCalculator::OnePersonSave(const RawUTF8& name, const RawUTF8& email,
                                       const RawUTF8& userid) {
  try {
    const TPeopleState& state = State();
    tarkun::TSQLRest& server = Server();
    const RawUTF8 caller = state.LocalUser ? state.LocalUser() : TZuvoTarkun::GetLocalUser();
    std::lock_guard<std::mutex> guard(SaveStripe(userid));
    TPeople people;
    server.Retrieve("userid = ?", {userid}, people);
    people.userid = userid;
    people.name = name;
    people.email = email;
    people.whoupdated = caller;
    if (people.ID != 0) return server.Update(people);
    return server.Add(people, true) != 0;
  } catch (const std::exception& e) {
    tarkun::TSQLLog::Add()->Log(tarkun::sllError, e);
    return false;
  }
}

}  // namespace vardex
