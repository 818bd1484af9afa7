// Logging: the exact line layout per kind, content forms, level filtering, traced scopes and
// their nesting, thread contexts, lines from several threads, and the coloured console echo.
#include "core/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "core/json_writer.h"
#include "core/log_file.h"
#include "tests/core/log_test_files.h"

namespace tarkun {
namespace {

using tarkun::testing::ReadFile;
using tarkun::testing::SplitCR;

namespace fs = std::filesystem;

// Has no virtual members, so the expected line names it by the pointer's static type, unlike the
// polymorphic pair below.
struct TPlainObject {
  int Value = 1;
};
// The virtual destructor makes the type polymorphic, which lets the log name the dynamic class
// TPolyDerived even through a TPolyObject pointer.
class TPolyObject {
 public:
  virtual ~TPolyObject() = default;
};
class TPolyDerived : public TPolyObject {};
// Writes one property through the JSON serializer; setting Fail makes the writer throw, so tests
// can see how the log handles content that fails halfway through a line.
class TSerializable : public TJSONSerializable {
 public:
  bool Fail = false;
  void WriteJSONProperties(TJSONSerializer& writer,
                           TTextWriterWriteObjectOptions options) const override {
    if (Fail) throw EQorException("getter failed");
    // The property is written with a trailing comma, yet
    // ObjectsThatWriteThemselvesAreWrittenAsJSON expects {"Value":1}, so the comma after the last
    // property never reaches the line.
    writer.AddString("\"Value\":1,");
  }
};

// Formats a pointer the way the log prints instance addresses: uppercase hex, padded to 16 digits
// when the value needs more than 32 bits and to 8 otherwise. For example, 0x7FFD1234ABCD gives
// "00007FFD1234ABCD" and 0x1000 gives "00001000".
RawUTF8 Hex(const void* p) {
  // 32 bytes hold the longest form, 16 digits plus the terminator.
  char text[32];
  uintptr_t v = reinterpret_cast<uintptr_t>(p);
  if (v > 0xFFFFFFFFu)
    std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(v));
  else
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(v));
  return text;
}

