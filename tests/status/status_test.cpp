// tvx5-status run as a program on real instance directories: queue.dat
// saved by the queue's own saver, progress records, unitinfo.txt, logs and
// guard files naming a live child and a dead one. The whole output is
// compared, in both forms, and the instances' files must be left exactly
// as they were.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "local/queue.h"
#include "support/child_process.h"
#include "support/file_bytes.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "wire/progress_record.h"

namespace {

using tvxtest::ChildProcess;
using tvxtest::ProgramResult;
using tvxtest::ReadBytes;
using tvxtest::RunProgram;
using tvxtest::TempDir;
using tvxtest::WriteBytes;

const std::string kProgram = TVX_BIN_DIR "/tvx5-status";
constexpr int64_t kEpoch2000 = 946684800;  // 2000-01-01 00:00:00 UTC in Unix seconds

// The header when no row widens a column: each title at its own width with two spaces between.
// StatusBroken compares against it, since its table has no row with cells.
const std::string kHeader = "DIR  ID  STATE  UNIT  PROGRESS  RUN  DEADLINE  WAITING  LAST LOG LINE\n";

int64_t NowSince2000() { return static_cast<int64_t>(std::time(nullptr)) - kEpoch2000; }

// Seconds since 2000 of a UTC calendar time, through the C library's own
// calendar.
int64_t Utc(int year, int month, int day, int hour, int minute, int second) {
  // The C library counts years from 1900 and months from 0, so December 2026 is tm_year 126 and
  // tm_mon 11. timegm reads the fields as UTC, whatever the machine's time zone.
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return static_cast<int64_t>(timegm(&tm)) - kEpoch2000;
}

// The working directory for a scope: the queue's saver writes queue.dat in
// the directory it runs in, and the program is given relative paths so
// that its output does not depend on where the temporary directory is.
class InDirectory {
 public:
  // A failure aborts, because going on in the wrong directory would put queue.dat and the relative
  // paths somewhere else.
  explicit InDirectory(const std::string& dir) {
    if (getcwd(old_, sizeof old_) == nullptr || chdir(dir.c_str()) != 0) std::abort();
  }
  // The saved path is absolute, so the way back works from anywhere. Declare the guard after the
  // TempDir it enters, so that the directory is left before the TempDir is destroyed.
  ~InDirectory() {
    if (chdir(old_) != 0) std::abort();
  }
  // A copy would change the directory back a second time, perhaps in the middle of another scope.
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;

