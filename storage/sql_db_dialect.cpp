// Connection definitions of the SQL layer: the DBMS dialect tables (column types, limits,
// reserved words, connection-loss error codes), the SQL builders and the metadata readers of
// TSQLDBConnectionProperties. Connections and the per-thread pool are in sql_db.cpp.
#include "storage/sql_db.h"

#include <algorithm>
#include <cstdio>

#include "core/core.h"
#include "storage/sql_statement.h"

namespace tarkun {

namespace {

// Returns true when `part` begins at some offset of `text`, testing StartsWithAscii at every start
// position from 0 to text.size() - part.size(). A `part` longer than `text` returns false at once.
bool ContainsI(std::string_view text, std::string_view part) {
  if (part.size() > text.size()) return false;
  for (size_t i = 0; i + part.size() <= text.size(); i++)
    if (StartsWithAscii(text.substr(i), part)) return true;
  return false;
}


// ---------------------------------------------------------------------------------------------
// Dialect tables, indexed by TSQLDBDefinition

struct TDialect {
  // Type text indexed by TSQLDBFieldType (ftUnknown, ftNull, ftInt64, ftDouble, ftCurrency,
  // ftDate, ftUTF8, ftBlob). The ftNull slot holds the sized string type with a `%` for the width,
  // and the ftUTF8 slot holds the unbounded text type. Each entry starts with a space so it can
  // follow a column name directly.
  TSQLDBFieldTypeDefinition CreateField;
  // SQLFieldCreate uses the sized ftNull entry only for widths below this bound. It is 0 for
  // SQLite and PostgreSQL, whose sized and unbounded entries are the same text anyway.
  uint32_t CreateFieldMax;
  // Query that reads the server clock; empty for kinds that have none.
  const char* ServerTimeStamp;
  // Where the row-limit text goes in a SELECT. posNone rows have a null LimitFormat.
  TSQLDBDefinitionLimitPosition LimitPosition;
  // Row-limit text, with `%` standing for the row count.
  const char* LimitFormat;
  // posWithColumn puts " DESC" after each index column; any other value makes SQLAddIndex write
  // "DESC " before INDEX, as for Firebird.
  TSQLDBIndexDescPosition DescPosition;
};

// Returns the dialect row for `kind`. The array has one row per TSQLDBDefinition in enum order
// from dUnknown (index 0) to dInformix (index 11), so rows must stay in that order. Kinds past
// dInformix fall back to the dDefault row.
const TDialect& Dialect(TSQLDBDefinition kind) {
  static const TDialect kDialects[] = {
      // dUnknown
      {{" INT", " NVARCHAR(%)", " BIGINT", " DOUBLE", " NUMERIC(19,4)", " TIMESTAMP", " CLOB",
        " BLOB"}, 1000, "", posNone, nullptr, posWithColumn},
      // dDefault
      {{" INT", " NVARCHAR(%)", " BIGINT", " DOUBLE", " NUMERIC(19,4)", " TIMESTAMP", " CLOB",
        " BLOB"}, 1000, "", posNone, nullptr, posWithColumn},
      // dOracle
      {{" NUMBER(22,0)", " NVARCHAR2(%)", " NUMBER(22,0)", " BINARY_DOUBLE", " NUMBER(19,4)",
        " DATE", " NCLOB", " BLOB"}, 1333, "select sysdate from dual", posWhere, "rownum<=%",
       posWithColumn},
      // dMSSQL
      {{" int", " nvarchar(%)", " bigint", " float", " money", " datetime", " nvarchar(max)",
        " varbinary(max)"}, 4000, "select GETDATE()", posSelect, "top(%) ", posWithColumn},
      // dJet
      {{" Long", " VarChar(%)", " Decimal(19,0)", " Double", " Currency", " DateTime",
        " LongText", " LongBinary"}, 255, "", posSelect, "top % ", posWithColumn},
      // dMySQL
      {{" int", " varchar(%) character set UTF8", " bigint", " double", " decimal(19,4)",
        " datetime", " mediumtext character set UTF8", " mediumblob"}, 4000, "SELECT NOW()",
       posAfter, " limit %", posWithColumn},
      // dSQLite
      {{" INTEGER", " TEXT", " INTEGER", " FLOAT", " FLOAT", " TEXT", " TEXT", " BLOB"}, 0, "",
       posAfter, " limit %", posWithColumn},
      // dFirebird
      {{" INTEGER", " VARCHAR(%) CHARACTER SET UTF8", " BIGINT", " FLOAT", " DECIMAL(18,4)",
        " TIMESTAMP", " BLOB SUB_TYPE 1 SEGMENT SIZE 2000 CHARACTER SET UTF8",
        " BLOB SUB_TYPE 0 SEGMENT SIZE 2000"}, 32760,
       "select current_timestamp from rdb$database", posSelect, "first % ", posGlobalBefore},
      // dNexusDB
      {{" INTEGER", " NVARCHAR(%)", " LARGEINT", " REAL", " MONEY", " DATETIME", " NCLOB",
        " BLOB"}, 32767, "SELECT CURRENT_TIMESTAMP", posSelect, "top % ", posWithColumn},
      // dPostgreSQL
      {{" INTEGER", " TEXT", " BIGINT", " DOUBLE PRECISION", " NUMERIC(19,4)", " TIMESTAMP",
        " TEXT", " BYTEA"}, 0, "SELECT LOCALTIMESTAMP", posAfter, " limit %", posWithColumn},
      // dDB2
      {{" int", " varchar(%)", " bigint", " real", " decimal(19,4)", " timestamp", " clob",
        " blob"}, 32700, "select current timestamp from sysibm.sysdummy1", posAfter,
       " fetch first % rows only", posWithColumn},
      // dInformix
      {{" int", " lvarchar(%)", " bigint", " smallfloat", " decimal(19,4)",
        " datetime year to fraction(3)", " clob", " blob"}, 32700,
       "select CURRENT YEAR TO FRACTION(3) from SYSTABLES where tabid = 1", posAfter, " first % ",
       posWithColumn},
  };
  // Example: dMySQL selects the sixth row, giving limit position posAfter and the format " limit
  // %".
  return kDialects[kind <= dInformix ? kind : dDefault];
}

// ---------------------------------------------------------------------------------------------
// Reserved words: comma-separated lower-case lists, split into sorted arrays on first use.

// The SQL-92 reserved words.
const char kSQL92Keywords[] =
    "absolute,action,ada,add,all,allocate,alter,and,any,are,as,asc,assertion,at,authorization,"
    "avg,begin,between,bit,bit_length,both,by,cascade,cascaded,case,cast,catalog,char,"
    "char_length,character,character_length,check,close,coalesce,collate,collation,column,"
    "commit,connect,connection,constraint,constraints,continue,convert,corresponding,count,"
    "create,cross,current,current_date,current_time,current_timestamp,current_user,cursor,date,"
    "day,deallocate,dec,decimal,declare,default,deferrable,deferred,delete,desc,describe,"
    "descriptor,diagnostics,disconnect,distinct,domain,double,drop,else,end,end-exec,escape,"
    "except,exception,exec,execute,exists,external,extract,false,fetch,first,float,for,foreign,"
    "fortran,found,from,full,get,global,go,goto,grant,group,having,hour,identity,immediate,in,"
    "include,index,indicator,initially,inner,input,insensitive,insert,int,integer,intersect,"
    "interval,into,is,isolation,join,key,language,last,leading,left,level,like,local,lower,"
    "match,max,min,minute,module,month,names,national,natural,nchar,next,no,none,not,null,"
    "nullif,numeric,octet_length,of,on,only,open,option,or,order,outer,output,overlaps,pad,"
    "partial,pascal,position,precision,prepare,preserve,primary,prior,privileges,procedure,"
    "public,read,real,references,relative,restrict,revoke,right,rollback,rows,schema,scroll,"
    "second,section,select,session,session_user,set,size,smallint,some,space,sql,sqlca,sqlcode,"
    "sqlerror,sqlstate,sqlwarning,substring,sum,system_user,table,temporary,then,time,"
    "timestamp,timezone_hour,timezone_minute,to,trailing,transaction,translate,translation,"
    "trim,true,union,unique,unknown,update,upper,usage,user,using,value,values,varchar,varying,"
    "view,when,whenever,where,with,work,write,year,zone";

// Per kind, words reserved on top of SQL-92 (none for Informix).
const char* const kKindKeywords[] = {
    "",  // dUnknown
    "",  // dDefault
    // dOracle
    "access,audit,cluster,comment,compress,exclusive,file,identified,increment,initial,lock,"
    "long,maxextents,minus,mode,noaudit,nocompress,nowait,number,offline,online,pctfree",
    // dMSSQL
    "backup,break,browse,bulk,checkpoint,clustered,compute,contains,containstable,dbcc,deny,"
    "disk,distributed,dump,errlvl,exit,file,fillfactor,freetext,freetexttable,function,"
    "holdlock,identity_insert,identitycol,if,kill,lineno,load,merge,nocheck,nonclustered,off,"
    "offsets,opendatasource,openquery,openrowset,openxml,over,percent,pivot,plan,print,proc,"
    "raiserror,readtext,reconfigure,replication,restore,return,revert,rowcount,rowguidcol,rule,"
    "save,securityaudit,semantickeyphrasetable,semanticsimilaritydetailstable,"
    "semanticsimilaritytable,setuser,shutdown,statistics,tablesample,textsize,top,tran,trigger,"
    "truncate,try_convert,tsequal,unpivot,updatetext,use,waitfor,while,within,writetext",
    // dJet
    "autoincrement,binary,boolean,byte,counter,currency,database,databasename,disallow,"
    "distinctrow,guid,ieeedouble,ieeesingle,ignore,image,long,longbinary,longtext,memo,money,"
    "owneraccess,parameters,percent,pivot,text",
    // dMySQL
    "accessible,analyze,asensitive,auto_increment,before,bigint,binary,blob,call,change,"
    "condition,database,databases,day_hour,day_microsecond,day_minute,day_second,delayed,"
    "deterministic,distinctrow,div,dual,each,elseif,enclosed,enum,escaped,exit,explain,float4,"
    "float8,force,fulltext,general,high_priority,hour_microsecond,hour_minute,hour_second,if,"
    "ignore,ignore_server_ids,infile,inout,int1,int2,int3,int4,int8,iterate,keys,kill,leave,"
    "limit,linear,linear,lines,load,localtime,localtimestamp,lock,long,longblob,longtext,loop,"
    "low_priority,master_heartbeat_period,master_ssl_verify_server_cert,"
    "master_ssl_verify_server_cert,maxvalue,mediumblob,mediumint,mediumtext,middleint,"
    "minute_microsecond,minute_second,mod,modifies,no_write_to_binlog,optimize,optionally,out,"
    "outfile,purge,range,range,read_only,read_only,read_write,read_write,reads,regexp,release,"
    "rename,repeat,replace,require,resignal signal,return,rlike,schemas,second_microsecond,"
    "sensitive,separator,show,slow,spatial,specific,sql_big_result,sql_calc_found_rows,"
    "sql_small_result,sqlexception,ssl,starting,straight_join,terminated,text,tinyblob,tinyint,"
    "tinytext,trigger,undo,unlock,unsigned,use,utc_date,utc_time,utc_timestamp,varbinary,"
    "varcharacter,while,x509,xor,year_month,zerofillaccessible",
    // dSQLite
    "abort,after,and,attach,before,cluster,conflict,copy,database,delete,delimiters,detach,each,"
    "explain,fail,from,glob,ignore,insert,instead,isnull,limit,not,notnull,offset,or,pragma,"
    "raise,replace,row,select,statement,temp,trigger,vacuum,where",
    // dFirebird
    "active,after,ascending,base_name,before,blob,cache,check_point_length,computed,conditional,"
    "containing,cstring,database,debug,descending,deterministic,do,entry_point,exit,file,filter,"
    "function,gdscode,generator,gen_id,group_commit_wait_time,if,inactive,input_type,"
    "log_buffer_size,logfile,manual,maximum_segment,merge,message,module_name,num_log_buffers,"
    "output_type,overflow,page,page_size,pages,parameter,password,plan,post_event,protected,"
    "raw_partitions,rdb$db_key,record_version,reserv,reserving,retain,return,returning_values,"
    "returns,segment,shadow,shared,singular,snapshot,sort,stability,start,starting,starts,"
    "statistics,sub_type,suspend,trigger,variable,wait,while",
    // dNexusDB
    "abs,achar,assert,ascii,autoinc,between,blob,block,blocksize,bool,boolean,byte,bytearray,"
    "ceiling,chr,datetime,dword,empty,exp,floor,grow,growsize,ignore,image,initial,initialsize,"
    "kana,largeint,locale,log,money,nullstring,nvarchar,percent,power,rand,round,shortint,"
    "sort,string,symbols,text,tinyint,top,type,use,width,word",
    // dPostgreSQL
    "abort,access,admin,after,aggregate,also,always,analyse,analyze,array,assignment,"
    "asymmetric,backward,before,bigint,binary,boolean,cache,called,chain,characteristics,"
    "checkpoint,class,cluster,comment,committed,concurrently,configuration,content,conversion,"
    "copy,cost,createdb,createrole,createuser,csv,cycle,database,defaults,definer,delimiter,"
    "delimiters,dictionary,disable,discard,do,document,each,enable,encoding,encrypted,enum,"
    "excluding,exclusive,explain,family,force,forward,freeze,function,greatest,handler,header,"
    "hold,if,ilike,immutable,implicit,including,increment,indexes,inherit,inherits,inout,"
    "instead,invoker,isnull,label,lancompiler,large,lc_collate,lc_ctype,least,limit,listen,"
    "load,localtime,localtimestamp,location,lock,login,mapping,maxvalue,minvalue,mode,move,"
    "new,nocreatedb,nocreaterole,nocreateuser,noinherit,nologin,nosuperuser,nothing,notify,"
    "notnull,nowait,nulls,object,off,offset,oids,old,operator,out,overlay,owned,owner,parser,"
    "password,placing,plans,prepared,procedural,quote,reassign,recheck,reindex,release,rename,"
    "repeatable,replace,replica,reset,restart,returning,returns,role,row,rule,savepoint,search,"
    "security,sequence,serializable,setof,share,show,similar,simple,stable,standalone,start,"
    "statement,statistics,stdin,stdout,storage,strict,strip,superuser,symmetric,sysid,system,"
    "tablespace,temp,template,text,treat,trigger,truncate,trusted,type,uncommitted,unencrypted,"
    "unlisten,until,vacuum,valid,validator,verbose,version,volatile,whitespace,without,xml,"
    "xmlattributes,xmlconcat,xmlelement,xmlforest,xmlparse,xmlpi,xmlroot,xmlserialize,yes",
    // dDB2
    "activate,after,alias,allow,application,associate,asutime,attributes,audit,aux,auxiliary,"
    "before,binary,bufferpool,cache,call,called,capture,cardinality,ccsid,cluster,collection,"
    "collid,comment,concat,condition,contains,count_big,current_lc_ctype,current_path,"
    "current_server,current_timezone,cycle,data,database,days,db2general,db2genrl,db2sql,"
    "dbinfo,defaults,definition,deterministic,disallow,do,dssize,dynamic,each,editproc,elseif,"
    "encoding,erase,exclusive,exit,fenced,fieldproc,file,final,free,function,general,generated,"
    "graphic,handler,hold,hours,if,inherit,inout,integrity,isobid,iterate,jar,java,label,leave,"
    "linktype,localdate,locale,localtime,localtimestamp,locator,locators,lock,lockmax,locksize,"
    "long,loop,maxvalue,microsecond,microseconds,minutes,minvalue,mode,modifies,months,new,"
    "new_table,nocache,nocycle,nodename,nodenumber,nomaxvalue,nominvalue,noorder,nulls,numparts,"
    "obid,old,old_table,optimization,optimize,out,override,package,parameter,part,partition,"
    "path,piecesize,plan,priqty,program,psid,queryno,reads,recovery,referencing,release,rename,"
    "repeat,reset,resignal,restart,result,result_set_locator,return,returns,routine,row,rrn,"
    "run,savepoint,scratchpad,seconds,secqty,security,sensitive,signal,simple,source,specific,"
    "sqlid,standard,start,static,stay,stogroup,stores,style,subpages,synonym,sysfun,sysibm,"
    "sysproc,system,tablespace,trigger,type,undo,until,validproc,variable,variant,vcat,volumes,"
    "while,wlm,years",
    "",  // dInformix
};

using TKeywordArray = std::vector<std::string_view>;

// Splits a comma list into views that point into the static literal, so the views stay valid for
// the life of the program. Duplicated words are kept, which does not disturb binary_search. The
// result is sorted so IsSQLKeyword can use binary_search. An empty list gives an empty array.
TKeywordArray SplitKeywords(std::string_view list) {
  TKeywordArray result;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    result.push_back(list.substr(0, comma));
    // Once no comma remains, the last word is taken whole and the list becomes empty, which ends
    // the loop.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  std::sort(result.begin(), result.end());
  return result;
}

// Filled once (a function-local static is initialised thread-safely).
const std::vector<TKeywordArray>& KeywordArrays() {
  // Slot 0 holds the SQL-92 words; slot 1 + kind holds the extra words of that kind, because
  // kKindKeywords is in enum order.
  static const std::vector<TKeywordArray> arrays = [] {
    std::vector<TKeywordArray> a;
    a.push_back(SplitKeywords(kSQL92Keywords));
    for (const char* list : kKindKeywords) a.push_back(SplitKeywords(list));
    return a;
  }();
  return arrays;
}

// Formats `v` as exactly 8 upper-case hex digits, zero-padded; the 9th byte is the terminator. For
// example, 255 gives "000000FF".
RawUTF8 HexCardinal(uint32_t v) {
  char s[9];
  std::snprintf(s, sizeof(s), "%08X", v);
  return s;
}

}  // namespace

// Names follow enum order; a kind past dInformix reads as "Unknown".
RawUTF8 SQLDBDefinitionToText(TSQLDBDefinition kind) {
  static const char* const kNames[] = {"Unknown", "Default",  "Oracle",     "MSSQL",
                                       "Jet",     "MySQL",    "SQLite",     "Firebird",
                                       "NexusDB", "PostgreSQL", "DB2",      "Informix"};
  return kind <= dInformix ? kNames[kind] : "Unknown";
}

// Names follow the TSQLDBFieldType order ftUnknown..ftBlob; anything past ftBlob reads as
// "ftUnknown".
const char* SQLDBFieldTypeToText(TSQLDBFieldType type) {
  static const char* const kNames[] = {"ftUnknown",  "ftNull", "ftInt64", "ftDouble",
                                       "ftCurrency", "ftDate", "ftUTF8",  "ftBlob"};
  return type <= ftBlob ? kNames[type] : "ftUnknown";
}

// =============================================================================================
// TSQLDBConnectionProperties

TSQLDBConnectionProperties::TSQLDBConnectionProperties(TSQLDBDefinition dbms,
                                                       const RawUTF8& serverName,
                                                       const RawUTF8& databaseName,
                                                       const RawUTF8& userID,
                                                       const RawUTF8& passWord)
    : fServerName(serverName),
      fDatabaseName(databaseName),
      fPassWord(passWord),
      fUserID(userID),
      fDBMS(dbms) {
  // `fDBMS` is already set by the initializer list, so the kind is known before any dialect
  // default is chosen.
  const TSQLDBDefinition kind = GetDBMS();
  // Only MSSQL and PostgreSQL get a default schema ("dbo" and "public"). SQLSplitTableName,
  // SQLFullTableName and SetSchemaNameToOwner all give this schema priority over the user or
  // database name.
  if (fForcedSchemaName.empty()) {
    if (kind == dMSSQL) fForcedSchemaName = "dbo";
    if (kind == dPostgreSQL) fForcedSchemaName = "public";
  }
  const TDialect& dialect = Dialect(kind);
  // Each dialect default is copied only while the member is still empty or zero, and the whole
  // type array is replaced when its first slot is empty.
  if (fSQLCreateField[0].empty()) fSQLCreateField = dialect.CreateField;
  if (fSQLCreateFieldMax == 0) fSQLCreateFieldMax = dialect.CreateFieldMax;
  if (fSQLGetServerTimeStamp.empty()) fSQLGetServerTimeStamp = dialect.ServerTimeStamp;
  // Empty strings are stored as NULL only for MSSQL and Jet. Unlike the defaults above, this is
  // assigned for every kind.
  fStoreVoidStringAsNull = kind == dMSSQL || kind == dJet;
  // The eight listed kinds get batch inserts through MultipleValuesInsert, with up to 4096 rows
  // sent at once. dUnknown, dDefault, Jet and Informix are left with no batch insert.
  if (fBatchSendingAbilities.Empty()) {
    switch (kind) {
      case dFirebird:
      case dOracle:
      case dMSSQL:
      case dMySQL:
      case dSQLite:
      case dNexusDB:
      case dPostgreSQL:
      case dDB2:
        // Firebird's own bulk form is not provided: its kind uses the generic multi-row
        // statement with its smaller parameter budget.
        fBatchSendingAbilities = {cCreate};
        fOnBatchInsert = &TSQLDBConnectionProperties::MultipleValuesInsert;
        fBatchMaxSentAtOnce = 4096;
        break;
      default:
        break;
    }
  }
}

// Releasing the connections here means the cached main connection never outlives its properties.
TSQLDBConnectionProperties::~TSQLDBConnectionProperties() { FreeConnections(); }

// Only the single cached main connection is released here.
void TSQLDBConnectionProperties::FreeConnections() { fMainConnection.reset(); }

// Returns the database name with every occurrence of the password replaced by "***", so it can be
// shown or logged. For example, "db;pwd=secret" with password "secret" becomes "db;pwd=***". Each
// new search starts just after the three-character mask. An empty password returns the name
// unchanged.
RawUTF8 TSQLDBConnectionProperties::GetDatabaseNameSafe() const {
  RawUTF8 result = fDatabaseName;
  if (fPassWord.empty()) return result;
  for (size_t pos = result.find(fPassWord); pos != RawUTF8::npos;
       pos = result.find(fPassWord, pos + 3))
    result.replace(pos, fPassWord.size(), "***");
  return result;
}

// Derives a short engine name from a class name. It strips "TSQLDB" or else a leading "T", then
// "ConnectionProperties" when more than 20 characters remain, then "OleDB". For example,
// "TSQLDBOracleConnectionProperties" gives "Oracle", while "TSQLDBConnectionProperties" keeps
// "ConnectionProperties" because exactly 20 characters remain.
RawUTF8 TSQLDBConnectionProperties::EngineNameFromClassName(std::string_view name) {
  if (name.substr(0, 6) == "TSQLDB")
    name.remove_prefix(6);
  else if (!name.empty() && name[0] == 'T')
    name.remove_prefix(1);
  // The length is taken before the suffix is stripped. The "OleDB" test therefore uses it:
  // "TOleDBMSSQLConnectionProperties" measures 30 and ends as "MSSQL".
  const size_t measured = name.size();
  constexpr std::string_view kSuffix = "ConnectionProperties";
  if (name.size() > 20 && StartsWithAscii(name.substr(name.size() - kSuffix.size()), kSuffix))
    name.remove_suffix(kSuffix.size());
  if (measured > 5 && name.substr(0, 5) == "OleDB") name.remove_prefix(5);
  return RawUTF8(name);
}

// Uses the dynamic type of the object, so a derived class reports its own engine name.
RawUTF8 TSQLDBConnectionProperties::EngineName() const {
  return EngineNameFromClassName(ClassNameOf(typeid(*this)));
}

// Lazily creates the one main connection and replaces it once it reports itself outdated. The
// returned pointer stays owned by this object and is invalidated by FreeConnections or
// ClearConnectionPool.
TSQLDBConnection* TSQLDBConnectionProperties::GetMainConnection() {
  if (fMainConnection && fMainConnection->IsOutdated()) fMainConnection.reset();
  if (!fMainConnection) fMainConnection = NewConnection();
  return fMainConnection.get();
}

// The base version always throws an ESQLDBException naming the dynamic class. Calling
// GetMainConnection on a kind without its own NewConnection therefore raises.
std::unique_ptr<TSQLDBConnection> TSQLDBConnectionProperties::NewConnection() {
  throw ESQLDBException("%.NewConnection", TFormatArg::ClassName(ClassNameOf(typeid(*this))));
}

// Only the main connection is dropped here.
void TSQLDBConnectionProperties::ClearConnectionPool() { fMainConnection.reset(); }

// Throws when ThreadSafeConnection gives no connection for the calling thread; otherwise returns
// an unprepared statement on that connection.
ISQLDBStatement TSQLDBConnectionProperties::NewThreadSafeStatement() {
  TSQLDBConnection* connection = ThreadSafeConnection();
  if (connection == nullptr)
    throw ESQLDBException("%.NewThreadSafeStatement: no connection for this thread",
                          TFormatArg::ClassName(ClassNameOf(typeid(*this))));
  return connection->NewStatement();
}

// Unlike NewThreadSafeStatement, a missing thread connection yields a null statement instead of an
// exception.
ISQLDBStatement TSQLDBConnectionProperties::NewThreadSafeStatementPrepared(
    const RawUTF8& sql, bool expectResults, bool raiseExceptionOnError) {
  TSQLDBConnection* connection = ThreadSafeConnection();
  if (connection == nullptr) return nullptr;
  return connection->NewStatementPrepared(sql, expectResults, raiseExceptionOnError);
}

// Substitutes `args` into the `%` marks of `sqlFormat` first, then prepares without raising on
// error.
ISQLDBStatement TSQLDBConnectionProperties::NewThreadSafeStatementPrepared(
    std::string_view sqlFormat, std::initializer_list<TFormatArg> args, bool expectResults) {
  return NewThreadSafeStatementPrepared(FormatUTF8(sqlFormat, args), expectResults, false);
}

// Prepares with errors raised, so a null statement only comes from a missing thread connection.
// The blob option is set, the parameters are bound in order, and the statement is executed. The
// statement itself is then returned as the row cursor.
ISQLDBRows TSQLDBConnectionProperties::Execute(const RawUTF8& sql,
                                               std::initializer_list<TSQLDBConst> params,
                                               bool forceBlobAsNull) {
  ISQLDBStatement stmt = NewThreadSafeStatementPrepared(sql, true, true);
  if (!stmt) return nullptr;
  stmt->SetForceBlobAsNull(forceBlobAsNull);
  stmt->Bind(params);
  stmt->ExecutePrepared();
  return stmt;
}

// Shares one transaction per session ID among nested callers, counting references. A begin on a
// known session increments the count. A commit or rollback decrements it, and only the call that
// brings it to zero removes the entry and commits or rolls back. For example, begin, begin, commit
// leaves the count at 1 with nothing committed, and the next commit commits. Each session must use
// the same thread connection.
TSQLDBConnection* TSQLDBConnectionProperties::SharedTransaction(
    uint32_t sessionID, TSQLDBSharedTransactionAction action) {
  try {
    for (size_t i = 0; i < fSharedTransactions.size(); i++) {
      TSharedTransaction& entry = *fSharedTransactions[i];
      if (entry.SessionID != sessionID) continue;
      TSQLDBConnection* connection = ThreadSafeConnection();
      if (connection != entry.Connection)
        throw ESQLDBException(
            "%.SharedTransaction(sessionID=%) with mixed thread connections: % and %",
            TFormatArg::ClassName(ClassNameOf(typeid(*this))), sessionID,
            static_cast<const void*>(entry.Connection), static_cast<const void*>(connection));
      // Begin on an existing session only bumps the count; no new transaction is started.
      if (action == transBegin) {
        entry.RefCount.fetch_add(1);
      } else if (entry.RefCount.fetch_sub(1) - 1 == 0) {
        // The entry is removed before Commit or Rollback runs, so it is already gone if that call
        // throws.
        fSharedTransactions.erase(fSharedTransactions.begin() + static_cast<ptrdiff_t>(i));
        if (action == transRollback)
          connection->Rollback();
        else
          connection->Commit();
      }
      return connection;
    }
    // An unknown session may only be started: commit or rollback for it throws, and the catch
    // below turns that into nullptr unless the action is transCommitWithException.
    if (action != transBegin)
      throw ESQLDBException("Unexpected %.SharedTransaction(%,%)",
                            TFormatArg::ClassName(ClassNameOf(typeid(*this))), sessionID,
                            static_cast<int>(action));
    TSQLDBConnection* connection = ThreadSafeConnection();
    // One thread connection can host the transaction of only one session at a time.
    for (const auto& entry : fSharedTransactions)
      if (entry->Connection == connection)
        throw ESQLDBException("%.SharedTransaction(sessionID=%) already started for sessionID=%",
                              TFormatArg::ClassName(ClassNameOf(typeid(*this))), sessionID,
                              entry->SessionID);
    // Connects on demand, so the first begin of a session may open the connection.
    if (!connection->IsConnected()) connection->Connect();
    connection->StartTransaction();
    auto entry = std::make_unique<TSharedTransaction>();
    entry->SessionID = sessionID;
    entry->RefCount = 1;
    entry->Connection = connection;
    fSharedTransactions.push_back(std::move(entry));
    return connection;
  } catch (const std::exception&) {
    // Only transCommitWithException lets the error reach the caller; every other action reports
    // failure as a null connection.
    if (action == transCommitWithException) throw;
    return nullptr;
  }
}

// Decides from the error text whether the error means the connection was lost; errorClass is
// ignored. Oracle and Informix codes follow a '-', for example "ORA-03113" or "-908". MSSQL
// SQLSTATEs follow a '[', as in "[08S01]". MySQL needs one of two exact messages, and every other
// kind matches any message containing " CONNE".
bool TSQLDBConnectionProperties::ExceptionIsAboutConnection(const std::type_info* /*errorClass*/,
                                                            std::string_view message) const {
  // The code right after the first `lead` character that is followed by a digit.
  auto codeAfter = [&](char lead, std::initializer_list<std::string_view> codes) {
    // Only the first `lead` that is followed by a digit is examined. Each code is tested as a
    // prefix of the text after it, so "-9081" would also match "908".
    for (size_t i = 0; i + 1 < message.size(); i++) {
      if (message[i] != lead || message[i + 1] < '0' || message[i + 1] > '9') continue;
      const std::string_view rest = message.substr(i + 1);
      for (std::string_view code : codes)
        if (StartsWithAscii(rest, code)) return true;
      return false;
    }
    return false;
  };
  switch (DBMS()) {
    case dOracle:
      return codeAfter('-', {"00028", "01012", "01017", "01033", "01089", "02396", "03113",
                             "03114", "03135", "12152", "12154", "12157", "12514", "12520",
                             "12537", "12545", "12560", "12571"});
    case dMSSQL:
      return codeAfter('[', {"08001", "08S01", "08007", "28000", "42000"});
    case dMySQL:
      return message == "SQL Error: Lost connection to MySQL server during query" ||
             message == "SQL Error: MySQL server has gone away";
    case dInformix:
      return codeAfter('-', {"329", "761", "902", "908", "930", "931", "951", "11017", "23101",
                             "23104", "25567", "25582", "27002"});
    default:
      return ContainsI(message, " CONNE");
  }
}

// ---------------------------------------------------------------------------------------------
// SQL builders

RawUTF8 TSQLDBConnectionProperties::SQLFieldCreate(const TSQLDBColumnCreate& field,
                                                   RawUTF8& addPrimaryKey) const {
  RawUTF8 type;
  // A sized column is produced from the ftNull pattern only for ftUTF8 widths under the kind's
  // maximum. For example, Width 100 on Oracle (maximum 1333) gives " NVARCHAR2(100)". Wider or
  // other columns take the plain entry for their type, so ftUTF8 becomes " NCLOB" on Oracle.
  if (field.DBType == ftUTF8 && field.Width - 1u < fSQLCreateFieldMax)
    type = FormatUTF8(fSQLCreateField[ftNull], field.Width);
  else
    type = fSQLCreateField[field.DBType];
  // Unique and primary key columns are always made NOT NULL.
  if (field.NonNullable || field.Unique || field.PrimaryKey) type += " NOT NULL";
  // UNIQUE is omitted for a primary key, which already implies it.
  if (field.Unique && !field.PrimaryKey) type += " UNIQUE";
  // Most kinds put PRIMARY KEY on the column itself. MySQL and DB2 instead return the column name
  // through addPrimaryKey, so that SQLCreate can add a table-level clause. dUnknown and dDefault
  // get no key text at all.
  if (field.PrimaryKey) {
    switch (DBMS()) {
      case dSQLite:
      case dMSSQL:
      case dOracle:
      case dJet:
      case dPostgreSQL:
      case dFirebird:
      case dNexusDB:
      case dInformix:
        type += " PRIMARY KEY";
        break;
      case dMySQL:
      case dDB2:
        addPrimaryKey = field.Name;
        break;
      default:
        break;
    }
  }
  // The type text begins with a space, which separates it from the name.
  return field.Name + type;
}

RawUTF8 TSQLDBConnectionProperties::SQLCreate(const RawUTF8& tableName,
                                              const TSQLDBColumnCreateDynArray& fields,
                                              bool addID) const {
  // No fields gives an empty statement even when addID is set.
  if (fields.empty()) return RawUTF8();
  RawUTF8 columns;
  RawUTF8 addPrimaryKey;
  // The implicit ID column is an ftInt64 primary key. Its "NOT NULL" comes from the primary-key
  // rule, and "UNIQUE" is left out.
  if (addID) {
    TSQLDBColumnCreate id;
    id.DBType = ftInt64;
    id.Name = "ID";
    id.Unique = true;
    id.NonNullable = true;
    id.PrimaryKey = true;
    columns = SQLFieldCreate(id, addPrimaryKey) + ",";
  }
  for (const TSQLDBColumnCreate& field : fields) columns += SQLFieldCreate(field, addPrimaryKey) + ",";
  // Drops the trailing comma left by the loop. For example, on MySQL with addID and a Name column
  // of width 50, the result is "CREATE TABLE t (ID bigint NOT NULL,Name varchar(50) character set
  // UTF8, PRIMARY KEY(ID))".
  columns.pop_back();
  // When several fields request a primary key on MySQL or DB2, only the last name assigned
  // survives.
  if (!addPrimaryKey.empty()) columns += ", PRIMARY KEY(" + addPrimaryKey + ")";
  RawUTF8 result = "CREATE TABLE " + tableName + " (" + columns + ")";
  // DB2 tables are created with the Unicode CCSID.
  if (DBMS() == dDB2) result += " CCSID Unicode";
  return result;
}

RawUTF8 TSQLDBConnectionProperties::SQLAddColumn(const RawUTF8& tableName,
                                                 const TSQLDBColumnCreate& field) const {
  // A table-level key name produced for MySQL or DB2 is discarded, so a column added this way gets
  // no primary key on those kinds.
  RawUTF8 ignoredPrimaryKey;
  return FormatUTF8("ALTER TABLE % ADD %", tableName, SQLFieldCreate(field, ignoredPrimaryKey));
}

RawUTF8 TSQLDBConnectionProperties::SQLAddIndex(const RawUTF8& tableName,
                                                const TRawUTF8DynArray& fieldNames, bool unique,
                                                bool descending,
                                                const RawUTF8& indexName) const {
  // An empty table name or an empty field list gives an empty statement.
  if (tableName.empty() || fieldNames.empty()) return RawUTF8();
  const TSQLDBDefinition kind = DBMS();
  RawUTF8 prefix = unique ? "UNIQUE " : "";
  RawUTF8 name = indexName;
  // Builds a name when none is given. It starts with the owner prefix only for kinds outside the
  // listed ones, such as Oracle, Jet and NexusDB; SQLite never has an owner. Field names are
  // joined without separators. When they plus the table exceed 27 characters, the name becomes
  // "INDEX" plus two 8-digit hex CRC32C values (21 characters). Otherwise it is "NDX" + table +
  // fields, e.g. "NDXUsersNameEmail".
  if (name.empty()) {
    RawUTF8 owner, table;
    SQLSplitTableName(tableName, owner, table);
    if (!owner.empty() && kind != dMSSQL && kind != dPostgreSQL && kind != dMySQL &&
        kind != dFirebird && kind != dDB2 && kind != dInformix)
      name = owner + ".";
    RawUTF8 fieldsCSV;
    for (const RawUTF8& f : fieldNames) fieldsCSV += f;
    if (fieldsCSV.size() + table.size() > 27)
      name += "INDEX" + HexCardinal(crc32c(0, table)) + HexCardinal(crc32c(0, fieldsCSV));
    else
      name += "NDX" + table + fieldsCSV;
  }
  RawUTF8 columns;
  // With posWithColumn every column gets " DESC", e.g. "A DESC,B DESC". Any other position yields
  // "CREATE DESC INDEX ...".
  const bool withColumn = descending && Dialect(kind).DescPosition == posWithColumn;
  if (descending && !withColumn) prefix += "DESC ";
  for (size_t i = 0; i < fieldNames.size(); i++) {
    if (i > 0) columns += withColumn ? " DESC," : ",";
    columns += fieldNames[i];
  }
  if (withColumn) columns += " DESC";
  // Example for SQLite, unique, ascending: "CREATE UNIQUE INDEX IF NOT EXISTS NDXUsersName ON
  // Users(Name)".
  return FormatUTF8("CREATE %INDEX %% ON %(%)", prefix, kind == dSQLite ? "IF NOT EXISTS " : "",
                    name, tableName, columns);
}

RawUTF8 TSQLDBConnectionProperties::SQLSelectAll(const RawUTF8& tableName,
                                                 const TSQLDBColumnDefineDynArray& fields,
                                                 TSQLDBFieldTypes excludeTypes) const {
  // An empty table name gives an empty statement.
  if (tableName.empty()) return RawUTF8();
  RawUTF8 list;
  bool excluded = false;
  // The column list is built only when some type is excluded. If none of the fields has an
  // excluded type, "*" is used instead.
  if (!excludeTypes.Empty()) {
    for (const TSQLDBColumnDefine& f : fields) {
      if (excludeTypes.Has(f.ColumnType)) {
        excluded = true;
        continue;
      }
      if (!list.empty()) list += ",";
      list += f.ColumnName;
    }
  }
  if (!excluded) list = "*";
  // The table name goes through SQLTableName, so it is quoted where the kind needs it.
  return "select " + list + " from " + SQLTableName(tableName);
}

// Turns ISO-8601 text into a date literal. Oracle wraps it in to_date with a space-separated
// pattern. NexusDB uses a DATE literal when there is neither 'T' nor a space (date only), and a
// TIMESTAMP literal otherwise. Every other kind gets a plain quoted string.
RawUTF8 TSQLDBConnectionProperties::SQLIso8601ToDate(const RawUTF8& iso8601) const {
  switch (DBMS()) {
    case dOracle:
      return "to_date('" + iso8601 + "','YYYY-MM-DD HH24:MI:SS')";
    case dNexusDB:
      return (iso8601.find('T') == RawUTF8::npos && iso8601.find(' ') == RawUTF8::npos
                  ? "DATE '"
                  : "TIMESTAMP '") +
             iso8601 + "'";
    default:
      return "'" + iso8601 + "'";
  }
}

// SQLite never has an owner. A dotted name is split at its first dot, so "hr.emp" gives owner "hr"
// and table "emp". An undotted name takes the forced schema, then the database name for MySQL,
// then the user ID.
void TSQLDBConnectionProperties::SQLSplitTableName(const RawUTF8& tableName, RawUTF8& owner,
                                                   RawUTF8& table) const {
  const TSQLDBDefinition kind = DBMS();
  if (kind == dSQLite) {
    owner.clear();
    table = tableName;
    return;
  }
  if (const size_t dot = tableName.find('.'); dot != RawUTF8::npos) {
    owner = tableName.substr(0, dot);
    table = tableName.substr(dot + 1);
    return;
  }
  table = tableName;
  if (!fForcedSchemaName.empty())
    owner = fForcedSchemaName;
  else if (kind == dMySQL)
    owner = fDatabaseName;
  else
    owner = fUserID;
}

// Prefixes the forced schema only to names without a dot. For example, "Users" on MSSQL gives
// "dbo.Users", while "hr.Users" is left unchanged.
RawUTF8 TSQLDBConnectionProperties::SQLFullTableName(const RawUTF8& tableName) const {
  if (!fForcedSchemaName.empty() && tableName.find('.') == RawUTF8::npos)
    return fForcedSchemaName + "." + tableName;
  return tableName;
}

// Quotes with [] for Jet, backquotes for MySQL and SQLite, and double quotes otherwise. Quoting is
// needed for a name with a space, a dotted SQLite name, or an undotted PostgreSQL name. For
// example, PostgreSQL "Users" becomes "\"Users\"" while "public.Users" is left as is. A name
// already holding the opening quote is never wrapped again.
RawUTF8 TSQLDBConnectionProperties::SQLTableName(const RawUTF8& tableName) const {
  const TSQLDBDefinition kind = DBMS();
  char open = '"', close = '"';
  if (kind == dJet) {
    open = '[';
    close = ']';
  } else if (kind == dMySQL || kind == dSQLite) {
    open = close = '`';
  }
  bool needed = tableName.find(' ') != RawUTF8::npos;
  if (kind == dSQLite && tableName.find('.') != RawUTF8::npos) needed = true;
  if (kind == dPostgreSQL && tableName.find('.') == RawUTF8::npos) needed = true;
  if (needed && tableName.find(open) == RawUTF8::npos) return open + tableName + close;
  return tableName;
}

// Returns the dialect's position and `%` format as they are; the caller substitutes the row count.
TSQLDBDefinitionLimitClause TSQLDBConnectionProperties::SQLLimitClause() const {
  const TDialect& d = Dialect(DBMS());
  return TSQLDBDefinitionLimitClause{d.LimitPosition, d.LimitFormat};
}

// Same precedence as SQLSplitTableName for undotted names, except that Informix yields no owner.
RawUTF8 TSQLDBConnectionProperties::SetSchemaNameToOwner() const {
  if (!fForcedSchemaName.empty()) return fForcedSchemaName;
  switch (DBMS()) {
    case dMySQL: return fDatabaseName;
    case dInformix: return RawUTF8();
    default: return fUserID;
  }
}

// Only MySQL, MSSQL and PostgreSQL have a column query, and tableName is not used to build it. Its
// sixth column is the constant 0, so GetFields marks no column as indexed.
RawUTF8 TSQLDBConnectionProperties::SQLGetField(const RawUTF8& /*tableName*/) const {
  switch (DBMS()) {
    case dMySQL:
    case dMSSQL:
    case dPostgreSQL:
      // The owner and table are bound (upper-cased), never pasted into the text.
      return "select COLUMN_NAME, DATA_TYPE, CHARACTER_MAXIMUM_LENGTH, NUMERIC_PRECISION, "
             "NUMERIC_SCALE, 0 INDEX_COUNT from INFORMATION_SCHEMA.COLUMNS where "
             "UPPER(TABLE_SCHEMA) = ? and UPPER(TABLE_NAME) = ?";
    default:
      return RawUTF8();
  }
}

// SQLite lists user tables and leaves out its internal sqlite_ tables. MySQL lists the base tables
// of the current database, sorted by name. Any other kind gives an empty query.
RawUTF8 TSQLDBConnectionProperties::SQLGetTableNames() const {
  switch (DBMS()) {
    case dSQLite:
      return "select name from sqlite_master where type='table' and name not like 'sqlite_%'";
    case dMySQL:
      return "select TABLE_NAME from INFORMATION_SCHEMA.TABLES where "
             "TABLE_SCHEMA = database() and TABLE_TYPE = 'BASE TABLE' order by TABLE_NAME";
    default:
      return RawUTF8();
  }
}

// Decides whether a statement may be cached; caching must be enabled and `p` non-null. Leading
// bytes 1..32 are skipped, and CREATE and ALTER are never cached. A '?' outside double quotes
// makes the statement cachable at once. Otherwise only a SELECT with no " WHERE " outside double
// quotes is cachable. For example, "SELECT * FROM t" is true, "SELECT * FROM t WHERE id=1" is
// false and "DELETE FROM t" is false.
bool TSQLDBConnectionProperties::IsCachable(const char* p) const {
  if (p == nullptr || !fUseCache) return false;
  while (*p > 0 && static_cast<unsigned char>(*p) <= 32) p++;
  if (IdemPChar(p, "CREATE ") || IdemPChar(p, "ALTER ")) return false;
  bool noWhere = IdemPChar(p, "SELECT ");
  while (*p != 0) {
    // Text inside double quotes is skipped so that a '?' or " WHERE " inside an identifier is
    // ignored. Single-quoted text is not skipped.
    if (*p == '"') {
      do {
        p++;
      } while (*p != 0 && *p != '"');
      // An unterminated quote ends the scan with whatever noWhere holds so far.
      if (*p == 0) break;
    } else if (*p == '?') {
      return true;
    } else if (*p == ' ' && IdemPChar(p + 1, "WHERE ")) {
      noWhere = false;
    }
    p++;
  }
  return noWhere;
}

// Trims bytes up to 32 from both ends and lower-cases the word before the binary search. For
// example, "  Select " on Oracle matches "select" in the SQL-92 list.
bool TSQLDBConnectionProperties::IsSQLKeyword(TSQLDBDefinition kind, std::string_view word) {
  while (!word.empty() && static_cast<unsigned char>(word.front()) <= 32) word.remove_prefix(1);
  while (!word.empty() && static_cast<unsigned char>(word.back()) <= 32) word.remove_suffix(1);
  const RawUTF8 lower = LowerCaseAscii(word);
  const auto& arrays = KeywordArrays();
  auto found = [&](const TKeywordArray& list) {
    return std::binary_search(list.begin(), list.end(), std::string_view(lower));
  };
  // SQLite skips the SQL-92 list and is checked only against its own words; every other kind
  // checks SQL-92 first.
  if (kind != dSQLite && found(arrays[0])) return true;
  // dUnknown and dDefault have no extra list, so only SQL-92 applies to them. The Informix list is
  // empty, so Informix also adds no words.
  if (kind > dDefault && kind <= dInformix) return found(arrays[1 + kind]);
  return false;
}

TSQLDBFieldType TSQLDBConnectionProperties::ColumnTypeNativeToDB(const RawUTF8& nativeType,
                                                                 int scale) const {
  const TSQLDBDefinition kind = DBMS();
  // Oracle types are upper-cased and classified by their own rules. Any "CHAR" makes the type
  // text. NUMBER maps by scale: 0 gives ftInt64, 1..4 gives ftCurrency, and any other scale,
  // including the -1 that GetFields uses for a NULL scale, gives ftDouble. Types not matched below
  // default to ftUTF8.
  if (kind == dOracle) {
    const RawUTF8 t = UpperCaseAscii(nativeType);
    if (t.find("CHAR") != RawUTF8::npos) return ftUTF8;
    // rfind(x, 0) == 0 is a prefix test, so "TIMESTAMP(6)" and "BINARY_FLOAT" match as well.
    if (t.rfind("NUMBER", 0) == 0) {
      if (scale == 0) return ftInt64;
      if (scale >= 1 && scale <= 4) return ftCurrency;
      return ftDouble;
    }
    if (t.find("RAW") != RawUTF8::npos || t == "BLOB" || t == "BFILE") return ftBlob;
    if (t.rfind("BINARY_", 0) == 0 || t == "FLOAT") return ftDouble;
    if (t == "DATE" || t.rfind("TIMESTAMP", 0) == 0) return ftDate;
    return ftUTF8;
  }
  struct Entry { const char* prefix; TSQLDBFieldType type; };
  // The first prefix that matches wins, so longer prefixes must come before the shorter ones they
  // start with. For example, "TEXT COLLATE ISO8601" precedes "TEXT", and "BLOB SUB_TYPE 1"
  // precedes "BLOB". "DATETIME" and "TIMESTAMP" land on "DATE" and "TIME", both ftDate, and
  // "NUMBER" is found before "NUM". Unlike the Oracle branch, the native type is not upper-cased
  // first.
  static const Entry kTypes[] = {
      {"TEXT COLLATE ISO8601", ftDate}, {"TEXT", ftUTF8},       {"CHAR", ftUTF8},
      {"NCHAR", ftUTF8},                {"VARCHAR", ftUTF8},    {"NVARCHAR", ftUTF8},
      {"CLOB", ftUTF8},                 {"NCLOB", ftUTF8},      {"DBCLOB", ftUTF8},
      {"BIT", ftInt64},                 {"INT", ftInt64},       {"BIGINT", ftInt64},
      {"DOUBLE", ftDouble},             {"NUMBER", ftDouble},   {"FLOAT", ftDouble},
      {"REAL", ftDouble},               {"DECFLOAT", ftDouble}, {"CURR", ftCurrency},
      {"DECIMAL", ftCurrency},          {"NUMERIC", ftCurrency},
      {"BLOB SUB_TYPE 1", ftUTF8},      {"BLOB", ftBlob},       {"DATE", ftDate},
      {"SMALLDATE", ftDate},            {"TIME", ftDate},       {"TINYINT", ftInt64},
      {"BOOL", ftInt64},                {"SMALLINT", ftInt64},  {"MEDIUMINT", ftInt64},
      {"SERIAL", ftInt64},              {"YEAR", ftInt64},      {"TINYTEXT", ftUTF8},
      {"MEDIUMTEXT", ftUTF8},           {"NTEXT", ftUTF8},      {"XML", ftUTF8},
      {"ENUM", ftUTF8},                 {"SET", ftUTF8},        {"UNIQUEIDENTIFIER", ftUTF8},
      {"MONEY", ftCurrency},            {"SMALLMONEY", ftCurrency}, {"NUM", ftCurrency},
      {"VARRAW", ftBlob},               {"RAW", ftBlob},        {"LONG RAW", ftBlob},
      {"LONG VARRAW", ftBlob},          {"TINYBLOB", ftBlob},   {"MEDIUMBLOB", ftBlob},
      {"BYTEA", ftBlob},                {"VARBIN", ftBlob},     {"IMAGE", ftBlob},
      {"LONGBLOB", ftBlob},             {"BINARY", ftBlob},     {"VARBINARY", ftBlob},
      {"GRAPHIC", ftBlob},              {"VARGRAPHIC", ftBlob}, {"NULL", ftNull},
  };
  for (const Entry& e : kTypes) {
    if (!StartsWithAscii(nativeType, e.prefix)) continue;
    // DECIMAL and NUMERIC with scale 0 become integers: "NUMERIC(10,0)" gives ftInt64 and
    // "DECIMAL(19,4)" gives ftCurrency. MONEY stays ftCurrency at any scale.
    if (e.type == ftCurrency && scale == 0 &&
        (StartsWithAscii(nativeType, "DECIMAL") || StartsWithAscii(nativeType, "NUMERIC")))
      return ftInt64;
    return e.type;
  }
  // A type that matches no prefix is reported as ftUnknown.
  return ftUnknown;
}

void TSQLDBConnectionProperties::GetFields(const RawUTF8& tableName,
                                           TSQLDBColumnDefineDynArray& fields) {
  // The list is cleared first, so an unsupported kind returns an empty list.
  fields.clear();
  const RawUTF8 sql = SQLGetField(tableName);
  if (sql.empty()) return;
  RawUTF8 owner, table;
  SQLSplitTableName(tableName, owner, table);
  // Owner and table are upper-cased to match the UPPER() comparisons in the query text.
  ISQLDBRows rows = Execute(sql, {UpperCaseAscii(owner), UpperCaseAscii(table)});
  while (rows->Step()) {
    TSQLDBColumnDefine& f = fields.emplace_back();
    f.ColumnName = rows->ColumnUTF8(0);
    f.ColumnTypeNative = rows->ColumnUTF8(1);
    f.ColumnLength = rows->ColumnInt(2);
    f.ColumnPrecision = rows->ColumnInt(3);
    // A NULL scale is stored as -1. ColumnTypeNativeToDB maps -1 to ftDouble for Oracle NUMBER and
    // keeps DECIMAL and NUMERIC as ftCurrency.
    f.ColumnScale = rows->ColumnNull(4) ? -1 : rows->ColumnInt(4);
    f.ColumnType = ColumnTypeNativeToDB(f.ColumnTypeNative, static_cast<int>(f.ColumnScale));
    f.ColumnIndexed = rows->ColumnInt(5) > 0;
  }
}

void TSQLDBConnectionProperties::GetIndexes(const RawUTF8& tableName,
                                            TSQLDBIndexDefineDynArray& indexes) {
  indexes.clear();
  // Indexes are read only for MySQL; other kinds return an empty list.
  if (DBMS() != dMySQL) return;
  RawUTF8 owner, table;
  SQLSplitTableName(tableName, owner, table);
  // One row per index. min(NON_UNIQUE) = 0 means unique, and group_concat joins the key columns
  // with commas in index order. Unlike GetFields, the owner and table are bound without
  // upper-casing.
  ISQLDBRows rows = Execute(
      "select INDEX_NAME, min(NON_UNIQUE), group_concat(COLUMN_NAME order by SEQ_IN_INDEX) "
      "from INFORMATION_SCHEMA.STATISTICS where TABLE_SCHEMA = ? and TABLE_NAME = ? "
      "group by INDEX_NAME order by INDEX_NAME",
      {owner, table});
  while (rows->Step()) {
    TSQLDBIndexDefine& index = indexes.emplace_back();
    index.IndexName = rows->ColumnUTF8(0);
    index.IsUnique = rows->ColumnInt(1) == 0;
    index.KeyColumns = rows->ColumnUTF8(2);
  }
}

void TSQLDBConnectionProperties::GetTableNames(TRawUTF8DynArray& tables) {
  // An empty query, for kinds other than SQLite and MySQL, leaves the list empty.
  tables.clear();
  const RawUTF8 sql = SQLGetTableNames();
  if (sql.empty()) return;
  ISQLDBRows rows = Execute(sql, {});
  while (rows->Step()) tables.push_back(rows->ColumnUTF8(0));
}

// Inserts rowCount rows in chunks of multi-row statements. fieldValues is column-major:
// fieldValues[f][r] holds field f of row r. Every column must hold at least rowCount values, and
// any values beyond that are ignored.
void TSQLDBConnectionProperties::MultipleValuesInsert(
    TSQLDBConnectionProperties& props, const RawUTF8& tableName,
    const TRawUTF8DynArray& fieldNames, const std::vector<TSQLDBFieldType>& fieldTypes,
    int rowCount, const std::vector<TRawUTF8DynArray>& fieldValues) {
  const RawUTF8 propsName = ClassNameOf(typeid(props));
  const int fieldCount = static_cast<int>(fieldNames.size());
  if (rowCount <= 0 || fieldCount == 0 || fieldValues.empty() ||
      fieldValues.size() != fieldNames.size() || fieldTypes.size() < fieldNames.size())
    throw ESQLDBException("Invalid %.MultipleValuesInsert(%) call",
                          TFormatArg::ClassName(propsName), tableName);
  for (const TRawUTF8DynArray& column : fieldValues)
    if (static_cast<int>(column.size()) < rowCount)
      throw ESQLDBException("Invalid %.MultipleValuesInsert(%) call",
                            TFormatArg::ClassName(propsName), tableName);
  // The bound-parameter budget per statement: 200 for SQLite, 100 for NexusDB and 500 otherwise.
  int maxParams;
  switch (props.DBMS()) {
    case dSQLite: maxParams = 200; break;
    case dNexusDB: maxParams = 100; break;
    default: maxParams = 500; break;
  }
  int rowsPerStatement = rowCount;
  // For example, 10 fields and 1000 rows exceed 500 parameters, so each statement carries 500 / 10
  // = 50 rows, giving 20 statements.
  if (rowCount * fieldCount > maxParams) rowsPerStatement = maxParams / fieldCount;
  // Firebird instead limits statement size and overrides the parameter rule. For example, 5 fields
  // whose names total 30 characters give 32000 / (240 + 30) = 118 rows.
  if (props.DBMS() == dFirebird) {
    int nameLength = 0;
    for (const RawUTF8& n : fieldNames) nameLength += static_cast<int>(n.size());
    rowsPerStatement = std::min(rowCount, 32000 / (48 * fieldCount + nameLength));
  }
  // Happens when one row alone exceeds the budget, e.g. 600 fields against 500 parameters.
  if (rowsPerStatement == 0)
    throw ESQLDBException("%.MultipleValuesInsert(%) with # params = %>%",
                          TFormatArg::ClassName(propsName), tableName, rowCount * fieldCount,
                          maxParams);
  RawUTF8 fieldList;
  for (int f = 0; f < fieldCount; f++) {
    if (f > 0) fieldList += ",";
    fieldList += fieldNames[f];
  }
  RawUTF8 marks = " (";
  for (int f = 0; f < fieldCount; f++) marks += f == 0 ? "?" : ",?";
  marks += ")";
  RawUTF8 sql;
  int previousRows = -1;
  for (int row = 0; row < rowCount;) {
    const int rows = std::min(rowsPerStatement, rowCount - row);
    // The SQL is rebuilt only when the chunk size changes, which can only happen for the final,
    // shorter chunk.
    if (rows != previousRows) {
      // Oracle gets one INSERT ALL with an "into" line per row, closed by "select 1 from dual".
      if (props.DBMS() == dOracle) {
        sql = "insert all\n";
        for (int r = 0; r < rows; r++)
          sql += "into " + tableName + " (" + fieldList + ") VALUES" + marks + "\n";
        sql += "select 1 from dual";
      } else {
        // Other kinds get one multi-row VALUES list. For example, 2 fields and 2 rows give "INSERT
        // INTO t (a,b) VALUES (?,?), (?,?)".
        sql = "INSERT INTO " + tableName + " (" + fieldList + ") VALUES";
        for (int r = 0; r < rows; r++) sql += (r == 0 ? "" : ",") + marks;
      }
      previousRows = rows;
    }
    ISQLDBStatement stmt;
    const bool last = row + rows >= rowCount;
    // Chunks before the last use NewThreadSafeStatementPrepared, which returns null instead of
    // raising; the check below then throws. The last chunk uses a fresh statement prepared
    // directly, and NewThreadSafeStatement throws itself when there is no thread connection.
    if (!last) {
      stmt = props.NewThreadSafeStatementPrepared(sql, false, false);
    } else {
      stmt = props.NewThreadSafeStatement();
      stmt->Prepare(sql, false);
    }
    if (!stmt)
      throw ESQLDBException("%.MultipleValuesInsert: Query=nil for \"%\"",
                            TFormatArg::ClassName(propsName), sql);
    // Parameters are numbered from 1 in row-major order: every field of the first row, then every
    // field of the next row.
    int param = 1;
    for (int r = row; r < row + rows; r++)
      for (int f = 0; f < fieldCount; f++)
        stmt->Bind(param++, fieldTypes[f], fieldValues[f][r], false);
    stmt->ExecutePrepared();
    // Advances by the rows just sent; the loop ends once every row has been inserted.
    row += rows;
  }
}

}  // namespace tarkun