// A family of its own per test, writing into a fresh folder; the lines after the header are
// what tests compare. Families live until the process ends, so each fixture leaks one.
class LogTest : public ::testing::Test {
 protected:
  // The folder name joins the process id and the test name, so tests running in parallel
  // processes, and successive tests in one process, never share a folder.
  void SetUp() override {
    fFolder = fs::temp_directory_path() /
              ("vardex-log-test-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left by an earlier run that had the same pid and test name, so the log file
    // starts empty.
    fs::remove_all(fFolder);
    fs::create_directories(fFolder);
    // The factory builds the family's instance when it is first asked for, here a plain TQorLog.
    fFamily = new TQorLogFamily("TTestLog", [](TQorLogFamily& f) {
      return std::make_unique<TQorLog>(f);
    });
    fFamily->SetDestinationPath(fFolder.string());
    // LOG_VERBOSE turns on every kind except kind 0, so the tests see each line they write.
    fFamily->SetLevel(LOG_VERBOSE);
    fFamily->LevelStackTrace = TQorLogInfos();  // exact lines: no trace appended
  }
  void TearDown() override { fs::remove_all(fFolder); }

  TQorLog& Log() { return *fFamily->QorLog(); }
  // The event lines of the file (after the four header lines and the empty one).
  std::vector<RawUTF8> Lines() {
    // Buffered lines reach the file only on a flush (AutoFlushWritesBufferedLinesPeriodically
    // shows a line waiting in memory), so the file would otherwise miss recent lines.
    Log().Flush(false);
    std::vector<RawUTF8> lines = SplitCR(ReadFile(Log().FileName()));
    // The early return after the failed expectation keeps a short file from being indexed past its
    // end.
    EXPECT_GE(lines.size(), 5u);
    if (lines.size() < 5) return {};
    // Index 4 is the empty line that closes the four header lines; event lines start at index 5.
    EXPECT_EQ("", lines[4]);
    return std::vector<RawUTF8>(lines.begin() + 5, lines.end());
  }
  // Checks the 17-character stamp and the kind text; answers what follows them.
  static RawUTF8 Content(const RawUTF8& line, TQorLogInfo kind) {
    // Eight digits of date, a blank, then eight digits of time: 17 characters in all.
    static const std::regex stamp("^[0-9]{8} [0-9]{8}$");
    // 24 is the 17-character stamp plus the 7-character kind text; anything shorter cannot hold
    // content.
    EXPECT_GE(line.size(), 24u) << line;
    if (line.size() < 24) return {};
    EXPECT_TRUE(std::regex_match(line.substr(0, 17), stamp)) << line;
    // Positions 15 and 16 are the last two digits of the time field.
    EXPECT_LE(std::stoi(line.substr(15, 2)), 62) << line;
    // The kind text fills positions 17 to 23, which is why every entry of LOG_LEVEL_TEXT must be
    // exactly 7 characters.
    EXPECT_EQ(LOG_LEVEL_TEXT[kind], line.substr(17, 7)) << line;
    // The content keeps any leading tabs, so the scope tests can check indentation depth.
    return line.substr(24);
  }

  fs::path fFolder;
  TQorLogFamily* fFamily = nullptr;
};

// All 32 kind texts have the same width, so every line puts its content at the same fixed offset.
TEST_F(LogTest, EveryKindHasItsSevenCharacterText) {
  for (int kind = 0; kind < 32; kind++) EXPECT_EQ(7u, std::strlen(LOG_LEVEL_TEXT[kind])) << kind;
  EXPECT_STREQ(" info  ", LOG_LEVEL_TEXT[sllInfo]);
  EXPECT_STREQ(" ERROR ", LOG_LEVEL_TEXT[sllError]);
  EXPECT_STREQ("  +    ", LOG_LEVEL_TEXT[sllEnter]);
  EXPECT_STREQ(" mon   ", LOG_LEVEL_TEXT[sllMonitoring]);
  // 0xFFFFFFFE sets bits 1 to 31: every kind except kind 0.
  EXPECT_EQ(0xFFFFFFFEu, LOG_VERBOSE.Bits);
  EXPECT_EQ(2879721553u, LOG_MAGIC);
}

// Writes one line per listed kind; the lines must come back in the same order, each tagged with
// its own kind text.
TEST_F(LogTest, LineLayoutPerKind) {
  const TQorLogInfo kinds[] = {sllInfo,  sllDebug, sllTrace, sllWarning, sllError,
                               sllSQL,   sllDB,    sllHTTP,  sllServiceCall, sllUserAuth,
                               sllCustom4, sllDDDInfo, sllMonitoring};
  for (TQorLogInfo kind : kinds) Log().Log(kind, "text of a line");
  std::vector<RawUTF8> lines = Lines();
  // An equal count shows that no listed kind was filtered out at LOG_VERBOSE and that none of them
  // added extra lines.
  ASSERT_EQ(std::size(kinds), lines.size());
  for (size_t i = 0; i < lines.size(); i++)
    EXPECT_EQ("text of a line", Content(lines[i], kinds[i])) << "kind " << int(kinds[i]);
  // The file holds one CR per line, and nothing else separates them.
  RawUTF8 file = ReadFile(Log().FileName());
  // No LF anywhere in the file, header included.
  EXPECT_EQ(RawUTF8::npos, file.find('\n'));
  // The final CR proves the last line was ended too, not just the separators between lines.
  EXPECT_EQ('\r', file.back());
}

// Event lines end in CR LF once the family flag is set.
TEST_F(LogTest, EndOfLineCRLF) {
  fFamily->EndOfLineCRLF = true;
  Log().Log(sllInfo, "one");
  Log().Log(sllInfo, "two");
  Log().Flush(false);
  RawUTF8 file = ReadFile(Log().FileName());
  EXPECT_NE(RawUTF8::npos, file.find(" info  one\r\n"));
  // The last CR LF sits at the very end of the file, so the last event line was ended with the
  // pair.
  EXPECT_EQ(file.size() - 2, file.rfind("\r\n"));
  // The header lines keep their single CR.
  EXPECT_EQ(RawUTF8::npos, file.substr(0, file.find(" info ")).find('\n'));
}

// Each call form is paired by index with one entry of expected, covering escaping, templates,
// truncation, objects, exceptions and value pairs.
TEST_F(LogTest, ContentForms) {
  TPolyDerived poly;
  TPlainObject plain;
  std::runtime_error plainError("disk \"full\"");
  RawUTF8 hundred(100, 'x');
  // CR, LF and TAB each become one blank: "a\rb\nc\td" gives "a b c d".
  Log().Log(sllInfo, "a\rb\nc\td");                      // control bytes become blanks
  // Each % takes the next argument in order, and true is written as 1: "3 rows in People (1)".
  Log().Log(sllInfo, "% rows in % (%)", 3, "People", true);
  Log().Log(sllInfo, "tab\tin % template", 1);           // even in the template itself
  // With a limit of 10, the 100-character text keeps its first 10 characters and reports its full
  // length; "short" is below the limit and stays whole.
  Log().LogText(sllInfo, hundred, {}, 10);
  Log().LogText(sllInfo, "short", {}, 10);
  // A null object is written as Instance=nil.
  Log().Log(sllInfo, nullptr);
  // Object plus template: the class name with its address in Hex form, then a blank and the
  // formatted text.
  Log().Log(sllInfo, &poly, "Create %", "x");
  Log().Log(sllInfo, static_cast<const TPolyObject*>(&poly));  // the dynamic class is named
  Log().Log(sllInfo, &plain, "plain");
  // A std::exception becomes a JSON pair: the class name and address as the key, and what() as a
  // string value with its quotes escaped.
  Log().Log(sllError, plainError);
  // LogValue writes a "name":value JSON pair; strings are quoted and their inner quotes escaped.
  Log().LogValue(sllInfo, "count", 42);
  Log().LogValue(sllInfo, "name", "O\"Neil");
  Log().Log(sllInfo, "%", "percent alone");
  std::vector<RawUTF8> lines = Lines();
  const RawUTF8 expected[] = {
      "a b c d",
      "3 rows in People (1)",
      "tab in 1 template",
      "xxxxxxxxxx... (truncated) length=100",
      "short",
      "Instance=nil",
      "TPolyDerived(" + Hex(&poly) + ") Create x",
      "TPolyDerived(" + Hex(&poly) + ")",
      "TPlainObject(" + Hex(&plain) + ") plain",
      "\"runtime_error(" + Hex(&plainError) + ")\":\"disk \\\"full\\\"\"",
      "\"count\":42",
      "\"name\":\"O\\\"Neil\"",
      "percent alone",
  };
  ASSERT_EQ(std::size(expected), lines.size());
  for (size_t i = 0; i < lines.size(); i++)
    EXPECT_EQ(expected[i], Content(lines[i], i == 9 ? sllError : sllInfo)) << i;
}

TEST_F(LogTest, EQorExceptionIsWrittenAsAnObject) {
  // The message template is filled in when the exception is built, giving "missing People table".
  EORMException error("missing % table", "People");
  Log().Log(sllError, error);
  std::vector<RawUTF8> lines = Lines();
  ASSERT_EQ(1u, lines.size());
  RawUTF8 content = Content(lines[0], sllError);
  // Only the key up to the colon is compared exactly; the object after it is checked just for its
  // Message property.
  RawUTF8 prefix = "\"EORMException(" + Hex(&error) + ")\":";
  EXPECT_EQ(prefix, content.substr(0, prefix.size()));
  EXPECT_NE(RawUTF8::npos, content.find("\"Message\":\"missing People table\"")) << content;
}

// Without a template the object is written as JSON keyed by its name and address; with a template,
// only the name, the address and the text appear.
TEST_F(LogTest, ObjectsThatWriteThemselvesAreWrittenAsJSON) {
  TSerializable object;
  Log().Log(sllInfo, &object);
  Log().Log(sllInfo, &object, "named");
  std::vector<RawUTF8> lines = Lines();
  ASSERT_EQ(2u, lines.size());
  RawUTF8 name = "TSerializable(" + Hex(&object) + ")";
  EXPECT_EQ("{\"" + name + "\":{\"Value\":1}}", Content(lines[0], sllInfo));
  EXPECT_EQ(name + " named", Content(lines[1], sllInfo));
}

TEST_F(LogTest, ContentThatRaisesStillEndsTheLineAndReleasesTheLock) {
  TSerializable object;
  object.Fail = true;
  // The exception reaches the caller, but the log still ends the half-written line, so the next
  // entry does not run into it.
  EXPECT_THROW(Log().Log(sllInfo, &object), EQorException);  // the caller gets the exception
  // Another thread can still log (the lock was released), on a line of its own.
  std::thread([&] { Log().Log(sllInfo, "next line"); }).join();
  std::vector<RawUTF8> lines = Lines();
  ASSERT_EQ(2u, lines.size());
  // The first line's content is left unchecked; only its stamp and kind must be well formed.
  Content(lines[0], sllInfo);
  EXPECT_EQ("next line", Content(lines[1], sllInfo));
}

TEST_F(LogTest, AnEchoListenerThatRaisesIsDroppedAndTheFileGoesOn) {
  int calls = 0;
  // The listener throws on its first call, which should drop it from the family.
  fFamily->EchoCustom = [&](TQorLogInfo, std::string_view) -> bool {
    calls++;
    throw std::runtime_error("console gone");
  };
  Log().Log(sllInfo, "one");
  Log().Log(sllInfo, "two");
  // One call in total: the second line was not handed to the dropped listener, yet the file still
  // got both lines.
  EXPECT_EQ(1, calls);
  std::vector<RawUTF8> lines = Lines();
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("two", Content(lines[1], sllInfo));
}

TEST_F(LogTest, DisabledKindsWriteNothingAndCostNoFormatting) {
  // Only sllError stays on, so the info and debug calls below must leave no trace in the file.
  fFamily->SetLevel({sllError});
  Log().Log(sllInfo, "not written %", 1);
  Log().Log(sllDebug, "not written");
  Log().Log(sllError, "written");
  EXPECT_FALSE(fFamily->IsLogged(sllInfo));
  EXPECT_TRUE(fFamily->IsLogged(sllError));
  std::vector<RawUTF8> lines = Lines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("written", Content(lines[0], sllError));
}

// SetLevel always switches enter and leave on or off together: setting either one brings in both,
// while sets without them, the empty set and LOG_VERBOSE come back unchanged.
TEST(TQorLogFamily, EnterAndLeaveAreAlwaysTogether) {
  TQorLogFamily family("TLevelLog", [](TQorLogFamily& f) { return std::make_unique<TQorLog>(f); });
  struct {
    TQorLogInfos set;
    TQorLogInfos expected;
  } cases[] = {
      {{sllLeave}, {sllEnter, sllLeave}},
      {{sllEnter}, {sllEnter, sllLeave}},
      {{sllInfo, sllLeave}, {sllInfo, sllEnter, sllLeave}},
      {{sllInfo}, {sllInfo}},
      {{}, {}},
      {LOG_VERBOSE, LOG_VERBOSE},
  };
  // Each case starts from the level the previous case left, so SetLevel must replace the whole set
  // rather than add to it.
  for (const auto& c : cases) {
    family.SetLevel(c.set);
    EXPECT_EQ(c.expected.Bits, family.Level().Bits) << std::hex << c.set.Bits;
  }
}

// A path gets a separator only when it lacks one; an empty path resets to the executable's folder.
TEST(TQorLogFamily, DestinationPathGetsATrailingSeparator) {
  TQorLogFamily family("TPathLog", [](TQorLogFamily& f) { return std::make_unique<TQorLog>(f); });
  EXPECT_EQ(QorLogExeInfo().Folder, family.DestinationPath());  // the executable's folder
  family.SetDestinationPath("/tmp/logs");
  EXPECT_EQ("/tmp/logs/", family.DestinationPath());
  family.SetDestinationPath("/tmp/other/");
  EXPECT_EQ("/tmp/other/", family.DestinationPath());
  family.SetDestinationPath("");
  EXPECT_EQ(QorLogExeInfo().Folder, family.DestinationPath());
}

// Eight threads ask for the TSQLLog family at the same time; every one must get the same object.
TEST(TQorLogFamily, OneFamilyPerClassEvenUnderConcurrentFirstUse) {
  std::vector<TQorLogFamily*> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) threads.emplace_back([&, i] { seen[i] = &TSQLLog::Family(); });
  for (auto& t : threads) t.join();
  for (auto* f : seen) EXPECT_EQ(seen[0], f);
  // Each log class has its own family, named after the class, and Add answers that family's
  // instance.
  EXPECT_NE(&TQorLog::Family(), &TSQLLog::Family());
  EXPECT_EQ("TSQLLog", TSQLLog::Family().QorLogClassName());
  EXPECT_EQ(TSQLLog::Family().QorLog(), TSQLLog::Add());
}