 private:
  char old_[4096] = {};
};

// What a test chooses for one queue entry. Times are seconds since 2000; finished is 0 for a unit
// still at work, and deadline counts only with has_deadline set.
struct Slot {
  uint32_t index;
  uint32_t status;
  const char* core;
  int64_t downloaded;
  int64_t finished;
  bool has_deadline;
  int64_t deadline;
};

// Builds a queue in memory in which only the listed slots are filled. Each index must lie within
// queue.slots, as it is used unchecked.
WorkQueue MakeQueue(uint32_t current, const std::vector<Slot>& slots) {
  WorkQueue queue;
  // Zeroing first gives the unlisted slots and unset fields a known value before the structure is
  // saved.
  std::memset(&queue, 0, sizeof queue);
  queue.version = kQueueVersion;
  queue.current_index = current;
  for (const Slot& s : slots) {
    QueueEntry& e = queue.slots[s.index];
    e.status = s.status;
    std::snprintf(e.assignment.core_name, sizeof e.assignment.core_name, "%s", s.core);
    e.download_time = v3Time{s.downloaded, 0};
    e.finish_time = v3Time{s.finished, 0};
    e.has_deadline = s.has_deadline ? 1 : 0;
    e.deadline = v3Time{s.deadline, 0};
    e.packet_limit = 5241856;
  }
  return queue;
}

// The queue comes by value because QueueSave takes a pointer to a queue it may change. A failed
// ASSERT here leaves only this helper; the caller runs on.
void SaveQueue(const std::string& dir, WorkQueue queue) {
  InDirectory in(dir);
  ASSERT_EQ(QueueSave(&queue), 0);
}

// Writes the record as the raw bytes of the structure, under a name with a two-digit slot: slot 2
// gives work/wuinfo_02.dat.
void WriteProgress(const std::string& dir, uint32_t slot, const char* name, uint32_t total, uint32_t done) {
  std::filesystem::create_directories(dir + "/work");
  UnitProgress record;
  std::memset(&record, 0, sizeof record);
  std::snprintf(record.name, sizeof record.name, "%s", name);
  record.total_steps = total;
  record.completed_steps = done;
  char file[64];
  std::snprintf(file, sizeof file, "/work/wuinfo_%02u.dat", slot);
  WriteBytes(dir + file, std::string(reinterpret_cast<const char*>(&record), sizeof record));
}

// A process id that no process has: a child that has been reaped.
pid_t DeadPid() {
  // The child ends at once and Wait collects it. Without that it would stay a zombie, whose
  // process id still counts as existing.
  ChildProcess child([](ChildProcess&) { return 0; });
  child.Wait();
  return child.pid();
}

// A child that lives until the test lets it go.
int WaitForRelease(ChildProcess& self) {
  // The byte tells the parent that the child is running; Receive then blocks until the parent
  // sends one back. The value received is not looked at.
  self.Send('r');
  self.Receive();
  return 0;
}

// Joins cells into a table line, padding each but the last to its width plus two spaces: "1" under
// width 5 gets six. The last column needs no width. A cell longer than its width plus two would
// make the unsigned subtraction wrap.
std::string Cells(const std::vector<std::string>& cells, const std::vector<size_t>& widths) {
  std::string line;
  for (size_t i = 0; i < cells.size(); ++i) {
    line += cells[i];
    if (i + 1 < cells.size()) line += std::string(widths[i] + 2 - cells[i].size(), ' ');
  }
  return line + "\n";
}

// Every file and directory under a root: its bytes, modification time and
// permission bits.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  // Keyed by path, so a file added or removed shows up as well as a changed one. The root
  // directory itself is not among the entries.
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    // lstat describes a symbolic link itself, not its target. Access time is left out of the
    // state, since merely reading a file may change it.
    struct stat info {};
    if (lstat(entry.path().c_str(), &info) != 0) continue;
    // Nanoseconds are kept so that rewriting a file with the same bytes within the same second
    // still shows.
    std::string state = std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) + " " +
                        std::to_string(info.st_mode) + " " + std::to_string(info.st_size);
    if (S_ISREG(info.st_mode)) state += " " + ReadBytes(entry.path().string());
    files[entry.path().string()] = state;
  }
  return files;
}

