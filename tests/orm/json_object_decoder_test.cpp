// Decoding record bodies into SQL-ready values: the accepted forms, the refused ones, and the
// SQL texts built from them.
#include "orm/json_object_decoder.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json_writer.h"
#include "orm/access_rights.h"

namespace tarkun {
namespace {

const TSQLRecordProperties& UserProps() { return TSQLAuthUser::Class().RecordProps(); }

// Each case decodes one body, then compares the INSERT tail (EncodeAsSQL(false)) and the UPDATE
// SET list (EncodeAsSQL(true)). pInlined wraps each value as :(...):, pQuoted leaves plain SQL
// literals and pNonQuoted leaves the raw text. A single quote in text is doubled, so it's becomes
// 'it''s', and true becomes 1. Objects and arrays are kept as their JSON text inside quotes. A
// leading blank and '[' before the object are accepted.
TEST(TJSONObjectDecoder, ValuesAsSQL) {
  const RawUTF8 blob = RawUTF8(JSON_BASE64_MAGIC) + "AQID";  // bytes 1 2 3
  const RawUTF8 date = RawUTF8(JSON_SQLDATE_MAGIC) + "2020-01-02";
  struct {
    RawUTF8 json;
    TJSONObjectDecoderParams params;
    // An empty insert text marks a case that only has to decode without throwing; the blob case is
    // checked after the loop.
    const char* insert;
    const char* update;
  } cases[] = {
      {"{\"LogonName\":\"it's\",\"GroupRights\":12}", pInlined,
       " (LogonName,GroupRights) VALUES (:('it''s'):,:(12):)",
       "LogonName=:('it''s'):,GroupRights=:(12):"},
      {"{\"LogonName\":\"a\",\"GroupRights\":true,\"DisplayName\":null}", pQuoted,
       " (LogonName,GroupRights,DisplayName) VALUES ('a',1,null)",
       "LogonName='a',GroupRights=1,DisplayName=null"},
      {" [ {\"DisplayName\":{\"x\":\"y\"},\"LogonName\":[1,2]}", pQuoted,
       " (DisplayName,LogonName) VALUES ('{\"x\":\"y\"}','[1,2]')",
       "DisplayName='{\"x\":\"y\"}',LogonName='[1,2]'"},
      {"{\"Data\":\"" + blob + "\"}", pInlined, "", ""},
      {"{\"DisplayName\":\"" + date + "\"}", pNonQuoted, " (DisplayName) VALUES (2020-01-02)",
       "DisplayName=2020-01-02"},
      // escapes between plain runs, quotes doubled wherever they stand
      {"{\"LogonName\":\"'a\\\"b\\\\c\\u00e9'd''\",\"GroupRights\":1}", pQuoted,
       " (LogonName,GroupRights) VALUES ('''a\"b\\c\xC3\xA9''d''''',1)",
       "LogonName='''a\"b\\c\xC3\xA9''d''''',GroupRights=1"},
      {"{\"GroupRights\":-1.5E+3}", pNonQuoted, " (GroupRights) VALUES (-1.5E+3)",
       "GroupRights=-1.5E+3"},
  };
  for (const auto& c : cases) {
    TJSONObjectDecoder d;
    // The fourth argument false and the user table's properties make every name go through the
    // column check.
    d.Decode(c.json, c.params, 0, false, &UserProps());
    if (*c.insert) {
      EXPECT_EQ(c.insert, d.EncodeAsSQL(false)) << c.json;
      EXPECT_EQ(c.update, d.EncodeAsSQL(true)) << c.json;
    }
  }
  // blobs: the quoted original when inlined (the statement layer decodes it), else the bytes
  TJSONObjectDecoder d;
  // The same decoder is reused: each Decode replaces the fields of the one before. Inlined, the
  // blob stays as its quoted original text and is marked ftaBlob.
  d.Decode("{\"Data\":\"" + blob + "\"}", pInlined, 0, false, &UserProps());
  EXPECT_EQ(ftaBlob, d.FieldTypeApproximation[0]);
  EXPECT_EQ("'" + blob + "'", d.FieldValues[0]);
  // With pNonQuoted the Base64 after the marker is decoded, giving the three raw bytes 1, 2 and 3.
  d.Decode("{\"Data\":\"" + blob + "\"}", pNonQuoted, 0, false, &UserProps());
  EXPECT_EQ(RawUTF8("\x01\x02\x03", 3), d.FieldValues[0]);
}

TEST(TJSONObjectDecoder, RowIDHandling) {
  TJSONObjectDecoder d;
  // With the fourth argument true, the body's RowID is taken as the row ID (5) and written under
  // the column name ID.
  d.Decode("{\"RowID\":5,\"LogonName\":\"a\"}", pInlined, 0, true, &UserProps());
  EXPECT_EQ(5, d.DecodedRowID);
  EXPECT_EQ("ID", d.FieldNames[0]);
  EXPECT_EQ(" (ID,LogonName) VALUES (:(5):,:('a'):)", d.EncodeAsSQL(false));
  EXPECT_EQ("LogonName=:('a'):", d.EncodeAsSQL(true));  // the ID is never SET
  // an explicit row ID comes first; the same ID in the body is accepted
  d.Decode("{\"ID\":7,\"LogonName\":\"a\"}", pQuoted, 7, false, &UserProps());
  EXPECT_EQ("RowID", d.FieldNames[0]);
  EXPECT_EQ("7", d.FieldValues[0]);
  EXPECT_EQ(2, d.FieldCount);
  // another ID in an update body is refused
  EXPECT_THROW(d.Decode("{\"ID\":8,\"LogonName\":\"a\"}", pQuoted, 7, false, &UserProps()),
               EParsingException);
}

// Each body is malformed JSON, not an object, or names something that is not a column. Each must
// raise EParsingException rather than yield SQL text.
TEST(TJSONObjectDecoder, OnlyJSONAndOnlyColumns) {
  const char* refused[] = {
      "{\"LogonName\":'a'}",                   // single quotes
      "{LogonName:\"a\"}",                     // unquoted name
      "{\"GroupRights\":1)--}",                // junk after a number
      "{\"GroupRights\":0x10}",                // not a JSON number
      "{\"GroupRights\":01}",                  // leading zero
      "{\"GroupRights\":tru}",                 // not a literal
      "{\"GroupRights\":1,}",                  // trailing comma
      "{\"Nope\":1}",                          // not a column
      "{\"LogonName=1,PasswordHashHexa\":1}",  // not a column
      "{\"LogonName\":\"a\"",                  // unterminated
      "{\"LogonName\":\"a\\x\"}",              // bad escape
      "{\"ID\":\"5\"}",                        // the ID must be a number
      "\"LogonName\"",                         // not an object
  };
  for (const char* json : refused) {
    TJSONObjectDecoder d;
    EXPECT_THROW(d.Decode(json, pInlined, 0, false, &UserProps()), EParsingException) << json;
  }
  // without a table, names are at least plain identifiers
  TJSONObjectDecoder d;
  // With no record properties there is no column list to check against. Names must still be plain
  // identifiers: a space is refused, while letters, digits and underscore pass.
  EXPECT_THROW(d.Decode("{\"a b\":1}", pInlined), EParsingException);
  EXPECT_NO_THROW(d.Decode("{\"any_name1\":1}", pInlined));
}

// The body built is {"f0":0,"f1":1,...}. 63 pairs decode; a 64th raises with this exact message.
TEST(TJSONObjectDecoder, SixtyThreeFieldsAtMost) {
  for (int count : {63, 64}) {
    RawUTF8 json = "{";
    for (int i = 0; i < count; ++i)
      json += (i ? ",\"f" : "\"f") + std::to_string(i) + "\":" + std::to_string(i);
    json += "}";
    TJSONObjectDecoder d;
    if (count == 63) {
      d.Decode(json, pInlined);
      EXPECT_EQ(63, d.FieldCount);
    } else {
      try {
        d.Decode(json, pInlined);
        ADD_FAILURE() << "64 fields accepted";
      } catch (const EParsingException& e) {
        EXPECT_STREQ("Too many inlines in TJSONObjectDecoder", e.what());
      }
    }
  }
}

// Prepared forms put one ? per decoded column, in body order. The options choose "insert or
// ignore" or "insert or replace", and soUpdate appends "where <name>=?" with the name given.
// soDelete is refused.
TEST(TJSONObjectDecoder, PreparedStatements) {
  TJSONObjectDecoder d;
  d.Decode("{\"LogonName\":\"a\",\"GroupRights\":1}", pNonQuoted, 0, false, &UserProps());
  EXPECT_EQ("insert into AuthUser (LogonName,GroupRights) values (?,?)",
            d.EncodeAsSQLPrepared("AuthUser", soInsert, "", {}));
  EXPECT_EQ("insert or ignore into T (LogonName,GroupRights) values (?,?)",
            d.EncodeAsSQLPrepared("T", soInsert, "", {boInsertOrIgnore}));
  EXPECT_EQ("insert or replace into T (LogonName,GroupRights) values (?,?)",
            d.EncodeAsSQLPrepared("T", soInsert, "", {boInsertOrReplace}));
  EXPECT_EQ("update T set LogonName=?,GroupRights=? where ID=?",
            d.EncodeAsSQLPrepared("T", soUpdate, "ID", {}));
  EXPECT_THROW(d.EncodeAsSQLPrepared("T", soDelete, "ID", {}), EORMException);
  // EncodeAsJSON writes every value as a JSON string, so GroupRights 1 comes back as "1".
  // FindFieldName and SameFieldNames ignore case, and SameFieldNames also needs the same number of
  // names.
  EXPECT_EQ("{\"LogonName\":\"a\",\"GroupRights\":\"1\"}", d.EncodeAsJSON());
  EXPECT_EQ(1, d.FindFieldName("grouprights"));
  EXPECT_TRUE(d.SameFieldNames({"logonname", "GROUPRIGHTS"}));
  EXPECT_FALSE(d.SameFieldNames({"LogonName"}));
  // An empty object gives "default values" for an insert. An update with nothing to set raises.
  TJSONObjectDecoder empty;
  empty.Decode("{}", pInlined);
  EXPECT_EQ("insert into T default values", empty.EncodeAsSQLPrepared("T", soInsert, "", {}));
  EXPECT_THROW(empty.EncodeAsSQLPrepared("T", soUpdate, "ID", {}), EORMException);
}

// In the values-only form, an array is matched by position to the names given: "a" goes to
// LogonName and 2 to GroupRights. The same call with a fourth argument of 3 is refused, and so is
// an array with fewer values than names.
TEST(TJSONObjectDecoder, ValuesOnlyForm) {
  TJSONObjectDecoder d;
  d.Decode("[\"a\",2]", {"LogonName", "GroupRights"}, pQuoted);
  EXPECT_EQ(" (LogonName,GroupRights) VALUES ('a',2)", d.EncodeAsSQL(false));
  EXPECT_THROW(d.Decode("[\"a\",2]", {"LogonName", "GroupRights"}, pQuoted, 3), EParsingException);
  EXPECT_THROW(d.Decode("[\"a\"]", {"LogonName", "GroupRights"}, pQuoted), EParsingException);
}

}  // namespace
}  // namespace tarkun