TEST(QorDBLog, StartsOnTQorLogUntilSwitched) {
  // A fresh process for the starting state: another test of this binary may have switched it.
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The child exits with 0 only when QorDBLog is still TQorLog's family.
  EXPECT_EXIT(std::exit(&QorDBLog() == &TQorLog::Family() ? 0 : 1), ::testing::ExitedWithCode(0),
              "");
  // Switched here, and put back for the tests that run after this one.
  TQorLogFamily& before = QorDBLog();
  SetQorDBLog(TSQLLog::Family());
  EXPECT_EQ(&TSQLLog::Family(), &QorDBLog());
  SetQorDBLog(before);
}

// Enter lines name the object and the method joined by a dot; lines inside a scope get one tab per
// open scope; a leave line sits at its enter line's depth and carries the elapsed time.
TEST_F(LogTest, ScopesWriteEnterAndLeaveLinesWithNesting) {
  TPolyDerived poly;
  {
    auto outer = fFamily->Enter(&poly, "Outer");
    Log().Log(sllInfo, "inside outer");
    {
      // The scope name is a template too: "Inner %" with 2 gives "Inner 2", written one tab deep
      // because the outer scope is open.
      auto inner = fFamily->Enter("Inner %", 2);
      // Logging through the scope handle is indented like logging through the instance: two tabs
      // inside both scopes.
      inner->Log(sllDebug, "inside inner");
    }
    Log().Log(sllInfo, "back in outer");
  }
  Log().Log(sllInfo, "outside");
  std::vector<RawUTF8> lines = Lines();
  ASSERT_EQ(8u, lines.size());
  // Elapsed time in the MicroSecToText form: seconds, milliseconds, microseconds.
  static const std::regex elapsed("^[0-9]{2}\\.[0-9]{3}\\.[0-9]{3}$");
  EXPECT_EQ("TPolyDerived(" + Hex(&poly) + ").Outer", Content(lines[0], sllEnter));
  EXPECT_EQ("\tinside outer", Content(lines[1], sllInfo));
  EXPECT_EQ("\tInner 2", Content(lines[2], sllEnter));
  EXPECT_EQ("\t\tinside inner", Content(lines[3], sllDebug));
  // The inner leave line is one tab deep, the depth of its enter line, not the two tabs of the
  // content inside it.
  RawUTF8 innerLeave = Content(lines[4], sllLeave);
  ASSERT_EQ('\t', innerLeave[0]);
  EXPECT_TRUE(std::regex_match(innerLeave.substr(1), elapsed)) << innerLeave;
  EXPECT_EQ("\tback in outer", Content(lines[5], sllInfo));
  EXPECT_TRUE(std::regex_match(Content(lines[6], sllLeave), elapsed)) << lines[6];
  EXPECT_EQ("outside", Content(lines[7], sllInfo));
}