// The instances every test of the full view uses.
class StatusView : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(live_.started());
    // Waiting for the byte makes sure the child is up before its process id goes into a guard
    // file.
    ASSERT_EQ(live_.Receive(), 'r');
    dead_pid_ = DeadPid();
    ASSERT_GT(dead_pid_, 0);
    const std::string guard = root_ / "guard";
    std::filesystem::create_directories(guard);

    // 1: a unit at work, two results waiting, a live client.
    const std::string one = root_ / "1";
    std::filesystem::create_directories(one);
    WriteBytes(one + "/client.cfg", "[settings]\nmachineid=3\n");
    // Taken once and kept, because ExpectedJson works out the run times from the same moment.
    start_ = NowSince2000();
    // Slot 2 was fetched 3h05m30s ago. The table shows whole minutes, so the extra 30 seconds
    // leave 29 more before "3h05m" would turn into "3h06m". Slots 5 and 7 are done and make up the
    // two results waiting.
    SaveQueue(one, MakeQueue(2, {{2, kSlotReady, "GRO", start_ - (3 * 3600 + 5 * 60 + 30), 0, true, kDeadline},
                                 {5, kSlotDone, "GRO", Utc(2026, 12, 1, 8, 0, 0), Utc(2026, 12, 2, 8, 0, 0), true,
                                  kDeadline},
                                 {7, kSlotDone, "GRO", Utc(2026, 12, 3, 8, 0, 0), Utc(2026, 12, 4, 8, 0, 0), false,
                                  0}}));
    // 210 of 500 steps is the 42% that both output forms must show.
    WriteProgress(one, 2, "p1234_R5_C0", 500, 210);
    // The last line has no newline, so it is unfinished and the one before it must be shown.
    WriteBytes(one + "/TVXlog.txt",
               "[23:10:00] Started\n[23:11:02] Completed 210 out of 500 steps  (42%)\n[23:11:3");
    // The guard file is named after the machine ID: f3 goes with machineid=3. The process id
    // stands on its first line.
    WriteBytes(guard + "/f3", std::to_string(live_.pid()) + "\n" + one + "\n");

    // 2: the current unit finished and waits; unitinfo.txt still tells of
    // an earlier unit; the guard names a process that is gone.
    const std::string two = root_ / "2";
    std::filesystem::create_directories(two);
    WriteBytes(two + "/client.cfg", "[settings]\nmachineid=4\n");
    const int64_t downloaded = Utc(2026, 12, 10, 6, 0, 0);
    // The unit took 2 * 86400 + 3 * 3600 + 600 = 184200 seconds, shown as "2d03h" in the table.
    // Being finished, it must show no deadline although one is set.
    SaveQueue(two, MakeQueue(0, {{0, kSlotDone, "GRO-A4", downloaded, downloaded + 2 * 86400 + 3 * 3600 + 600,
                                  true, kDeadline}}));
    // The download time here is December 1, the queue's is December 10, so name and progress must
    // be ignored. The table then falls back to the core name and the JSON unit is null.
    WriteBytes(two + "/unitinfo.txt",
               "Current Work Unit\n-----------------\nName: p9_R0\nDownload time: December 1 08:00:00\n"
               "Progress: 42%  [||||______]\n");
    // With the process gone the state is "stopped", yet the JSON still gives the recorded process
    // id beside running false.
    WriteBytes(guard + "/f4", std::to_string(dead_pid_) + "\n");

    // 3: no progress record yet, unitinfo.txt of this very unit; a log
    // line with quotes, control characters and bytes that are not UTF-8.
    const std::string three = root_ / "3";
    std::filesystem::create_directories(three);
    WriteBytes(three + "/client.cfg", "[settings]\nmachineid=5\n");
    // Fetched 300 seconds ago, which the table shows as "5m" for the next 59 seconds too.
    SaveQueue(three, MakeQueue(1, {{1, kSlotReady, "MD", start_ - 300, 0, false, 0}}));
    // The date agrees with the queue's download time, so the name and the 37% are expected from
    // here in place of a progress record.
    WriteBytes(three + "/unitinfo.txt", "Current Work Unit\n-----------------\nName: p77_R1\nDownload time: " +
                                            UnitInfoDate(start_ - 300) + "\nProgress: 37%  [|||_______]\n");
    // The table turns the tab and the escape character into question marks and passes the other
    // bytes on. JSON escapes those two and replaces the lone \xff, which is not UTF-8, with
    // U+FFFD; \xc3\xa9 is valid and stays.
    WriteBytes(three + "/TVXlog.txt", "first\nsay \"hi\" \\ back\ttab\x1b[31m \xc3\xa9 \xff end\n");

    // 10: a queue cut short.
    const std::string ten = root_ / "10";
    std::filesystem::create_directories(ten);
    WriteBytes(ten + "/client.cfg", "[settings]\nmachineid=6\n");
    SaveQueue(ten, MakeQueue(0, {}));
    // Saved whole first and then cut, so the length is all that is wrong with it.
    std::filesystem::resize_file(ten + "/queue.dat", 100);

    // empty: not an instance at all; fresh: configured, never run.
    std::filesystem::create_directories(root_ / "empty");
    std::filesystem::create_directories(root_ / "fresh");
    // No machineid is set here, and the expected output shows the ID as 1.
    WriteBytes(root_ / "fresh/client.cfg", "[settings]\nusername=someone\n");
  }

  void TearDown() override {
    // Releases the child from its Receive; waiting first would hang, as the child ends only after
    // it gets a byte.
    live_.Send('x');
    live_.Wait();
  }

  // Formats a time as unitinfo.txt has it: UTC, no year, the day without a leading zero, as in
  // "December 1 08:00:00". The month names are spelled out here so that the locale has no say.
  static std::string UnitInfoDate(int64_t seconds) {
    const time_t unix_time = static_cast<time_t>(seconds + kEpoch2000);
    std::tm tm{};
    gmtime_r(&unix_time, &tm);
    static const char* const months[] = {"January", "February", "March",     "April",   "May",      "June",
                                         "July",    "August",   "September", "October", "November", "December"};
    char text[64];
    std::snprintf(text, sizeof text, "%s %d %02d:%02d:%02d", months[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return text;
  }

  // Runs the program from inside the root with relative names, so the DIR column reads "1" and not
  // a temporary path. The rows are expected in the order of these arguments.
  ProgramResult Run(const std::vector<std::string>& extra) {
    InDirectory in(root_.path());
    std::vector<std::string> argv = {kProgram, "--guard-dir", "guard"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), {"1", "2", "3", "10", "empty", "fresh"});
    return RunProgram(argv);
  }

  std::string ExpectedTable() const {
    const std::string running = "running " + std::to_string(live_.pid());
    // Each width is the longest cell of its column: 5 for "empty", 14 for "02 p1234_R5_C0", 16 for
    // the deadline. The state column varies with the number of digits in the process id. The two
    // error lines are padded in the first column only.
    const std::vector<size_t> widths = {5, 2, std::max<size_t>(running.size(), 7), 14, 8, 5, 16, 7};
    return Cells({"DIR", "ID", "STATE", "UNIT", "PROGRESS", "RUN", "DEADLINE", "WAITING", "LAST LOG LINE"}, widths) +
           Cells({"1", "3", running, "02 p1234_R5_C0", "42%", "3h05m", "2026-12-20 14:00", "2",
                  "[23:11:02] Completed 210 out of 500 steps  (42%)"},
                 widths) +
           Cells({"2", "4", "stopped", "00 GRO-A4", "done", "2d03h", "-", "1", "-"}, widths) +
           Cells({"3", "5", "stopped", "01 p77_R1", "37%", "5m", "-", "0",
                  "say \"hi\" \\ back?tab?[31m \xc3\xa9 \xff end"},
                 widths) +
           "10     queue.dat is damaged (100 bytes, a queue has 7168)\n"
           "empty  not a client instance (no client.cfg, no queue.dat)\n" +
           Cells({"fresh", "1", "stopped", "-", "-", "-", "-", "0", "-"}, widths);
  }

  // The run time of the unit at work depends on the moment of the run, so
  // the expected text is built for each second the run may have seen.
  std::string ExpectedJson(int64_t now) const {
    // The argument now is the second the program is taken to have read the clock. Units 1 and 3
    // both use it, so the text matches only if their run times come from the same second.
    return "[{\"dir\":\"1\",\"machine_id\":3,\"running\":true,\"pid\":" + std::to_string(live_.pid()) +
           ",\"slot\":2,\"unit\":\"p1234_R5_C0\",\"core\":\"GRO\",\"state\":\"working\",\"progress\":42,"
           "\"run_seconds\":" +
           std::to_string(now - (start_ - (3 * 3600 + 5 * 60 + 30))) +
           ",\"deadline\":\"2026-12-20T14:00:00Z\",\"results_waiting\":2,"
           "\"last_log_line\":\"[23:11:02] Completed 210 out of 500 steps  (42%)\"},\n"
           " {\"dir\":\"2\",\"machine_id\":4,\"running\":false,\"pid\":" +
           std::to_string(dead_pid_) +
           ",\"slot\":0,\"unit\":null,\"core\":\"GRO-A4\",\"state\":\"done\",\"progress\":100,"
           "\"run_seconds\":184200,\"deadline\":null,\"results_waiting\":1,\"last_log_line\":null},\n"
           " {\"dir\":\"3\",\"machine_id\":5,\"running\":false,\"pid\":null,\"slot\":1,\"unit\":\"p77_R1\","
           "\"core\":\"MD\",\"state\":\"working\",\"progress\":37,\"run_seconds\":" +
           std::to_string(now - (start_ - 300)) +
           ",\"deadline\":null,\"results_waiting\":0,"
           "\"last_log_line\":\"say \\\"hi\\\" \\\\ back\\u0009tab\\u001b[31m \xc3\xa9 \xef\xbf\xbd end\"},\n"
           " {\"dir\":\"10\",\"error\":\"queue.dat is damaged (100 bytes, a queue has 7168)\"},\n"
           " {\"dir\":\"empty\",\"error\":\"not a client instance (no client.cfg, no queue.dat)\"},\n"
           " {\"dir\":\"fresh\",\"machine_id\":1,\"running\":false,\"pid\":null,\"slot\":null,\"unit\":null,"
           "\"core\":null,\"state\":null,\"progress\":null,\"run_seconds\":null,\"deadline\":null,"
           "\"results_waiting\":0,\"last_log_line\":null}]\n";
  }

  // Lies well after the download times of the finished units, and is given in UTC because the
  // output is compared as UTC.
  const int64_t kDeadline = Utc(2026, 12, 20, 14, 0, 0);
  TempDir root_;
  // Started when the fixture is constructed, before SetUp runs, and anew for each test.
  ChildProcess live_{WaitForRelease};
  pid_t dead_pid_ = -1;
  int64_t start_ = 0;
};

