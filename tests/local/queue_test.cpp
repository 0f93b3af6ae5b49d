// The work queue record and queue.dat: loading, the conversion of older
// layouts crafted byte by byte, crash-safe saving, the slot operations and
// the -queueinfo listing.
#include "local/queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "local/log.h"
#include "local/options.h"
#include "local/settings.h"
#include "support/kill_loop.h"
#include "support/log_stamps.h"
#include "support/work_dir.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Grows the buffer with zeros when needed and keeps the machine's byte order. Gaps between written
// fields therefore read as zero, and the highest field written sets where the crafted file ends.
void Put32(Bytes* b, size_t at, uint32_t v) {
  if (b->size() < at + 4) b->resize(at + 4);
  std::memcpy(b->data() + at, &v, 4);
}
void Put64(Bytes* b, size_t at, uint64_t v) {
  if (b->size() < at + 8) b->resize(at + 8);
  std::memcpy(b->data() + at, &v, 8);
}
// Writes no NUL. The text ends properly only because a later write further on fills the gap with
// zeros, as core_number does after core_url in PutSlotBody.
void PutText(Bytes* b, size_t at, const char* text) {
  const size_t n = std::strlen(text);
  if (b->size() < at + n) b->resize(at + n);
  std::memcpy(b->data() + at, text, n);
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A missing file gives no bytes, so comparing the result with a record's image fails instead of
// passing by accident.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The raw bytes of the record. queue.dat holds the current layout byte for byte, so one comparison
// covers all fields, including those a test does not name.
Bytes Image(const WorkQueue& q) {
  const auto* p = reinterpret_cast<const unsigned char*>(&q);
  return Bytes(p, p + sizeof q);
}

// Every test works in a fresh directory, as the client does in its own.
class QueueTest : public ::testing::Test {
 protected:
  // The options and the log are globals shared by the whole test program, so what one test left
  // set must not reach the next.
  void SetUp() override {
    g_options.Reset();
    g_log.console_echo = false;
    g_log.stream = nullptr;
    g_log.line_start = true;
  }
  void TearDown() override { g_log.console_echo = false; }

  // Built before SetUp runs, so the plain name "queue.dat" already refers to this test's own
  // directory.
  tvxtest::WorkDir dir_;
};

// The fields every old layout carries, written into slot bytes 8..703 of
// the current layout (old offsets shift by 4 in 700-byte slots).
struct OldSlot {
  // Written by each test itself, since the gap between the status and the rest of the slot differs
  // between the old layouts.
  uint32_t status;
  uint64_t download_seconds;
  const char* core_url;
  uint32_t core_number;
};

// Offsets count from slot byte 8, so each is the current slot offset less 8: core_url 48 - 8 = 40,
// core_number 180 - 8 = 172.
void PutSlotBody(Bytes* b, size_t body_at, const OldSlot& s) {
  // body_at is where slot byte 8 lies in the file
  Put64(b, body_at + 0, s.download_seconds);          // download_time seconds (slot 8)
  PutText(b, body_at + 40, s.core_url);                // core_url (slot 48)
  Put32(b, body_at + 172, s.core_number);              // assignment core_number (slot 180)
}

// The values differ from slot to slot, so a wrong slot size shows up. Slot 4 gets status 1, 1004
// seconds and core 0x74.
OldSlot SampleSlot(uint32_t i) { return OldSlot{i % 3, 1000 + i, "core.example/dl", 0x70 + i}; }

// The crafted files set neither packet_limit nor failed_uploads, so the small limit expected here
// has to come from the conversion.
void ExpectConvertedSlots(const WorkQueue& q) {
  for (uint32_t i = 0; i < kQueueSlots; ++i) {
    const OldSlot s = SampleSlot(i);
    const QueueEntry& e = q.slots[i];
    EXPECT_EQ(e.status, s.status) << i;
    EXPECT_EQ(e.download_time.seconds, static_cast<int64_t>(s.download_seconds)) << i;
    EXPECT_STREQ(e.core_url, s.core_url) << i;
    EXPECT_EQ(AssignmentWord(e, kAssignCoreNumber), s.core_number) << i;
    EXPECT_EQ(e.packet_limit, kPacketLimitSmall) << i;
    EXPECT_EQ(e.failed_uploads, 0u) << i;
  }
}

TEST_F(QueueTest, Version350SlotsOf700BytesConvert) {
  Bytes file;
  Put32(&file, 0, 350);
  Put32(&file, 4, 3);
  for (uint32_t i = 0; i < kQueueSlots; ++i) {
    const size_t at = 8 + 700 * i;
    Put32(&file, at, SampleSlot(i).status);
    // In 700-byte slots the body follows the status directly, at +4 instead of +8. Slot 2 starts
    // at 8 + 1400 = 1408, so its download time is at 1412.
    PutSlotBody(&file, at + 4, SampleSlot(i));
  }
  const float perf = 0.75f;
  uint32_t perf_bits;
  std::memcpy(&perf_bits, &perf, 4);
  // The tail starts right after the ten slots, 10 * 700 = 7000 bytes. 0.75 is exact in binary, so
  // the check below needs no tolerance.
  Put32(&file, 8 + 7000, perf_bits);
  Put32(&file, 8 + 7004, 4);
  WriteFile("queue.dat", file);

  WorkQueue q{};
  ASSERT_TRUE(QueueLoad(&q));
  EXPECT_EQ(q.version, 501u);
  EXPECT_EQ(q.current_index, 3u);
  ExpectConvertedSlots(q);
  for (const QueueEntry& e : q.slots) EXPECT_EQ(e.reserved, 0u);
  EXPECT_EQ(q.perf_fraction, 0.75f);
  EXPECT_EQ(q.perf_count, 4u);
  // The file ends at byte 7016, just after perf_count, so nothing in it supplies the speed
  // averages and they come out as zero.
  EXPECT_EQ(q.download_rate, 0u);
  EXPECT_EQ(q.upload_samples, 0u);
  // The converted queue is saved at once in the current layout.
  EXPECT_EQ(ReadFile("queue.dat"), Image(q));
}

// Versions below 324 and 400..499 share the 704-byte slot layout.
TEST_F(QueueTest, Versions200And450SlotsOf704BytesConvert) {
  for (uint32_t version : {200u, 450u}) {
    Bytes file;
    Put32(&file, 0, version);
    Put32(&file, 4, 9);
    for (uint32_t i = 0; i < kQueueSlots; ++i) {
      const size_t at = 8 + 704 * i;
      Put32(&file, at, SampleSlot(i).status);
      // Here the body already lies at +8, as in the current layout. Only the slot size differs, so
      // the error of a wrong stride would grow with the slot number.
      PutSlotBody(&file, at + 8, SampleSlot(i));
    }
    const size_t tail = 8 + 7040;
    Put32(&file, tail + 4, 2);       // perf_count
    Put32(&file, tail + 8, 3000);    // download_rate
    Put32(&file, tail + 12, 1);      // download_samples
    Put32(&file, tail + 16, 4000);   // upload_rate
    Put32(&file, tail + 20, 3);      // upload_samples
    WriteFile("queue.dat", file);

    WorkQueue q{};
    ASSERT_TRUE(QueueLoad(&q)) << version;
    EXPECT_EQ(q.version, 501u);
    EXPECT_EQ(q.current_index, 9u);
    ExpectConvertedSlots(q);
    EXPECT_EQ(q.perf_count, 2u);
    // The averages carry over unchanged; the division by 1024 belongs to version 500 alone.
    EXPECT_EQ(q.download_rate, 3000u);
    EXPECT_EQ(q.download_samples, 1u);
    EXPECT_EQ(q.upload_rate, 4000u);
    EXPECT_EQ(q.upload_samples, 3u);
    // The crafted file ends at tail + 24, before anything could supply this time.
    EXPECT_EQ(q.last_cs_upload.seconds, 0);
  }
}

TEST_F(QueueTest, Version500DividesSpeedAveragesBy1024) {
  WorkQueue old{};
  old.version = 500;
  old.current_index = 1;
  old.slots[1].status = kSlotDone;
  old.slots[1].packet_limit = kPacketLimitBig;
  // 2048 * 1024 + 1023 is one short of 2049 * 1024, so the expected 2048 shows that the division
  // rounds down.
  old.download_rate = 2048 * 1024 + 1023;
  old.upload_rate = 10 * 1024;
  old.download_samples = 4;
  WriteFile("queue.dat", Image(old));

  WorkQueue q{};
  ASSERT_TRUE(QueueLoad(&q));
  // Starting from a copy of the old record proves that the rest stays as it was: the sample count
  // is not divided, and the big packet limit is not reset to the small one as it is for older
  // versions.
  WorkQueue expected = old;
  expected.version = 501;
  expected.download_rate = 2048;
  expected.upload_rate = 10;
  EXPECT_EQ(Image(q), Image(expected));
}

TEST_F(QueueTest, Version501AndHigherLoadAsTheyAre) {
  for (uint32_t version : {501u, 777u}) {
    WorkQueue stored{};
    stored.version = version;
    stored.current_index = 12;  // repaired by the work cycle, not here
    stored.slots[4].status = 9;  // start-up drops unknown states later
    stored.upload_rate = 12345;
    WriteFile("queue.dat", Image(stored));
    WorkQueue q{};
    ASSERT_TRUE(QueueLoad(&q));
    // The higher version number stays in the loaded record too; a save is what turns it into 501.
    EXPECT_EQ(Image(q), Image(stored)) << version;
  }
}

// A later version is read as the current layout, so it is written back as
// what it now is: version 501, every other byte as it was loaded.
TEST_F(QueueTest, AQueueLoadedWithAHigherVersionIsSavedAs501) {
  // 0xFFFFFFFF would be -1 as a signed number and so look older than 501. It has to be compared
  // unsigned.
  for (uint32_t version : {502u, 777u, 0xFFFFFFFFu}) {
    WorkQueue stored{};
    stored.version = version;
    stored.current_index = 3;
    stored.slots[1].status = kSlotDone;
    stored.slots[1].packet_limit = kPacketLimitSmall;
    stored.upload_rate = 12345;
    WriteFile("queue.dat", Image(stored));
    WorkQueue q{};
    ASSERT_TRUE(QueueLoad(&q)) << version;
    ASSERT_EQ(QueueSave(&q), 0) << version;
    WorkQueue expected = stored;
    expected.version = 501;
    EXPECT_EQ(ReadFile("queue.dat"), Image(expected)) << version;
    // The save sets the version in the caller's record as well as in the file, so the two still
    // agree afterwards.
    EXPECT_EQ(Image(q), Image(expected)) << version;
  }
}

TEST_F(QueueTest, ShortFilesReadMissingBytesAsZero) {
  WorkQueue stored{};
  stored.version = 501;
  stored.slots[0].status = kSlotReady;
  stored.slots[9].status = kSlotDone;
  Bytes file = Image(stored);
  // Slot 0 starts at byte 8 and keeps its status. Slot 9 starts at 8 + 9 * 712 = 6416, far past
  // the cut, so it reads as empty.
  file.resize(100);
  WriteFile("queue.dat", file);
  WorkQueue q{};
  ASSERT_TRUE(QueueLoad(&q));
  EXPECT_EQ(q.slots[0].status, kSlotReady);
  EXPECT_EQ(q.slots[9].status, kSlotEmpty);

  // Fewer than four bytes hold no version: no queue, so start-up makes one.
  WriteFile("queue.dat", Bytes{1, 2});
  EXPECT_FALSE(QueueLoad(&q));
  std::remove("queue.dat");
  EXPECT_FALSE(QueueLoad(&q));
}

TEST_F(QueueTest, OversizedAndGarbageFilesNeverCrash) {
  // A fixed seed gives the same garbage on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  // The smallest size is 4, because a file with fewer bytes holds no version and would not load at
  // all.
  for (size_t size : {4u, 7u, 700u, 7168u, 20000u}) {
    Bytes file(size);
    for (auto& b : file) b = static_cast<unsigned char>(rng());
    for (uint32_t version : {0u, 350u, 450u, 500u, 0xFFFFFFFFu}) {
      Put32(&file, 0, version);
      WriteFile("queue.dat", file);
      WorkQueue q{};
      ASSERT_TRUE(QueueLoad(&q)) << size << " " << version;
      if (version > 500) {
        // Taken as the current layout: the file's bytes, cut or padded.
        Bytes expected(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(std::min(size, sizeof q)));
        // For a 700-byte file this adds zeros up to the full size of the record; for 20000 bytes
        // the line above has already cut it.
        expected.resize(sizeof q);
        EXPECT_EQ(Image(q), expected) << size << " " << version;
      } else {
        // Converted and saved at once in the current layout.
        EXPECT_EQ(q.version, 501u);
        EXPECT_EQ(ReadFile("queue.dat"), Image(q)) << size << " " << version;
      }
    }
  }
}

TEST_F(QueueTest, LoadingTellsWhatItDid) {
  struct Case {
    uint32_t version;
    uint32_t verbosity;
    const char* logged;
  };
  // The message splits the number into hundreds and the two digits after them, so 324 shows as
  // v3.24. At verbosity 2 the same load succeeds without a word.
  const Case cases[] = {
      {324, 3,
       "[T] Old queue version detected... converting\n"
       "[T] Queue v3.24 detected... converting\n"
       "[T] Loaded queue successfully.\n"},
      {500, 3,
       "[T] Old queue version detected... converting\n"
       "[T] Queue v5.00 detected... converting\n"
       "[T] Loaded queue successfully.\n"},
      {501, 3, "[T] Loaded queue successfully.\n"},
      {324, 2, ""},
  };
  g_log.console_echo = true;
  for (const Case& c : cases) {
    Bytes file;
    Put32(&file, 0, c.version);
    file.resize(7168);
    // Written again for each case, because converting replaces queue.dat with the current layout.
    WriteFile("queue.dat", file);
    g_options.verbosity = c.verbosity;
    testing::internal::CaptureStdout();
    WorkQueue q{};
    EXPECT_TRUE(QueueLoad(&q)) << c.version;
    EXPECT_EQ(tvxtest::WithoutStamps(testing::internal::GetCapturedStdout()), c.logged) << c.version;
  }
}

TEST_F(QueueTest, ConversionWithoutTheOldFileFails) {
  g_log.console_echo = true;
  WorkQueue q{};
  q.version = 350;
  q.current_index = 4;
  testing::internal::CaptureStdout();
  // The conversion reads the old layout from queue.dat itself. The record in memory is not enough,
  // and a failure must not leave a new file behind.
  EXPECT_EQ(QueueConvert(&q), -1);
  EXPECT_EQ(tvxtest::WithoutStamps(testing::internal::GetCapturedStdout()),
            "[T] Queue v3.50 detected... converting\n[T] Couldn't load old queue for conversion\n");
  EXPECT_FALSE(std::filesystem::exists("queue.dat"));
}

// An old file cut short converts with what it has; every slot still gets
// the packet limit of its time.
TEST_F(QueueTest, ShortOldFilesConvertWithTheMissingBytesAsZero) {
  Bytes file;
  Put32(&file, 0, 450);
  Put32(&file, 4, 2);
  Put32(&file, 8, kSlotDone);         // slot 0 status
  // Slot 0 starts at byte 8 and its body 8 bytes later, so the download time lies at 16. The file
  // ends at 8 + 704 + 4 = 716, inside slot 1.
  Put64(&file, 16, 4242);             // slot 0 download_time seconds
  Put32(&file, 8 + 704, kSlotReady);  // slot 1 status, then the file ends
  WriteFile("queue.dat", file);
  WorkQueue q{};
  ASSERT_TRUE(QueueLoad(&q));
  WorkQueue expected{};
  expected.version = 501;
  expected.current_index = 2;
  expected.slots[0].status = kSlotDone;
  expected.slots[0].download_time.seconds = 4242;
  expected.slots[1].status = kSlotReady;
  for (QueueEntry& e : expected.slots) e.packet_limit = kPacketLimitSmall;
  EXPECT_EQ(Image(q), Image(expected));
  EXPECT_EQ(ReadFile("queue.dat"), Image(expected));
}

TEST_F(QueueTest, OversizedFilesLoadOnlyTheRecord) {
  WorkQueue stored{};
  stored.version = 501;
  stored.slots[9].status = kSlotDone;
  stored.last_cs_upload = v3Time{77, 0};
  Bytes file = Image(stored);
  // The filler is not zero, so a byte of it that got into the record would show in the comparison.
  file.resize(file.size() + 5000, 0xEE);
  WriteFile("queue.dat", file);
  WorkQueue q{};
  ASSERT_TRUE(QueueLoad(&q));
  EXPECT_EQ(Image(q), Image(stored));
}

TEST_F(QueueTest, SaveTurnsActiveIntoReady) {
  WorkQueue q{};
  q.version = 501;
  q.slots[2].status = kSlotActive;
  q.slots[3].status = kSlotDone;
  ASSERT_EQ(QueueSave(&q), 0);
  // Saving changes the record passed in, not just the file. Code that saves during work must mark
  // the slot active again if it needs that state.
  EXPECT_EQ(q.slots[2].status, kSlotReady);
  EXPECT_EQ(q.slots[3].status, kSlotDone);
  EXPECT_EQ(ReadFile("queue.dat"), Image(q));
}

TEST_F(QueueTest, FindSearchesCircularlyAfterTheIndex) {
  WorkQueue q{};
  q.slots[1].status = kSlotReady;
  q.slots[3].status = kSlotReady;
  struct Case {
    uint32_t from;
    int result;
    uint32_t index;
  };
  // The search starts after the given slot and wraps: from 3 it passes 4 to 9 and 0 before it
  // finds 1. An index of 42 is not reduced to 2, since that would find slot 3 instead of 1.
  for (const Case& c : {Case{3, 0, 1}, Case{1, 0, 3}, Case{0, 0, 1}, Case{2, 0, 3}, Case{9, 0, 1}, Case{42, 0, 1}}) {
    uint32_t i = c.from;
    EXPECT_EQ(QueueFind(&q, kSlotReady, &i), c.result) << c.from;
    EXPECT_EQ(i, c.index) << c.from;
  }
  uint32_t i = 4;
  EXPECT_EQ(QueueFind(&q, kSlotDone, &i), -1);
  // When nothing matches, the caller's index is left as it was.
  EXPECT_EQ(i, 4u);
  WorkQueue only0{};
  only0.slots[0].status = kSlotReady;
  i = 9;
  EXPECT_EQ(QueueFind(&only0, kSlotReady, &i), 0);
  EXPECT_EQ(i, 0u);
}

TEST_F(QueueTest, CountClearAndOldest) {
  WorkQueue q{};
  EXPECT_EQ(QueueCount(&q, kSlotEmpty), 10u);
  // A value no slot can have, to show that the output is not touched when there is no oldest unit.
  uint32_t oldest = 77;
  EXPECT_EQ(QueueOldest(&q, &oldest), -1);
  EXPECT_EQ(oldest, 77u);

  q.slots[0].status = kSlotDone;
  q.slots[6].status = kSlotDone;
  q.slots[4].status = kSlotReady;
  q.slots[4].download_time = v3Time{500, 0};
  q.slots[6].download_time = v3Time{500, 0};
  q.slots[0].download_time = v3Time{900, 0};
  EXPECT_EQ(QueueCount(&q, kSlotDone), 2u);
  // The empty slots have download time 0 and would win if they were counted. Ready and finished
  // slots compete together: slots 4 and 6 share time 500, slot 0 has 900.
  ASSERT_EQ(QueueOldest(&q, &oldest), 0);
  EXPECT_EQ(oldest, 4u);  // ties go to the lower slot

  q.slots[6].failed_uploads = 3;
  // With ten slots, 10 is the first index out of range.
  EXPECT_EQ(QueueClearSlot(&q, 10), -1);
  EXPECT_EQ(QueueClearSlot(&q, 6), 0);
  EXPECT_EQ(q.slots[6].status, kSlotEmpty);
  EXPECT_EQ(q.slots[6].failed_uploads, 0u);
  EXPECT_EQ(q.slots[6].download_time.seconds, 500);  // nothing else changes
  // The test makes no save of its own, so the file can only come from QueueClearSlot.
  EXPECT_EQ(ReadFile("queue.dat"), Image(q));
}

TEST_F(QueueTest, CountResultsForReadsTheSavedQueue) {
  WorkQueue q{};
  q.version = 501;
  for (uint32_t i : {1u, 2u, 7u}) {
    q.slots[i].status = kSlotDone;
    SetAssignmentWord(&q.slots[i], kAssignWsIp, 0x7F000001);
  }
  // Slot 7 is finished but now belongs to another server, and slot 3 has the right server but is
  // not finished. That leaves slots 1 and 2, hence the count of 2.
  SetAssignmentWord(&q.slots[7], kAssignWsIp, 0x0A000001);
  q.slots[3].status = kSlotReady;
  SetAssignmentWord(&q.slots[3], kAssignWsIp, 0x7F000001);
  ASSERT_EQ(QueueSave(&q), 0);
  q.slots[5].status = kSlotDone;  // in memory only: not counted
  SetAssignmentWord(&q.slots[5], kAssignWsIp, 0x7F000001);
  EXPECT_EQ(CountResultsFor(0x7F000001), 2u);
  std::remove("queue.dat");
  EXPECT_EQ(CountResultsFor(0x7F000001), 0u);
}

// strncpy fills the rest of the 224 bytes with zeros, but a name of 224 characters or more would
// get no NUL at the end.
void SetCoreName(QueueEntry* e, const char* name) {
  std::strncpy(reinterpret_cast<char*>(e->assignment + kAssignCoreName), name, 224);
}

TEST_F(QueueTest, PrintListsEverySlotByteForByte) {
  WorkQueue q{};
  q.version = 501;
  q.current_index = 2;
  // Stored times count from the start of 2000. 5097600 is 59 days of 86400 seconds: 31 in January
  // and 28 in February lead to February 29.
  const int64_t leap_day = 5097600 + 7 * 3600 + 4 * 60 + 31;  // 2000-02-29 07:04:31
  for (uint32_t i : {1u, 2u, 3u, 5u}) {
    QueueEntry& e = q.slots[i];
    SetCoreName(&e, "Lennard");
    SetAssignmentWord(&e, kAssignCoreNumber, 0x78);
    SetAssignmentWord(&e, kAssignWsIp, 0x7F000001);
    SetAssignmentWord(&e, kAssignWsPort, 8080);
    e.download_time = v3Time{leap_day, 0};
  }
  q.slots[1].status = kSlotReady;
  // Slots without this flag are listed without the " | " part.
  q.slots[1].has_deadline = 1;
  q.slots[1].deadline = v3Time{5097600 + 2 * 86400 + 59 * 60, 0};  // March 2 00:59
  q.slots[2].status = kSlotDone;
  // 126230400 is 1461 days, four years with one leap day, and 3661 seconds more make 01:01:01.
  q.slots[2].finish_time = v3Time{126230400 + 3661, 0};  // 2004-01-01 01:01:01
  q.slots[3].status = kSlotActive;
  q.slots[4].status = kSlotFetching;
  q.slots[5].status = 7;
  // A name that fills its whole field without a NUL is printed within it.
  std::memset(q.slots[5].assignment + kAssignCoreName, 'N', kAssignCoreNameEnd - kAssignCoreName);

  g_options.verbosity = 2;  // leaves out the stamped "Printing Queue Information"
  g_log.console_echo = true;
  testing::internal::CaptureStdout();
  EXPECT_EQ(QueuePrint(&q), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  // The name is set to the right in ten columns, so the seven letters of Lennard get three spaces
  // before them. The core number is printed in hexadecimal, 0x78 as 78.
  const std::string details = " \"   Lennard\" (78) 127.0.0.1:8080  February 29 07:04";
  // The star marks the current index, here 2. Empty and fetching slots end after the state, an
  // unknown state still gets its details, and only the finish time shows seconds.
  const std::string expected = "CURRENT QUEUE: \n"
                               "00  EMPTY    \n"
                               "01  READY    " + details + " | March 2 00:59\n"
                               "02 *DONE     " + details + "->January 1 01:01:01\n"
                               "03  ACTIVE   " + details + "\n"
                               "04  FETCHING \n"
                               "05  UNKNOWN:07 \"" + std::string(224, 'N') +
                               "\" (78) 127.0.0.1:8080  February 29 07:04\n"
                               "06  EMPTY    \n"
                               "07  EMPTY    \n"
                               "08  EMPTY    \n"
                               "09  EMPTY    \n";
  EXPECT_EQ(out, expected);
}

TEST_F(QueueTest, PrintAnnouncesTheListingAtLevel3) {
  WorkQueue q{};
  q.current_index = 0;
  g_log.console_echo = true;
  testing::internal::CaptureStdout();
  EXPECT_EQ(QueuePrint(&q), 0);
  // The current slot gets its star even when it is empty.
  std::string expected = "[T] Printing Queue Information\nCURRENT QUEUE: \n00 *EMPTY    \n";
  for (int i = 1; i < 10; ++i) expected += "0" + std::to_string(i) + "  EMPTY    \n";
  EXPECT_EQ(tvxtest::WithoutStamps(testing::internal::GetCapturedStdout()), expected);
}

// A client killed at any moment of a save leaves a queue.dat that loads and
// is either the queue before or the queue after.
TEST_F(QueueTest, SaveSurvivesBeingKilledAtAnyMoment) {
  WorkQueue a{};
  a.version = 501;
  a.slots[0].status = kSlotReady;
  // 0xAA and 0x55 differ in each bit, so a file mixed from both queues would match neither image.
  // No slot is active, because the save would change it to ready and neither image would match.
  std::memset(a.slots[0].assignment, 0xAA, kAssignmentSize);
  WorkQueue b = a;
  b.slots[0].status = kSlotDone;
  std::memset(b.slots[0].assignment, 0x55, kAssignmentSize);
  // A complete file has to exist before the first kill, or a round that ends before its first
  // finished save would find nothing to load.
  ASSERT_EQ(QueueSave(&a), 0);

  tvxtest::KillAtRandomMoments(
      100, 12345,
      [&](uint32_t n) {
        // Taking turns makes each save change the contents. It works on a copy because QueueSave
        // may alter its argument, and a and b are what the files are compared with.
        WorkQueue copy = (n % 2 == 0) ? b : a;
        QueueSave(&copy);
      },
      [&](int round) {
        WorkQueue loaded{};
        ASSERT_TRUE(QueueLoad(&loaded)) << "round " << round;
        const Bytes image = Image(loaded);
        EXPECT_TRUE(image == Image(a) || image == Image(b)) << "round " << round;
      });
}

TEST_F(QueueTest, TimeHelpers) {
  const int64_t now = NowSeconds();
  EXPECT_GT(now, 0);
  // Allows two seconds to pass between the two clock readings. The subtraction is unsigned, so a
  // result below 100 would wrap to a huge number and fail too.
  EXPECT_LE(SecondsSince(now - 100) - 100u, 2u);
  EXPECT_TRUE(DeadlinePassed(v3Time{now - 10, 0}));
  EXPECT_FALSE(DeadlinePassed(v3Time{now + 1000, 0}));
  // 32-bit arithmetic: a stored time far in the past wraps.
  EXPECT_LE(SecondsSince(now - (int64_t{1} << 32) - 5), 7u);
}

}  // namespace