// A scope handle is reference counted: the leave line is written only when the last reference
// goes, and lines keep the scope's indentation until then.
TEST_F(LogTest, AScopeReferencedTwiceEntersAndLeavesOnce) {
  IQorLogPtr kept;
  {
    auto scope = fFamily->Enter("Shared");
    kept = scope;  // second reference
    Log().Log(sllInfo, "first dropped next");
  }
  Log().Log(sllInfo, "still inside");
  // Dropping the last reference is what writes the leave line.
  kept.reset();
  std::vector<RawUTF8> lines = Lines();
  ASSERT_EQ(4u, lines.size());
  EXPECT_EQ("Shared", Content(lines[0], sllEnter));
  EXPECT_EQ("\tfirst dropped next", Content(lines[1], sllInfo));
  EXPECT_EQ("\tstill inside", Content(lines[2], sllInfo));
  Content(lines[3], sllLeave);
}

// With enter and leave both off, Enter writes no line and adds no indentation; the handle just
// points at the log instance.
TEST_F(LogTest, ScopesOffGiveAPlainHandle) {
  fFamily->SetLevel({sllInfo});
  {
    auto scope = fFamily->Enter("Nothing");
    scope->Log(sllInfo, "through the handle");
    EXPECT_EQ(&Log(), &scope->Instance());
  }
  std::vector<RawUTF8> lines = Lines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("through the handle", Content(lines[0], sllInfo));  // no indentation
}

TEST_F(LogTest, UnnamedScopeWritesTheCallerAddress) {
  { auto scope = fFamily->Enter(); }
  std::vector<RawUTF8> lines = Lines();
  ASSERT_EQ(2u, lines.size());
  EXPECT_TRUE(std::regex_search(Content(lines[0], sllEnter), std::regex("^[0-9A-F]{8,16} ")))
      << lines[0];
}

// Seconds take two digits and are capped at 99 while the sub-second digits are kept: 100000000 µs
// is 100 s and gives "99.000.000"; 3600000123 µs is 3600 s plus 123 µs and gives "99.000.123".
TEST(MicroSecToText, Forms) {
  struct {
    uint64_t us;
    const char* text;
  } cases[] = {{0, "00.000.000"},          {1, "00.000.001"},
               {1234567, "01.234.567"},    {59999999, "59.999.999"},
               {99999999, "99.999.999"},   {100000000, "99.000.000"},  // capped at 99 s
               {3600000123, "99.000.123"}};
  for (const auto& c : cases) EXPECT_EQ(c.text, MicroSecToText(c.us)) << c.us;
}

TEST(CurrentLogTimeText, SeventeenCharactersEndingInSixteenthsOfASecond) {
  static const std::regex stamp("^[0-9]{8} [0-9]{8}$");
  // i & 1 alternates between UTC and local stamps over 2000 calls.
  for (int i = 0; i < 2000; i++) {
    RawUTF8 text = CurrentLogTimeText(i & 1);
    ASSERT_TRUE(std::regex_match(text, stamp)) << text;
    ASSERT_LE(std::stoi(text.substr(15, 2)), 62) << text;
  }
}