TEST_F(StatusView, TableShowsOneAlignedLinePerInstance) {
  const ProgramResult result = Run({});
  // Success is expected although two of the six directories give an error line, since the others
  // can be shown.
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, ExpectedTable());
}

TEST_F(StatusView, JsonIsOneArrayOfTheSameInstances) {
  // The program reads the clock somewhere between these two calls. If they return 100 and 101, the
  // output may match the text for either second.
  const int64_t before = NowSince2000();
  const ProgramResult result = Run({"--json"});
  const int64_t after = NowSince2000();
  EXPECT_EQ(result.status, 0);
  bool matched = false;
  for (int64_t now = before; now <= after && !matched; ++now) matched = result.out == ExpectedJson(now);
  EXPECT_TRUE(matched) << result.out << "\nexpected:\n" << ExpectedJson(before);

  // An independent parser reads it back, escapes and all.
  TempDir scratch;
  WriteBytes(scratch / "out.json", result.out);
  // ascii() prints anything outside ASCII as an escape, so the comparison does not depend on the
  // encoding of Python's output.
  const ProgramResult parsed = RunProgram(
      {"python3", "-c",
       "import json,sys\n"
       "a = json.load(open(sys.argv[1], encoding='utf-8'))\n"
       "print(len(a), ascii(a[2]['last_log_line']), a[0]['running'], a[1]['running'], a[4]['error'])\n",
       scratch / "out.json"});
  EXPECT_EQ(parsed.status, 0);
  // Python shows one backslash as two, and each of those is doubled again in the C++ literal.
  EXPECT_EQ(parsed.out,
            "6 'say \"hi\" \\\\ back\\ttab\\x1b[31m \\xe9 \\ufffd end' True False "
            "not a client instance (no client.cfg, no queue.dat)\n");
}

