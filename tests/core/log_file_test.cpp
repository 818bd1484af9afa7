// Log files: naming, the header block, opening with fallback names, folders that cannot be
// written, rotation into QorLZ-compressed files, and archiving.
#include "core/log_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "core/log_internal.h"
#include "tests/core/log_test_files.h"

// Declares the process environment array so the header test can compare the third header line
// against one built from this process's real environment.
extern char** environ;

namespace tarkun {
namespace {

using tarkun::testing::ReadFile;
using tarkun::testing::SplitCR;

namespace fs = std::filesystem;

// Writes the bytes as given, with no newline translation. The stream closes at the end of the
// scope, so the file is complete before the caller logs against it or reads it.
void WriteFile(const RawUTF8& name, const RawUTF8& content) {
  std::ofstream out(name, std::ios::binary);
  out << content;
}

// tm_year counts from 1900 and tm_mon from zero, so Moment(2026, 12, 14, 10, 55, 16) gives tm_year
// 126 and tm_mon 11. The fields not set here stay zero.
std::tm Moment(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

// Gives each test its own empty temporary folder and a verbose family whose echo gathers every
// echoed line in fEchoed, so tests can compare what reached the console with what reached the
// file.
class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test name keep concurrent runs and different tests out of each other's
    // folders. The trailing slash lets file names be built by plain concatenation, as in fFolder +
    // "append.log".
    fFolder = (fs::temp_directory_path() /
               ("vardex-logfile-test-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                  .string() +
              "/";
    // Clears leftovers of an earlier run that had the same pid and test name.
    fs::remove_all(fFolder);
    fs::create_directories(fFolder);
    fFamily = NewFamily();
  }
  void TearDown() override { fs::remove_all(fFolder); }

  TQorLogFamily* NewFamily() {
    // Families live until the process ends: each test leaks its own.
    auto* family = new TQorLogFamily("TFileLog", [](TQorLogFamily& f) {
      return std::make_unique<TQorLog>(f);
    });
    family->SetDestinationPath(fFolder);
    family->SetLevel(LOG_VERBOSE);
    // No level produces a stack trace, so the line counts asserted in the tests stay fixed.
    family->LevelStackTrace = TQorLogInfos();
    // The lambda captures this, so it is only usable while the fixture lives. Lines are stored in
    // the order they are echoed.
    family->EchoCustom = [this](TQorLogInfo, std::string_view line) {
      fEchoed.emplace_back(line);
      return true;
    };
    return family;
  }
  // A fixed name: a rotation limit in force leaves the date-time out.
  void FixedName(const char* name) {
    // At 100000 KB no test gets near the size limit, so the file never rotates and keeps the plain
    // name "<name>.log".
    fFamily->CustomFileName = name;
    fFamily->RotateFileCount = 1;
    fFamily->RotateFileSizeKB = 100000;
  }
  // Returns the calling thread's log. In one-file-per-thread mode, calls from different threads
  // can give different instances.
  TQorLog& Log() { return *fFamily->QorLog(); }

  RawUTF8 fFolder;
  TQorLogFamily* fFamily = nullptr;
  std::vector<RawUTF8> fEchoed;
};

TEST(QorLogComputeFileName, Forms) {
  TQorLogFamily family("TNameLog", [](TQorLogFamily& f) { return std::make_unique<TQorLog>(f); });
  TQorLogExeInfo exe;
  exe.ProgramName = "server";
  exe.Host = "box";
  family.SetDestinationPath("F");
  std::tm run = Moment(2026, 12, 14, 10, 55, 16);
  // 14 December 2026 at 10:55:16 gives "20261214 105516". With false as the fourth argument the
  // date-time stays, and the thread id 77 is ignored outside one-file-per-thread mode.
  EXPECT_EQ("F/server 20261214 105516.log", QorLogComputeFileName(family, exe, run, false, 77));
  // A run starting at exactly 00:00:00 keeps only the date, while 00:00:01 in the next case keeps
  // the time as well.
  EXPECT_EQ("F/server 20261214.log",
            QorLogComputeFileName(family, exe, Moment(2026, 12, 14, 0, 0, 0), false, 77));
  EXPECT_EQ("F/server 20261214 000001.log",
            QorLogComputeFileName(family, exe, Moment(2026, 12, 14, 0, 0, 1), false, 77));
  // true as the fourth argument, the case where a rotation limit is in force, leaves the date-time
  // part out entirely.
  EXPECT_EQ("F/server.log", QorLogComputeFileName(family, exe, run, true, 77));
  family.IncludeComputerNameInFileName = true;
  EXPECT_EQ("F/server (box) 20261214 105516.log",
            QorLogComputeFileName(family, exe, run, false, 77));
  family.CustomFileName = "custom";  // replaces the program name and the computer name
  family.DefaultExtension = ".txt";
  EXPECT_EQ("F/custom 20261214 105516.txt", QorLogComputeFileName(family, exe, run, false, 77));
  family.PerThreadLog = ptOneFilePerThread;
  // The thread id is appended only when PerThreadLog is ptOneFilePerThread.
  EXPECT_EQ("F/custom 20261214 105516 77.txt",
            QorLogComputeFileName(family, exe, run, false, 77));
}

// Only the file-name part is searched for a dot. The dot in "/a.b/" is not an extension, so
// "/a.b/x" just gets the new extension appended.
TEST(QorLogChangeFileExt, Forms) {
  EXPECT_EQ("/a/x.1.qorlz", QorLogChangeFileExt("/a/x.log", ".1.qorlz"));
  // Only ".log" is replaced, so the space and digits stay. This matches the busy-file fallback
  // name "busy-.log" seen below.
  EXPECT_EQ("/a/x 20261214 105516-.log", QorLogChangeFileExt("/a/x 20261214 105516.log", "-.log"));
  EXPECT_EQ("/a.b/x.1.qorlz", QorLogChangeFileExt("/a.b/x", ".1.qorlz"));
}

TEST(QorLogExeInfo, DescribesThisExecutable) {
  const TQorLogExeInfo& exe = QorLogExeInfo();
  // Depends on the test binary being named core_log_file_test.
  EXPECT_EQ("core_log_file_test", exe.ProgramName);
  EXPECT_EQ(exe.Folder + exe.ProgramName, exe.FileName);
  EXPECT_EQ('/', exe.Folder.back());
  EXPECT_EQ(RawUTF8(VARDEX_VERSION) + ".0", exe.VersionText);  // "3.0.0" gets its build number
  EXPECT_TRUE(std::regex_match(exe.ProgramFullSpec,
                               std::regex(".*/core_log_file_test [0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+ "
                                          "\\([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\)")))
      << exe.ProgramFullSpec;
  EXPECT_FALSE(exe.Host.empty());
  EXPECT_FALSE(exe.User.empty());
}

TEST(QorLogHeaderEnvironmentLine, EntriesSeparatedByTabsWithSecretsMasked) {
  char a[] = "PATH=/usr/bin", b[] = "=C:=hidden", c[] = "VARDEX_DB_PASSWORD=zorp8",
       d[] = "", e[] = "HOME=/root", f[] = "API_TOKEN=abc", g[] = "PWD=/work",
       h[] = "BASH_FUNC_f%%=() {\n\techo\n}";
  // Null-terminated like environ. The inputs check several rules at once. The entry starting with
  // '=' and the empty entry are dropped. The values of VARDEX_DB_PASSWORD and API_TOKEN become
  // ***. The newline and tab inside the function body each become a space, so "() {\n\techo\n}"
  // turns into "() {  echo }".
  char* environment[] = {a, b, c, d, e, f, g, h, nullptr};
  EXPECT_EQ(
      "Environment variables=PATH=/usr/bin\tVARDEX_DB_PASSWORD=***\tHOME=/root\tAPI_TOKEN=***\t"
      "PWD=/work\tBASH_FUNC_f%%=() {  echo }",
      QorLogHeaderEnvironmentLine(false, environment));
  // true as the first argument, which the rotation tests reach through NoEnvironmentVariable,
  // leaves only the label.
  EXPECT_EQ("Environment variables=", QorLogHeaderEnvironmentLine(true, environment));
  char* none[] = {nullptr};
  // An empty environment also gives only the label, with no trailing tab.
  EXPECT_EQ("Environment variables=", QorLogHeaderEnvironmentLine(false, none));
}

TEST(QorLogHeaderSystemLine, FieldOrderAndSeparators) {
  // Six fields in a fixed order, each separated by one space. Freq must match the shown constant
  // exactly.
  EXPECT_TRUE(std::regex_match(QorLogHeaderSystemLine(),
                               std::regex("Host=\\S+ User=\\S+ CPU=[0-9]+\\*[0-9]+-[0-9]+-[0-9]+:"
                                          "[0-9A-F]{26} OS=[0-9]+\\.[0-9]+=[0-9]+\\.[0-9]+\\.[0-9]+ "
                                          "Wow64=[01] Freq=1000000000")))
      << QorLogHeaderSystemLine();
}

TEST_F(LogFileTest, FreshFileStartsWithTheHeaderBlockWhichIsNotEchoed) {
  auto started = std::chrono::system_clock::now();
  Log().Log(sllInfo, "first event");
  Log().Flush(false);
  RawUTF8 name = Log().FileName();
  // Allows the file name with or without a time part, since a run started at exactly midnight
  // drops the time.
  EXPECT_TRUE(std::regex_match(
      name, std::regex(fFolder + "core_log_file_test [0-9]{8}( [0-9]{6})?\\.log")))
      << name;
  // Lines end with a bare '\r', which SplitCR splits on.
  std::vector<RawUTF8> lines = SplitCR(ReadFile(name));
  // Four header lines, one empty separator line, then the single event.
  ASSERT_EQ(6u, lines.size());
  EXPECT_EQ(QorLogExeInfo().ProgramFullSpec, lines[0]);
  EXPECT_EQ(QorLogHeaderSystemLine(), lines[1]);
  EXPECT_EQ(QorLogHeaderEnvironmentLine(false, environ), lines[2]);  // TAB-separated
  EXPECT_TRUE(std::regex_match(
      lines[3], std::regex("TFileLog 1\\.18\\.3447 FTS3 [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}")))
      << lines[3];
  EXPECT_EQ("", lines[4]);
  // Each event line starts with a 17-character stamp such as "20261214 10551600", followed by a
  // six-character level column, so substr(17) begins at the space before the level.
  EXPECT_EQ(" info  first event", lines[5].substr(17));
  // Header lines go only to the file. The console sees the event alone.
  ASSERT_EQ(1u, fEchoed.size());  // the event only
  EXPECT_EQ(lines[5], fEchoed[0]);
  (void)started;
  // The log carries request texts: other local users may not read it.
  EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write,
            fs::status(name).permissions() & fs::perms::all);
}

TEST_F(LogFileTest, AppendingToAFileWithContentMarksTheNewRun) {
  FixedName("append");
  fFamily->FileExistsAction = acAppend;
  // With acAppend and a fixed name, the existing "append.log" is kept and the new run is added
  // after its content.
  WriteFile(fFolder + "append.log", "earlier run\r");
  Log().Log(sllInfo, "second run");
  Log().Flush(false);
  std::vector<RawUTF8> lines = SplitCR(ReadFile(fFolder + "append.log"));
  ASSERT_EQ(7u, lines.size());
  EXPECT_EQ("earlier run", lines[0]);
  // The stamp is eight digits, a space, then eight more digits.
  static const std::regex stamp("[0-9]{8} [0-9]{8}");
  EXPECT_TRUE(std::regex_match(lines[1].substr(0, 17), stamp)) << lines[1];
  // A line of 50 '=' separates the runs. It and the repeated header that follows are written at
  // the "rotat" level, not as a bare header.
  EXPECT_EQ(" rotat " + RawUTF8(50, '='), lines[1].substr(17));
  EXPECT_EQ(" rotat " + QorLogExeInfo().ProgramFullSpec, lines[2].substr(17));
  EXPECT_EQ(" rotat " + QorLogHeaderSystemLine(), lines[3].substr(17));
  // Only the prefix is compared, because the environment differs from machine to machine.
  EXPECT_EQ(" rotat Environment variables=", lines[4].substr(17, 29));
  EXPECT_EQ(" rotat TFileLog 1.18.3447 FTS3 ", lines[5].substr(17, 31));
  EXPECT_EQ(" info  second run", lines[6].substr(17));
  // Those header lines are echoed as lines of a new run.
  ASSERT_EQ(6u, fEchoed.size());
  // Five "rotat" lines plus the event give six echoes. They are echoed in file order, starting
  // with the separator.
  EXPECT_EQ(lines[1], fEchoed[0]);
}

TEST_F(LogFileTest, OverwriteReplacesAnUnusedFile) {
  // FileExistsAction is left at its default here. The test expects an existing file that no other
  // run holds to be replaced, so the text must start with the header.
  FixedName("over");
  WriteFile(fFolder + "over.log", "stale content that must go\r");
  Log().Log(sllInfo, "fresh");
  Log().Flush(false);
  RawUTF8 text = ReadFile(fFolder + "over.log");
  EXPECT_EQ(RawUTF8::npos, text.find("stale"));
  EXPECT_EQ(0u, text.find(QorLogExeInfo().ProgramFullSpec));
}

TEST_F(LogFileTest, AFileInUseByAnotherRunGetsTheNextName) {
  FixedName("busy");
  RawUTF8 busy = fFolder + "busy.log";
  WriteFile(busy, "the other run's line\r");
  // A separate descriptor is needed because flock locks belong to the open file description. The
  // logger's own open therefore conflicts even inside this process.
  int other = open(busy.c_str(), O_RDWR);
  ASSERT_EQ(0, flock(other, LOCK_EX | LOCK_NB));  // held like a running server holds it
  auto started = std::chrono::steady_clock::now();
  Log().Log(sllInfo, "second run");
  auto waited = std::chrono::steady_clock::now() - started;
  Log().Flush(false);
  // The fallback inserts '-' before ".log" rather than picking a numbered or dated name.
  EXPECT_EQ(fFolder + "busy-.log", Log().FileName());
  EXPECT_EQ("the other run's line\r", ReadFile(busy));  // neither deleted nor touched
  EXPECT_NE(RawUTF8::npos, ReadFile(fFolder + "busy-.log").find(" info  second run\r"));
  EXPECT_GE(waited, std::chrono::milliseconds(900));  // 10 attempts 100 ms apart
  close(other);
}

// Three folders that cannot be written: one under /proc where nothing can be created, a path
// through a regular file, and a missing two-level path that the logger is expected not to create.
TEST_F(LogFileTest, AnUnwritableFolderDoesNotStopLogging) {
  WriteFile(fFolder + "plainfile", "x");
  for (const RawUTF8& folder : {RawUTF8("/proc/vardex-no-such-folder/"), fFolder + "plainfile/",
                                fFolder + "missing/deeper/"}) {
    // Reset per folder so the three-echo count applies to each family on its own.
    fEchoed.clear();
    TQorLogFamily* family = NewFamily();
    family->SetDestinationPath(folder);
    auto started = std::chrono::steady_clock::now();
    family->QorLog()->Log(sllError, "still logged");
    { auto scope = family->Enter("Scope"); }
    family->QorLog()->Flush(true);
    // Unlike the locked-file case, which waits at least 900 ms, a folder that cannot be written
    // must fail within 500 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500))
        << folder << ": a folder that cannot be written is not worth waiting for";
    EXPECT_EQ(0, family->QorLog()->FileSize()) << folder;
    ASSERT_EQ(3u, fEchoed.size()) << folder;  // the console still gets every line
    EXPECT_EQ(" ERROR still logged", fEchoed[0].substr(17));
  }
}

TEST_F(LogFileTest, OneFilePerThread) {
  fFamily->PerThreadLog = ptOneFilePerThread;
  TQorLog* mine = fFamily->QorLog();
  TQorLog* other = nullptr;
  pid_t otherId = 0;
  // The thread is joined before the main thread logs, so the other instance has logged and flushed
  // by the time the files are read.
  std::thread([&] {
    other = fFamily->QorLog();
    // The kernel thread id is what the one-file-per-thread name ends with, like the 77 in the
    // naming test.
    otherId = gettid();
    other->Log(sllInfo, "from the other thread");
    other->Flush(false);
  }).join();
  mine->Log(sllInfo, "from the main thread");
  mine->Flush(false);
  ASSERT_NE(mine, other);
  EXPECT_EQ(mine, fFamily->QorLog());  // the same instance again for the same thread
  EXPECT_TRUE(std::regex_match(other->FileName(),
                               std::regex(".* " + std::to_string(otherId) + "\\.log")))
      << other->FileName();
  EXPECT_NE(RawUTF8::npos, ReadFile(other->FileName()).find("from the other thread"));
  EXPECT_EQ(RawUTF8::npos, ReadFile(mine->FileName()).find("from the other thread"));
}

TEST_F(LogFileTest, RotationTurnsOneFilePerThreadIntoMarkedLines) {
  FixedName("marked");
  fFamily->PerThreadLog = ptOneFilePerThread;
  TQorLog* mine = fFamily->QorLog();
  TQorLog* other = nullptr;
  // Under a rotation limit, asking for a per-thread log switches the family to
  // ptIdentifiedInOnFile, so both threads share one instance and one file.
  std::thread([&] { other = fFamily->QorLog(); }).join();
  EXPECT_EQ(mine, other);
  EXPECT_EQ(ptIdentifiedInOnFile, fFamily->PerThreadLog);
}

TEST_F(LogFileTest, NoFileWritesNothingButEchoes) {
  fFamily->NoFile = true;
  Log().Log(sllInfo, "echo only");
  Log().Flush(true);
  EXPECT_TRUE(fs::is_empty(fFolder));
  ASSERT_EQ(1u, fEchoed.size());
  EXPECT_EQ(" info  echo only", fEchoed[0].substr(17));
}

TEST_F(LogFileTest, RotationCompressesIntoNumberedQorLZFiles) {
  fFamily->CustomFileName = "rot";
  fFamily->RotateFileCount = 3;
  fFamily->RotateFileSizeKB = 1;
  fFamily->BufferSize = 256;             // flushes often, so the size is seen early
  fFamily->NoEnvironmentVariable = true;  // keeps the header under the limit
  // A 29-byte placeholder sits at the highest kept number. The loop stops only after it has been
  // replaced by a real archive of at least 40 bytes and rot.1.qorlz exists, which means two
  // rotations have happened.
  WriteFile(fFolder + "rot.2.qorlz", "oldest archive, to be deleted");
  RawUTF8 rotated1, rotated2;
  int line = 0;
  while (!fs::exists(fFolder + "rot.2.qorlz") || ReadFile(fFolder + "rot.2.qorlz").size() < 40 ||
         !fs::exists(fFolder + "rot.1.qorlz")) {
    ASSERT_LT(line, 1000) << "no rotation happened";
    // Each '%' is filled with the next argument.
    Log().Log(sllInfo, "line % of the rotation test, long enough to fill a kilobyte fast", line++);
    QorLogWaitForRotations();  // archives are written in the background
  }
  EXPECT_EQ(fFolder + "rot.log", Log().FileName());  // no date-time part with rotation
  EXPECT_FALSE(fs::exists(fFolder + "rot.3.qorlz"));  // RotateFileCount - 1 kept at most
  RawUTF8 plain;
  // Archive numbers shift at each rotation, so the first rotation's rot.1 became rot.2 after the
  // second.
  ASSERT_TRUE(DecompressLogFileQorLZ(fFolder + "rot.2.qorlz", plain));  // the first rotation
  EXPECT_EQ(0u, plain.find(QorLogExeInfo().ProgramFullSpec + "\r"));
  EXPECT_NE(RawUTF8::npos, plain.find(" info  line 0 of the rotation test"));
  ASSERT_TRUE(DecompressLogFileQorLZ(fFolder + "rot.1.qorlz", plain));
  EXPECT_EQ(0u, plain.find(QorLogExeInfo().ProgramFullSpec + "\r"));
  // The archive holds more than the 1 KB limit, so rotation happens only after the file has passed
  // RotateFileSizeKB.
  EXPECT_GT(plain.size(), 1024u);
  for (const char* archive : {"rot.1.qorlz", "rot.2.qorlz"})
    EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write,
              fs::status(fFolder + archive).permissions() & fs::perms::all)
        << archive;
  // The current file starts with a fresh header.
  Log().Flush(false);
  EXPECT_EQ(0u, ReadFile(fFolder + "rot.log").find(QorLogExeInfo().ProgramFullSpec + "\r"));
}

// The files are written by a background thread: a rotation, a flush and the closing of a file
// wait for what is queued, so no line is lost or doubled across many rotations.
TEST_F(LogFileTest, EveryLineReachesTheFilesAcrossRotationsFromSeveralThreads) {
  fFamily->CustomFileName = "all";
  // Forty files leave room for every archive. The ASSERT below fails if any archive was deleted.
  fFamily->RotateFileCount = 40;
  fFamily->RotateFileSizeKB = 32;
  fFamily->NoEnvironmentVariable = true;
  constexpr int kThreads = 4, kLines = 1500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; i++) Log().Log(sllInfo, "thread % line % end", t, i);
    });
  for (std::thread& thread : threads) thread.join();
  Log().Flush(false);
  // Waits until background compression has finished, so every archive is on disk before being
  // read.
  QorLogWaitForRotations();
  RawUTF8 all = ReadFile(fFolder + "all.log");
  int archives = 0;
  // Archives are numbered from 1 without gaps. The loop stops at the first missing number.
  for (int n = 1; fs::exists(fFolder + "all." + std::to_string(n) + ".qorlz"); n++, archives++) {
    RawUTF8 plain;
    ASSERT_TRUE(DecompressLogFileQorLZ(fFolder + "all." + std::to_string(n) + ".qorlz", plain));
    all += plain;
  }
  EXPECT_GT(archives, 3);
  ASSERT_LT(archives, 39) << "the oldest archives were deleted: raise RotateFileCount";
  std::map<RawUTF8, int> seen;
  for (const RawUTF8& line : SplitCR(all)) {
    const size_t at = line.find(" info  thread ");
    if (at != RawUTF8::npos) seen[line.substr(at + 7)]++;
  }
  // 4 × 1500 = 6000 distinct keys means no line is missing, and each count being 1 below means no
  // line is doubled.
  EXPECT_EQ(static_cast<size_t>(kThreads * kLines), seen.size());
  for (int t = 0; t < kThreads; t++)
    for (int i = 0; i < kLines; i++)
      EXPECT_EQ(1, seen["thread " + std::to_string(t) + " line " + std::to_string(i) + " end"])
          << t << " " << i;
}