// The date and time part is kept from one line to the next: it must still follow the clock
// as seconds pass, for UTC and local stamps alike.
TEST(CurrentLogTimeText, FollowsTheClockAcrossSeconds) {
  // Builds, from a time_t, the same "YYYYMMDD HHMMSS" text as the first 15 characters of a log
  // stamp.
  auto format = [](time_t t, bool local) {
    std::tm parts;
    if (local)
      localtime_r(&t, &parts);
    else
      gmtime_r(&t, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d %H%M%S", &parts);
    return RawUTF8(text);
  };
  for (int round = 0; round < 6; round++) {
    for (bool local : {false, true}) {
      // Clock reads before and after the stamp bracket it; fixed-width digits compare as text in
      // the same order as the times they show.
      const RawUTF8 before = format(std::time(nullptr), local);
      const RawUTF8 stamp = CurrentLogTimeText(local).substr(0, 15);
      const RawUTF8 after = format(std::time(nullptr), local);
      EXPECT_LE(before, stamp) << "local=" << local;
      EXPECT_LE(stamp, after) << "local=" << local;
    }
    // Six rounds of 400 ms span about 2.4 s, so the stamp's date and time part must change at
    // least once.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
}

// High-resolution stamps are 16 hex digits, one shorter than the normal stamp, so the kind text
// starts at offset 16.
TEST_F(LogTest, HighResolutionStampsAreSixteenHexDigits) {
  fFamily->HighResolutionTimeStamp = true;
  // An error line now gets the open scopes listed on a line of their own before it.
  fFamily->LevelStackTrace = {sllError};
  {
    // An empty instance gives an enter line with the bare name "Pending".
    auto scope = fFamily->Enter(TQorLogInstance(), "Pending");
    // Turning enter and leave off while the scope is open means no leave line is written, yet
    // later lines keep the scope's indentation.
    fFamily->SetLevel({sllInfo, sllError});  // scopes stay open, but enter lines are now off
    Log().Log(sllInfo, "hi");
    Log().Log(sllError, "failed");
  }
  std::vector<RawUTF8> lines = Lines();
  ASSERT_EQ(4u, lines.size());
  static const std::regex stamp("^[0-9A-F]{16}$");
  for (size_t i : {0, 1, 3}) EXPECT_TRUE(std::regex_match(lines[i].substr(0, 16), stamp)) << lines[i];
  EXPECT_EQ(" info  \thi", lines[1].substr(16));
  // An error line lists the open scopes first, lined up under the content (i + 23 blanks).
  EXPECT_EQ(RawUTF8(23, ' ') + "Pending", lines[2]);
  // 14 characters cover the kind text, the tab and "failed"; the appended trace after them is left
  // unchecked.
  EXPECT_EQ(" ERROR \tfailed", lines[3].substr(16, 14));
}

TEST_F(LogTest, StackTraceKindsGetATrace) {
  fFamily->LevelStackTrace = {sllError};
  Log().Log(sllError, "with trace");
  Log().Log(sllWarning, "without");
  std::vector<RawUTF8> lines = Lines();
  ASSERT_EQ(2u, lines.size());
  // The trace is the text "stack trace API " followed by one or more hex addresses, each ending
  // with a blank.
  EXPECT_TRUE(std::regex_match(Content(lines[0], sllError),
                               std::regex("^with trace stack trace API ([0-9A-F]{8,16} )+$")))
      << lines[0];
  EXPECT_EQ("without", Content(lines[1], sllWarning));
  // StackTraceLevel 0 stops traces even for kinds that are still in LevelStackTrace.
  fFamily->StackTraceLevel = 0;  // disables traces
  Log().Log(sllError, "no trace");
  lines = Lines();
  EXPECT_EQ("no trace", Content(lines.back(), sllError));
}

TEST_F(LogTest, LastErrorLinesNameTheSystemErrorAndKeepIt) {
  errno = ENOENT;
  // An sllLastError line appends the system message for errno in quotes and its number: ENOENT
  // gives "No such file or directory" (2), followed by a blank.
  Log().Log(sllLastError, "opening %", "x.db3");
  // errno must still hold ENOENT after the call, so a caller can read it after logging.
  EXPECT_EQ(ENOENT, errno);
  std::vector<RawUTF8> lines = Lines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("opening x.db3 \"No such file or directory\" (2) ", Content(lines[0], sllLastError));
}

TEST_F(LogTest, LogLinesSplitsTrimsAndSkips) {
  // LogLines splits on CR and LF, trims blanks and tabs, skips empty lines and skips lines that
  // begin with "#" once trimmed, so "#Another" goes too.
  Log().LogLines(sllInfo, "  first  \r\n\r\n# comment\n\tsecond\n#Another\nthird", {}, "#");
  std::vector<RawUTF8> lines = Lines();
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ("first", Content(lines[0], sllInfo));
  EXPECT_EQ("second", Content(lines[1], sllInfo));
  EXPECT_EQ("third", Content(lines[2], sllInfo));
}

TEST_F(LogTest, ThreadNameLineAndContextReuse) {
  Log().LogThreadName("worker \"1\"");
  std::vector<RawUTF8> lines = Lines();
  ASSERT_EQ(1u, lines.size());
  char id[16];
  // The id is the kernel thread id as 8 uppercase hex digits; quotes in the name are escaped as in
  // JSON.
  std::snprintf(id, sizeof id, "%08X", static_cast<unsigned>(gettid()));
  EXPECT_EQ(RawUTF8("SetThreadName ") + id + "=worker \\\"1\\\"", Content(lines[0], sllInfo));

  // A thread that ends leaves its context to the next new thread.
  uint32_t before = Log().ThreadContextCount();
  // The first new thread takes a fresh context; NotifyThreadEnded hands it back when the thread is
  // done.
  std::thread([&] {
    Log().Log(sllInfo, "first thread");
    Log().NotifyThreadEnded();
  }).join();
  uint32_t afterFirst = Log().ThreadContextCount();
  // The second thread reuses the freed context, so the count stays where the first thread left it.
  std::thread([&] {
    Log().Log(sllInfo, "second thread");
    Log().NotifyThreadEnded();
  }).join();
  EXPECT_EQ(before + 1, afterFirst);
  EXPECT_EQ(afterFirst, Log().ThreadContextCount());
}

TEST_F(LogTest, SetCurrentThreadNameNamesTheThreadForTheSystemAndTheLog) {
  // Logged first so the naming line from the worker becomes the second event line.
  Log().Log(sllInfo, "instance exists");
  pid_t worker = 0;
  char systemName[32] = {};
  std::thread([&] {
    worker = gettid();
    // The full name goes to the log, while the system keeps only what fits in its name buffer.
    SetCurrentThreadName("HTTP worker number 12");
    pthread_getname_np(pthread_self(), systemName, sizeof systemName);
  }).join();
  EXPECT_STREQ("HTTP worker num", systemName);  // the kernel keeps 15 bytes
  std::vector<RawUTF8> lines = Lines();
  ASSERT_EQ(2u, lines.size());
  char id[16];
  std::snprintf(id, sizeof id, "%08X", static_cast<unsigned>(worker));
  EXPECT_EQ(RawUTF8("SetThreadName ") + id + "=HTTP worker number 12", Content(lines[1], sllInfo));
}

// After a plain Log call the line is still buffered and absent from the file.
TEST_F(LogTest, AutoFlushWritesBufferedLinesPeriodically) {
  Log().Log(sllInfo, "waiting in the buffer");
  RawUTF8 name = Log().FileName();
  EXPECT_EQ(RawUTF8::npos, ReadFile(name).find("waiting in the buffer"));
  // Once a timeout is set, buffered lines reach the file with no explicit Flush; the file is
  // polled every 100 ms for up to 5 s.
  fFamily->SetAutoFlushTimeOut(1);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (ReadFile(name).find("waiting in the buffer") == RawUTF8::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NE(RawUTF8::npos, ReadFile(name).find("waiting in the buffer"));
  fFamily->SetAutoFlushTimeOut(0);
}

TEST_F(LogTest, ThreadMarksIdentifyThreads) {
  // Each line now carries a three-character thread mark between the stamp and the kind text.
  fFamily->PerThreadLog = ptIdentifiedInOnFile;
  Log().Log(sllInfo, "main");
  std::thread([&] { Log().Log(sllInfo, "other"); }).join();
  std::vector<RawUTF8> lines = Lines();
  ASSERT_EQ(2u, lines.size());
  // Context index as three characters of 6 bits + 32: 1 is "  !", 2 is "  \"".
  EXPECT_EQ("  ! info  main", lines[0].substr(17));
  EXPECT_EQ("  \" info  other", lines[1].substr(17));
}

// Four threads each open a scope and write 400 lines; every line must arrive whole, one tab deep,
// and in its own thread's order.
TEST_F(LogTest, LinesFromSeveralThreadsNeverInterleave) {
  const int kThreads = 4, kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&, t] {
      auto scope = fFamily->Enter("T%", t);
      for (int i = 0; i < kLines; i++)
        Log().Log(sllInfo, "thread % line % ..........................................", t, i);
    });
  for (auto& thread : threads) thread.join();
  std::vector<RawUTF8> lines = Lines();
  // Each thread writes its 400 lines plus one enter and one leave line.
  ASSERT_EQ(static_cast<size_t>(kThreads * (kLines + 2)), lines.size());
  std::vector<int> next(kThreads, 0);
  static const std::regex line(
      "^\tthread ([0-9]) line ([0-9]+) \\.{42}$");
  for (const RawUTF8& l : lines) {
    // The kind text sits at positions 17 to 23; enter and leave lines are skipped because only
    // content lines carry the counters.
    RawUTF8 kind = l.substr(17, 7);
    if (kind == LOG_LEVEL_TEXT[sllEnter] || kind == LOG_LEVEL_TEXT[sllLeave]) continue;
    std::smatch m;
    RawUTF8 content = Content(l, sllInfo);
    // One tab even with four scopes open at once shows that indentation is tracked per thread.
    ASSERT_TRUE(std::regex_match(content, m, line)) << l;  // whole, and one tab deep
    int t = std::stoi(m[1]);
    EXPECT_EQ(next[t]++, std::stoi(m[2]));  // each thread's lines in order
  }
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(kLines, next[t]);
}

// Console echo goes to a file descriptor the test reads back.
class EchoTest : public LogTest {
 protected:
  // The console handle is a regular file in the test folder, so the echo can be read back byte for
  // byte.
  void SetUp() override {
    LogTest::SetUp();
    fEchoFile = (fFolder / "console.txt").string();
    fFamily->ConsoleHandle = open(fEchoFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fFamily->ConsoleHandle, 0);
  }
  void TearDown() override {
    // The handle is closed before the base TearDown removes the folder that holds the file.
    close(fFamily->ConsoleHandle);
    LogTest::TearDown();
  }
  RawUTF8 fEchoFile;
};

// Each echoed line is wrapped in its kind's colour and reset with \x1b[39m after the line end;
// light gray is the default colour, so it gets neither escape.
TEST_F(EchoTest, LinesAreEchoedInTheirKindsColour) {
  fFamily->SetEchoToConsole(LOG_VERBOSE);
  Log().Log(sllInfo, "white");
  Log().Log(sllDebug, "normal");
  Log().Log(sllError, "red");
  Log().Log(sllSQL, "brown");
  std::vector<RawUTF8> lines = Lines();
  ASSERT_EQ(4u, lines.size());
  // The header never reaches the console; each line does, with the platform's line end.
  RawUTF8 expected = "\x1b[97m" + lines[0] + "\n\x1b[39m" +  // ccWhite, back to normal
                     lines[1] + "\n" +                       // ccLightGray: no escape at all
                     "\x1b[91m" + lines[2] + "\n\x1b[39m" +  // ccLightRed
                     "\x1b[33m" + lines[3] + "\n\x1b[39m";   // ccBrown
  EXPECT_EQ(expected, ReadFile(fEchoFile));
}

// Only kinds in the echo set reach the console, and with colours off the line goes out without any
// escape codes.
TEST_F(EchoTest, OnlyEchoedKindsReachTheConsoleAndColoursCanBeOff) {
  fFamily->SetEchoToConsole({sllError});
  fFamily->ConsoleColors = false;
  Log().Log(sllInfo, "file only");
  Log().Log(sllError, "both");
  std::vector<RawUTF8> lines = Lines();
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ(lines[1] + "\n", ReadFile(fEchoFile));
}

// Far more lines than one console write carries, with direct console text between them: every
// line arrives once, whole, in the order it was logged.
TEST_F(EchoTest, ManyLinesAndDirectTextKeepTheirOrder) {
  fFamily->SetEchoToConsole(LOG_VERBOSE);
  fFamily->ConsoleColors = false;
  const RawUTF8 filler(90, 'y');
  // 2000 lines of about 125 bytes each, with five banners at every 400th line.
  constexpr int kLines = 2000;  // about 250 KB: several chunks, well inside the queue's bound
  for (int i = 0; i < kLines; i++) {
    // Direct text written to the same handle must land exactly between the echoed lines around it,
    // so the echo queue and direct writes keep one order.
    if (i % 400 == 0) QorLogConsoleWrite(fFamily->ConsoleHandle, FormatUTF8("banner %\n", i));
    Log().Log(sllInfo, "line % %", i, filler);
  }
  std::vector<RawUTF8> lines = Lines();
  ASSERT_EQ(static_cast<size_t>(kLines), lines.size());
  RawUTF8 expected;
  for (int i = 0; i < kLines; i++) {
    if (i % 400 == 0) expected += FormatUTF8("banner %\n", i);
    expected += lines[static_cast<size_t>(i)] + "\n";
  }
  EXPECT_EQ(expected, ReadFile(fEchoFile));
}

// The custom echo gets each line with its kind, including the enter and leave lines of an empty
// scope; its text equals the file line without the line end.
TEST_F(EchoTest, CustomEchoGetsEveryLineWithItsKind) {
  std::vector<std::pair<TQorLogInfo, RawUTF8>> seen;
  fFamily->EchoCustom = [&](TQorLogInfo level, std::string_view line) {
    seen.emplace_back(level, RawUTF8(line));
    return true;
  };
  { auto scope = fFamily->Enter("Scope"); }
  Log().Log(sllWarning, "careful");
  std::vector<RawUTF8> lines = Lines();
  ASSERT_EQ(3u, seen.size());
  EXPECT_EQ(sllEnter, seen[0].first);
  EXPECT_EQ(sllLeave, seen[1].first);
  EXPECT_EQ(sllWarning, seen[2].first);
  for (size_t i = 0; i < 3; i++) EXPECT_EQ(lines[i], seen[i].second);
}

// A console that nobody reads: logging threads must go on, the lines that do not fit the
// bounded queue are dropped and counted, and the queue drains once the console is read again.
TEST_F(LogTest, ConsoleThatIsNotReadNeverHoldsALoggingThread) {
  // A pipe whose read end is not read yet: once its buffer is full, a write to it would block.
  int pipeEnds[2];
  ASSERT_EQ(0, pipe(pipeEnds));
  fFamily->ConsoleHandle = pipeEnds[1];
  fFamily->SetEchoToConsole(LOG_VERBOSE);
  // The dropped counter is read first because it is shared across the process; only its growth is
  // checked.
  const uint64_t droppedBefore = QorLogConsoleEchoDropped();
  const RawUTF8 text(1000, 'x');
  std::promise<void> done;
  std::thread writer([&] {
    // Far more than the pipe and the queue hold together.
    for (int i = 0; i < 4000; i++) Log().Log(sllInfo, text);
    done.set_value();
  });
  // The writer must finish within 120 s even though nobody reads the console, so echo must never
  // make a logging thread wait.
  const bool finished =
      done.get_future().wait_for(std::chrono::seconds(120)) == std::future_status::ready;
  EXPECT_TRUE(finished) << "a logging thread waited for the console";
  EXPECT_GT(QorLogConsoleEchoDropped(), droppedBefore);
  // Read the console until everything queued went out, then end it.
  std::thread reader([&] {
    char buffer[65536];
    while (read(pipeEnds[0], buffer, sizeof buffer) > 0) {
    }
  });
  // With the reader draining the pipe, QorLogConsoleEchoDrain reports whether the queue emptied
  // within 120 s.
  EXPECT_TRUE(QorLogConsoleEchoDrain(std::chrono::seconds(120)));
  writer.join();
  // Closing the write end makes the reader's next read return 0, which ends its loop.
  close(pipeEnds[1]);
  reader.join();
  close(pipeEnds[0]);
  // Turns echo off so the family, which stays alive, does not echo into the closed pipe.
  fFamily->SetEchoToConsole({});
}

// An object whose text takes a while (here: until another thread has logged) is written
// without holding the log lock, so other threads keep logging meanwhile.
class TWaitingSerializable : public TJSONSerializable {
 public:
  std::mutex Lock;
  std::condition_variable Changed;
  bool OtherLogged = false;
  bool SawOther = false;
  void WriteJSONProperties(TJSONSerializer& writer,
                           TTextWriterWriteObjectOptions options) const override {
    // The override is const, so the wait state is reached through a cast.
    auto* self = const_cast<TWaitingSerializable*>(this);
    std::unique_lock<std::mutex> lock(self->Lock);
    // wait_for with a predicate answers the predicate's value when it returns: true only if
    // OtherLogged was set before the timeout.
    self->SawOther =
        self->Changed.wait_for(lock, std::chrono::seconds(60), [&] { return OtherLogged; });
    writer.AddString("\"Waited\":1,");
  }
};

TEST_F(LogTest, LinesAreComposedOutsideTheLogLock) {
  // A family of its own whose instance is a TSQLLog, configured like the fixture's family.
  auto* family = new TQorLogFamily("TComposeLog", [](TQorLogFamily& f) -> std::unique_ptr<TQorLog> {
    return std::make_unique<TSQLLog>(f);  // writes objects through the JSON serializer
  });
  family->SetDestinationPath(fFolder.string());
  family->SetLevel(LOG_VERBOSE);
  family->LevelStackTrace = TQorLogInfos();
  TWaitingSerializable slow;
  // One thread composes the slow object while the other logs a line and then releases the wait.
  std::thread composer([&] { family->QorLog()->Log(sllInfo, &slow); });
  std::thread other([&] {
    family->QorLog()->Log(sllInfo, "meanwhile");
    std::lock_guard<std::mutex> lock(slow.Lock);
    slow.OtherLogged = true;
    slow.Changed.notify_all();
  });
  composer.join();
  other.join();
  // SawOther is true only if "meanwhile" was logged while the object was still being composed.
  EXPECT_TRUE(slow.SawOther);
  family->QorLog()->Flush(false);
  const RawUTF8 file = ReadFile(family->QorLog()->FileName());
  // Lines are ordered as they were finished: the quick one first, each whole.
  const size_t quick = file.find(" info  meanwhile\r");
  const size_t waited = file.find("\"Waited\":1");
  EXPECT_NE(RawUTF8::npos, quick);
  EXPECT_NE(RawUTF8::npos, waited);
  // The quick line comes first in the file, since each line is placed when it is finished, not
  // when it was started.
  EXPECT_LT(quick, waited);
}

// Names are matched without regard to case and surrounding blanks, "errors" stands for a group of
// kinds, and a list is joined by commas; an empty text, a trailing comma, an unknown name, a
// semicolon or "none" mixed with other names all fail.
TEST(QorLogInfosFromText, Forms) {
  struct {
    const char* text;
    bool ok;
    TQorLogInfos kinds;
  } cases[] = {
      {"all", true, LOG_VERBOSE},
      {" ALL ", true, LOG_VERBOSE},
      {"none", true, TQorLogInfos()},
      {"errors", true,
       {sllError, sllLastError, sllException, sllExceptionOS, sllFail, sllDDDError}},
      {"info", true, {sllInfo}},
      {"info, SQL,error", true, {sllInfo, sllSQL, sllError}},
      {"servicecall,servicereturn,monitoring", true,
       {sllServiceCall, sllServiceReturn, sllMonitoring}},
      {"enter", true, {sllEnter}},  // the leave kind is added by SetLevel, not here
      {"", false, {}},
      {"info,", false, {}},
      {"verbose", false, {}},
      {"info;sql", false, {}},
      {"none,info", false, {}},
  };
  for (const auto& c : cases) {
    // Starting from {sllCustom1} shows that a failed parse leaves the set untouched.
    TQorLogInfos kinds({sllCustom1});  // unchanged on failure
    EXPECT_EQ(c.ok, QorLogInfosFromText(c.text, kinds)) << c.text;
    EXPECT_EQ(c.ok ? c.kinds.Bits : TQorLogInfos({sllCustom1}).Bits, kinds.Bits) << c.text;
  }
  // Every kind from 1 to 31 must parse back from its own name to a set holding just that kind.
  for (int kind = 1; kind < 32; kind++) {
    TQorLogInfos kinds;
    const RawUTF8 name(QorLogInfoName(static_cast<TQorLogInfo>(kind)));
    ASSERT_TRUE(QorLogInfosFromText(name, kinds)) << name;
    EXPECT_EQ(TQorLogInfos({static_cast<TQorLogInfo>(kind)}).Bits, kinds.Bits) << name;
  }
}

// Light gray maps to the default foreground code 39 and the bright colours to the 9x codes;
// LOGCOLORS gives each kind its colour.
TEST(ConsoleColorAnsi, MapsTheSixteenColours) {
  EXPECT_EQ("\x1b[30m", ConsoleColorAnsi(ccBlack));
  EXPECT_EQ("\x1b[39m", ConsoleColorAnsi(ccLightGray));
  EXPECT_EQ("\x1b[32m", ConsoleColorAnsi(ccGreen));
  EXPECT_EQ("\x1b[96m", ConsoleColorAnsi(ccLightCyan));
  EXPECT_EQ("\x1b[97m", ConsoleColorAnsi(ccWhite));
  EXPECT_EQ(ccGreen, LOGCOLORS[sllEnter]);
  EXPECT_EQ(ccLightRed, LOGCOLORS[sllError]);
  EXPECT_EQ(ccLightBlue, LOGCOLORS[sllMonitoring]);
}

}  // namespace
}  // namespace tarkun