TEST_F(StatusView, ReadingChangesNoFile) {
  // Covers the guard files and the damaged queue too, so a repair or a cleanup by the program
  // would also show.
  const auto before = Snapshot(root_.path());
  EXPECT_EQ(Run({}).status, 0);
  EXPECT_EQ(Run({"--json"}).status, 0);
  EXPECT_EQ(Snapshot(root_.path()), before);
}

// A directory that cannot be read as an instance gives one clear line, and
// when it is the only one, a failing exit status.
struct BrokenCase {
  // build receives an existing empty directory and spoils it. It is a plain function pointer, so
  // the lambdas in the table cannot capture. message also goes unescaped into the expected JSON,
  // so it must hold no quote or backslash.
  const char* what;
  void (*build)(const std::string& dir);
  const char* message;
};

// The size may also be larger than the saved file: 7168 + 40 lengthens it to 7208 bytes, the added
// ones zero.
void SavedQueueCutTo(const std::string& dir, uintmax_t size) {
  WriteBytes(dir + "/client.cfg", "[settings]\nmachineid=2\n");
  SaveQueue(dir, MakeQueue(0, {{0, kSlotReady, "GRO", 1000, 0, false, 0}}));
  std::filesystem::resize_file(dir + "/queue.dat", size);
}

const BrokenCase kBrokenCases[] = {
    {"queue cut short", [](const std::string& d) { SavedQueueCutTo(d, 100); },
     "queue.dat is damaged (100 bytes, a queue has 7168)"},
    {"queue without a whole version word", [](const std::string& d) { SavedQueueCutTo(d, 2); },
     "queue.dat is damaged (2 bytes, a queue has 7168)"},
    {"queue too long", [](const std::string& d) { SavedQueueCutTo(d, 7168 + 40); },
     "queue.dat is damaged (7208 bytes, a queue has 7168)"},
    {"queue of an older version",
     [](const std::string& d) {
       // These 7016 bytes are not the 7168 of a current queue, yet the version message is
       // expected, so the version must be looked at before the length. There is no client.cfg
       // either: queue.dat alone makes an instance.
       std::string bytes(8 + 10 * 700 + 8, '\0');
       const uint32_t version = 350;
       std::memcpy(bytes.data(), &version, sizeof version);
       WriteBytes(d + "/queue.dat", bytes);
     },
     "queue.dat is of an older version (350); the client converts it when it next starts"},
    {"queue that cannot be read", [](const std::string& d) { std::filesystem::create_directories(d + "/queue.dat"); },
     "cannot read queue.dat"},
    {"settings that cannot be read",
     [](const std::string& d) {
       // A directory in the file's place cannot be read as a file even by root, whom permission
       // bits would not stop.
       std::filesystem::create_directories(d + "/client.cfg");
       SaveQueue(d, MakeQueue(0, {}));
     },
     "cannot read client.cfg"},
    {"empty directory", [](const std::string&) {}, "not a client instance (no client.cfg, no queue.dat)"},
    {"missing directory", [](const std::string& d) { std::filesystem::remove(d); }, "no such directory"},
    {"plain file", [](const std::string& d) {
       // The directory has to go first, as a file cannot be written over it.
       std::filesystem::remove(d);
       WriteBytes(d, "x");
     },
     "not a directory"},
};