TEST_F(LogFileTest, CompressedLogFilesRoundTripAndRejectDamage) {
  RawUTF8 source = fFolder + "plain.log", packed = fFolder + "plain.1.qorlz";
  RawUTF8 content;
  for (int i = 0; i < 2000; i++) content += "20261214 10551600 info  line " + std::to_string(i) + "\r";
  WriteFile(source, content);
  // Sets the source's access and modification times to a fixed second, so the archive's preserved
  // date can be checked.
  struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  utimensat(AT_FDCWD, source.c_str(), times, 0);
  ASSERT_TRUE(CompressLogFileQorLZ(source, packed));
  RawUTF8 plain;
  ASSERT_TRUE(DecompressLogFileQorLZ(packed, plain));
  EXPECT_EQ(content, plain);
  RawUTF8 bytes = ReadFile(packed);
  // The 2000 near-identical lines must shrink to less than half their size.
  EXPECT_LT(bytes.size(), content.size() / 2);
  EXPECT_EQ(RawUTF8("\x51\x10\xA5\xAB", 4), bytes.substr(0, 4));  // LOG_MAGIC, little-endian
  struct stat info;
  ASSERT_EQ(0, stat(packed.c_str(), &info));
  EXPECT_EQ(1000000000, info.st_mtime);  // the archive keeps the source's date

  struct {
    const char* what;
    size_t offset;
  } damages[] = {{"magic", 0}, {"compressed hash", 8}, {"plain hash", 16}, {"body", 30}};
  for (const auto& d : damages) {
    RawUTF8 broken = bytes;
    broken[d.offset] ^= 0x55;
    WriteFile(packed, broken);
    EXPECT_FALSE(DecompressLogFileQorLZ(packed, plain)) << d.what;
  }
  // Cutting off a single final byte is also detected.
  WriteFile(packed, bytes.substr(0, bytes.size() - 1));
  EXPECT_FALSE(DecompressLogFileQorLZ(packed, plain)) << "truncated";
  // A source file that does not exist makes compression return false.
  EXPECT_FALSE(CompressLogFileQorLZ(fFolder + "missing.log", packed));
}

