// unitinfo.txt from the progress record, and the progress check that
// writes it: whole files for the progress cases, a record cut short, and a
// name that fills its field.
#include <cstring>
#include <string>

#include "client/unit_info.h"
#include "runner_fixture.h"

namespace {

using tvxtest::DateText;
using tvxtest::ReadBytes;
using tvxtest::RunnerTest;

// Starts from zero bytes, so a name shorter than its field ends in a NUL. A longer one is cut at
// the field's size, and one that just fills it has no NUL at all. The numbers are copied in the
// machine's own byte order, as the struct holds them.
std::string Record(const std::string& name, uint32_t total, uint32_t completed) {
  std::string record(kProgressRecordSize, '\0');
  std::memcpy(&record[0], "TVXP", 4);
  std::memcpy(&record[offsetof(UnitProgress, name)], name.data(),
              std::min(name.size(), sizeof(UnitProgress::name)));
  std::memcpy(&record[offsetof(UnitProgress, total_steps)], &total, 4);
  std::memcpy(&record[offsetof(UnitProgress, completed_steps)], &completed, 4);
  return record;
}

// The first field counts seconds from 2000-01-01 UTC: 9852 days and 51660 seconds, which is 14:21
// on the last day.
const v3Time kDownloaded{851264460, 0};  // 2026-12-22 14:21:00 UTC
const v3Time kDue{851869261, 0};         // a week and a second later

std::string Head(const std::string& name) {
  return "Current Work Unit\n-----------------\nName: " + name + "\nDownload time: " + DateText(kDownloaded, true) +
         "\nDue time: " + DateText(kDue, true) + "\n";
}

class UnitInfo : public RunnerTest {};

TEST_F(UnitInfo, WholeFileForEachProgressCase) {
  struct Row {
    uint32_t total;
    uint32_t completed;
    std::string progress;
  };
  // The percentage is cut, not rounded, and each full ten gives one bar: 999 of 1000 is 99.9, so
  // 99% and nine bars. A zero total reads as 0% whatever was completed. Past 100% the bar grows
  // beyond its ten places, 123% having twelve, but stops at 100 bars. The last row's percentage
  // does not fit in 32 bits.
  const Row rows[] = {
      {0, 0, "Progress: 0%  [__________]\n"},
      {0, 57, "Progress: 0%  [__________]\n"},
      {1000, 250, "Progress: 25%  [||________]\n"},
      {1000, 999, "Progress: 99%  [|||||||||_]\n"},
      {20, 20, "Progress: 100%  [||||||||||]\n"},
      {1000, 1234, "Progress: 123%  [||||||||||||]\n"},
      {100, 29, "Progress: 28%  [||________]\n"},  // 29 / 100 * 100 is just below 29
      {1, 4294967295u, "Progress: 429496729500%  [" + std::string(100, '|') + "]\n"},
  };
  for (const Row& row : rows) {
    const std::string record = Record("unit A", row.total, row.completed);
    WriteUnitInfo(reinterpret_cast<const unsigned char*>(record.data()), kDownloaded, &kDue);
    EXPECT_EQ(ReadBytes(Path(kUnitInfoFile)), Head("unit A") + row.progress) << row.total << " " << row.completed;
  }
}

TEST_F(UnitInfo, NoDueLineWithoutDeadlineAndNameReadOnlyWithinItsField) {
  std::string record = Record(std::string(80, 'n'), 4, 1);
  // A nonzero byte here means that a reader looking for a NUL would run on into the total and
  // print it as part of the name.
  record[84] = 4;  // the total right after the name: no NUL in between
  WriteUnitInfo(reinterpret_cast<const unsigned char*>(record.data()), kDownloaded, nullptr);
  EXPECT_EQ(ReadBytes(Path(kUnitInfoFile)), "Current Work Unit\n-----------------\nName: " + std::string(80, 'n') +
                                                "\nDownload time: " + DateText(kDownloaded, true) +
                                                "\nProgress: 25%  [||________]\n");
}

// The check reads the slot at current_index under the queue mutex and the
// record from work/wuinfo_NN.dat; it needs a whole record.
TEST_F(UnitInfo, ProgressCheckWritesFromAWholeRecordOnly) {
  g_work_queue.current_index = 6;
  QueueEntry& slot = g_work_queue.slots[6];
  slot.status = kSlotActive;
  slot.download_time = kDownloaded;
  slot.has_deadline = 1;
  // The expected text formats this stored value, so the test does not depend on the current time.
  slot.deadline = tvxtest::SecondsFromNow(3600);
  const std::string info = Path("work/wuinfo_06.dat");

  tvxtest::WriteBytes(info, Record("first", 10, 5));
  ASSERT_EQ(CheckProgress(), 0);
  const std::string written = ReadBytes(Path(kUnitInfoFile));
  EXPECT_EQ(written, "Current Work Unit\n-----------------\nName: first\nDownload time: " + DateText(kDownloaded, true) +
                         "\nDue time: " + DateText(slot.deadline, true) + "\nProgress: 50%  [|||||_____]\n");

  // One byte short of a whole record: the check fails and the file still names the first unit.
  tvxtest::WriteBytes(info, Record("second", 10, 9).substr(0, 511));
  EXPECT_EQ(CheckProgress(), -1);
  EXPECT_EQ(ReadBytes(Path(kUnitInfoFile)), written);

  // Longer files are fine: only the first 512 bytes count.
  slot.status = kSlotReady;
  // The old deadline stays in the slot; the cleared flag alone must drop the due line.
  slot.has_deadline = 0;
  tvxtest::WriteBytes(info, Record("third", 10, 10) + "more");
  ASSERT_EQ(CheckProgress(), 0);
  EXPECT_EQ(ReadBytes(Path(kUnitInfoFile)), "Current Work Unit\n-----------------\nName: third\nDownload time: " +
                                                DateText(kDownloaded, true) + "\nProgress: 100%  [||||||||||]\n");
  // The failed check above must not have logged anything either.
  EXPECT_EQ(Log(), "");
}

TEST_F(UnitInfo, ProgressCheckIgnoresSlotsNotBeingWorkedOn) {
  tvxtest::WriteBytes(Path("work/wuinfo_02.dat"), Record("x", 1, 1));
  g_work_queue.current_index = 2;
  // The record is whole, so only the status can make the check fail. The casts give the list a
  // single element type, which the loop needs.
  for (const uint32_t status : {uint32_t{kSlotEmpty}, uint32_t{kSlotDone}, uint32_t{kSlotFetching}, 9u}) {
    g_work_queue.slots[2].status = status;
    EXPECT_EQ(CheckProgress(), -1) << status;
  }
  // One past the last slot, so the index has to be checked before the slot is read.
  g_work_queue.current_index = 10;  // a damaged queue.dat
  EXPECT_EQ(CheckProgress(), -1);
  EXPECT_FALSE(std::filesystem::exists(Path(kUnitInfoFile)));
}

}  // namespace