TEST(StatusBroken, EachBrokenDirectoryGivesOneClearLine) {
  for (const BrokenCase& c : kBrokenCases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    std::filesystem::create_directories(root / "x");
    c.build(root / "x");
    InDirectory in(root.path());
    const ProgramResult table = RunProgram({kProgram, "--guard-dir", "guard", "x"});
    // The only directory given is broken, so the status is 1, but the header and the error line
    // are still printed.
    EXPECT_EQ(table.status, 1);
    EXPECT_EQ(table.out, kHeader + "x    " + c.message + "\n");
    const ProgramResult json = RunProgram({kProgram, "--json", "--guard-dir", "guard", "x"});
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.out, std::string("[{\"dir\":\"x\",\"error\":\"") + c.message + "\"}]\n");
  }
}

// Which guard file counts: the shared directory's, else the per-user one
// the client falls back to; only a file of the instance's owner, and only
// a process that exists.
struct GuardCase {
  // One guard file and what it must lead to. In running_and_pid, <pid> stands for the live child's
  // id, known only at run time.
  const char* what;
  const char* file;  // under the test's root, with <uid> for the owner's id
  bool live_pid;     // record the live child (else the text below)
  const char* text;
  bool other_owner;  // the file belongs to another user
  const char* running_and_pid;
};

