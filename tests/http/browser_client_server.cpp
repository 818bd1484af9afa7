// A small server for the browser client's end-to-end test when the full program cannot serve it:
// the framework's REST server with sessions on an in-memory SQLite3 database, behind the HTTP
// bridge with the allowed origin "*". It has the default groups and users, the People table, the
// group "User" limited as the program limits it (the group and user tables readable, People not),
// and method-based stand-ins for Calculator.SearchPeople and Calculator.OnePersonSave that answer
// in the interface services' result form. NetAuth is not served.
//
// Usage: browser_client_server [port]   (0 or none: a free port). Prints "port N" once it
// listens, and runs until its standard input ends or a line is read.
#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "app/people.h"
#include "http/http.h"
#include "orm/orm.h"
#include "storage/rest_server_db.h"

using namespace tarkun;
using vardex::TPeople;

namespace {

// The input arguments of a service call: the JSON array body.
nlohmann::json Arguments(TSQLRestServerURIContext& ctxt) {
  nlohmann::json args = nlohmann::json::parse(ctxt.Call->InBody, nullptr, false);
  return args.is_array() ? args : nlohmann::json::array();
}

std::string Text(const nlohmann::json& args, size_t index) {
  return index < args.size() && args[index].is_string() ? args[index].get<std::string>() : "";
}

void ReturnResult(TSQLRestServerURIContext& ctxt, const nlohmann::json& value) {
  ctxt.Returns(nlohmann::json({{"result", nlohmann::json::array({value})}}).dump());
}

}  // namespace

int main(int argc, char** argv) {
  const RawUTF8 port = argc > 1 ? argv[1] : "0";
  TSQLLog::Family().SetLevel(TQorLogInfos());
  try {
    TSQLModel model({&TSQLAuthGroup::Class(), &TSQLAuthUser::Class(), &TPeople::Class()});
    TSQLRestServerDB server(model, true);
    server.AuthDefaults = TSQLAuthDefaults::FromEnvironment();  // the default password
    server.CreateMissingTables();
    TSQLAuthGroup user;
    if (!server.Retrieve("Ident=?", {"User"}, user)) throw std::runtime_error("no User group");
    // The program's limit: services, and reading the group and user tables.
    user.AccessRights = "2,1-2,1-2,1-2,1-2";
    server.Update(user);

    server.ServiceMethodRegister("Calculator.SearchPeople", [&server](
                                                                TSQLRestServerURIContext& ctxt) {
      const nlohmann::json args = Arguments(ctxt);
      auto table = server.MultiFieldValues(TPeople::Class(), "ID,userid,name,email,whoupdated",
                                           "userid LIKE ?", {Text(args, 0) + "%"});
      nlohmann::json rows = nlohmann::json::array();
      for (int row = 1; table && row <= table->RowCount(); row++) {
        nlohmann::json object;
        object["ID"] = std::stoll(table->GetU(row, 0));
        for (int field = 1; field < table->FieldCount(); field++)
          object[std::string(table->FieldName(field))] = table->GetU(row, field);
        rows.push_back(object);
      }
      ReturnResult(ctxt, nlohmann::json({{"rows", rows}}).dump());
    });
    server.ServiceMethodRegister("Calculator.OnePersonSave", [&server](
                                                                 TSQLRestServerURIContext& ctxt) {
      const nlohmann::json args = Arguments(ctxt);
      TPeople person;
      const std::string userid = Text(args, 2);
      server.Retrieve("userid=?", {userid}, person);
      person.name = Text(args, 0);
      person.email = Text(args, 1);
      person.userid = userid;
      person.whoupdated = ctxt.SessionUserName;
      const bool saved = person.ID != 0 ? server.Update(person) : server.Add(person) != 0;
      ReturnResult(ctxt, saved);
    });

    TSQLHttpServer http(port, {&server}, "+", useHttpSocket, 4);
    http.SetAccessControlAllowOrigin("*");
    std::printf("port %u\n", unsigned(dynamic_cast<THttpServer&>(*http.HttpServer()).BoundPort()));
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