TEST_F(LogFileTest, ArchivingHandsOldLogFilesToTheEvent) {
  // Sets both times to the given number of days ago.
  auto age = [&](const RawUTF8& name, int days) {
    time_t when = time(nullptr) - days * 86400;
    struct timespec times[2] = {{when, 0}, {when, 0}};
    utimensat(AT_FDCWD, name.c_str(), times, 0);
  };
  WriteFile(fFolder + "old.log", "x");
  age(fFolder + "old.log", 10);
  WriteFile(fFolder + "new.log", "x");
  // Of the four old entries, only old.log qualifies. The hidden file, the ".txt" file and the
  // "dir.log" folder are skipped, and new.log is too recent.
  WriteFile(fFolder + ".hidden.log", "x");
  age(fFolder + ".hidden.log", 10);
  WriteFile(fFolder + "other.txt", "x");
  age(fFolder + "other.txt", 10);
  fs::create_directories(fFolder + "dir.log");
  age(fFolder + "dir.log", 10);
  fFamily->ArchivePath = fFolder + "arch/";
  fs::create_directories(fFamily->ArchivePath);
  std::vector<std::pair<RawUTF8, RawUTF8>> calls;
  fFamily->OnArchive = [&](const RawUTF8& file, const RawUTF8& folder) {
    calls.emplace_back(file, folder);
    return true;
  };
  QorLogArchiveOldFiles(*fFamily);
  time_t oldTime = time(nullptr) - 10 * 86400;
  std::tm parts;
  localtime_r(&oldTime, &parts);
  char month[16];
  std::strftime(month, sizeof month, "%Y%m", &parts);
  // The destination is ArchivePath + "log/" + the year and month of the file's date in local time,
  // for example "arch/log/202612/".
  RawUTF8 destination = fFolder + "arch/log/" + month + "/";
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ(std::make_pair(fFolder + "old.log", destination), calls[0]);
  // After the last file, the event is called once more with an empty file name and the same
  // destination.
  EXPECT_EQ(std::make_pair(RawUTF8(), destination), calls[1]);
  // The "log" subfolder under ArchivePath has been created.
  EXPECT_TRUE(fs::is_directory(fFolder + "arch/log"));
}

}  // namespace
}  // namespace tarkun