// The test's instance has machineid=2, so f2 is its guard file and f3 belongs to another. Zero
// needs its own row because kill(0, 0) addresses the caller's own process group and succeeds,
// which would look like a live process.
const GuardCase kGuardCases[] = {
    {"shared directory", "guard/f2", true, "", false, "true,\"pid\":<pid>"},
    {"per-user fallback", "guard-<uid>/f2", true, "", false, "true,\"pid\":<pid>"},
    {"other machine ID only", "guard/f3", true, "", false, "false,\"pid\":null"},
    {"zero", "guard/f2", false, "0\n/x\n", false, "false,\"pid\":null"},
    {"not a number", "guard/f2", false, "none\n", false, "false,\"pid\":null"},
    {"another user's file", "guard/f2", true, "", true, "false,\"pid\":null"},
};

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement containing the pattern is not
  // replaced again. The pattern must not be empty, since that matches at every position.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST(StatusGuard, RunningComesFromTheOwnersGuardFileAndALiveProcess) {
  for (const GuardCase& c : kGuardCases) {
    SCOPED_TRACE(c.what);
    // Passes over this row alone; the remaining rows still run.
    if (c.other_owner && geteuid() != 0) continue;  // only root can give a file away
    TempDir root;
    ChildProcess live(WaitForRelease);
    ASSERT_EQ(live.Receive(), 'r');
    const std::string dir = root / "x";
    std::filesystem::create_directories(dir);
    WriteBytes(dir + "/client.cfg", "[settings]\nmachineid=2\n");
    const std::string pid = std::to_string(live.pid());
    const std::string file = root / Replace(c.file, "<uid>", std::to_string(geteuid()));
    // Creates just the directory this row names, so in the per-user row the shared one does not
    // exist at all.
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    WriteBytes(file, c.live_pid ? pid + "\n" : c.text);
    if (c.other_owner) {
      // The instance directory keeps its owner, so file and instance now belong to different users
      // although the process id is a live one.
      ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
    }

    InDirectory in(root.path());
    // The trailing slash is deliberate: the fallback is guard-<uid>, so the slash must be dropped
    // before the suffix is added.
    const ProgramResult result = RunProgram({kProgram, "--json", "--guard-dir", "guard/", "x"});
    // Released only after the program has finished, so the process was alive all through the run.
    live.Send('x');
    live.Wait();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "[{\"dir\":\"x\",\"machine_id\":2,\"running\":" +
                              Replace(c.running_and_pid, "<pid>", pid) +
                              ",\"slot\":null,\"unit\":null,\"core\":null,\"state\":null,\"progress\":null,"
                              "\"run_seconds\":null,\"deadline\":null,\"results_waiting\":0,\"last_log_line\":null}]\n");
  }
}

// The log's last complete line, read from a bounded tail of the file.
TEST(StatusLog, LastCompleteLineOfALongLog) {
  // line holds the quotes of a JSON string itself, which lets a case expect a bare null.
  struct Case {
    const char* what;
    std::string log;
    std::string line;  // the JSON value
  };
  // Longer than the part of the log that is read. The expected 4095 letters and the newline after
  // them make 4096 bytes, and the leading dots mark the cut.
  const std::string long_line(6000, 'a');
  const Case cases[] = {
      {"many lines", std::string(20000, 'x') + "\nnext to last\nlast\n", "\"last\""},
      {"unfinished last line", "one\ntwo\nthr", "\"two\""},
      {"CR LF line ends", "one\r\ntwo\r\n", "\"two\""},
      {"no complete line", "partial", "null"},
      {"a line longer than the tail", "start\n" + long_line + "\n", "\"..." + std::string(4095, 'a') + "\""},
      {"empty", "", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    const std::string dir = root / "x";
    std::filesystem::create_directories(dir);
    WriteBytes(dir + "/client.cfg", "[settings]\nmachineid=2\n");
    WriteBytes(dir + "/TVXlog.txt", c.log);
    InDirectory in(root.path());
    const ProgramResult result = RunProgram({kProgram, "--json", "--guard-dir", "guard", "x"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out,
              "[{\"dir\":\"x\",\"machine_id\":2,\"running\":false,\"pid\":null,\"slot\":null,\"unit\":null,"
              "\"core\":null,\"state\":null,\"progress\":null,\"run_seconds\":null,\"deadline\":null,"
              "\"results_waiting\":0,\"last_log_line\":" +
                  c.line + "}]\n");
  }
}

TEST(StatusCommandLine, HelpVersionAndUnknownOptions) {
  const ProgramResult help = RunProgram({kProgram, "--help"});
  EXPECT_EQ(help.status, 0);
  // rfind with position 0 can match only at the start, so this checks that the help begins with
  // the usage line.
  EXPECT_EQ(help.out.rfind("Usage: tvx5-status [OPTION]... [DIR]...\n", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("  --guard-dir DIR   where the machine-ID guard files are (default /tmp/tvx/)\n"),
            std::string::npos);
  const ProgramResult version = RunProgram({kProgram, "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "tvx5-status 5.04beta\n");
  const ProgramResult unknown = RunProgram({kProgram, "--frobnicate"});
  // A command line error gives 2, apart from the 1 for a directory that cannot be shown, and
  // leaves the captured output empty.
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.out, "");
  // The option comes last, so there is no argument left to be its value.
  const ProgramResult no_value = RunProgram({kProgram, "--guard-dir"});
  EXPECT_EQ(no_value.status, 2);
  EXPECT_EQ(no_value.out, "");
}

}  // namespace
