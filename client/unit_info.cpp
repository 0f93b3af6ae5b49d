// unitinfo.txt from the progress record: the unit's name, its download and
// due times, and a progress line with a ten-character bar.
#include "client/unit_info.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "local/dates.h"
#include "local/log.h"

namespace {

constexpr size_t kBarWidth = 10;
// A record may claim more steps done than there are. A modest overshoot
// shows as a longer bar; the bar stops here so that a bogus count (billions
// of percent) cannot ask for billions of characters.
constexpr uint64_t kBarCap = 100;

class Text {
 public:
  Text(char* out, size_t size) : out_(out), size_(size) {
    if (size_ > 0) out_[0] = '\0';
  }
  void Add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (used_ + 1 >= size_) return;
    va_list args;
    va_start(args, format);
    const int produced = std::vsnprintf(out_ + used_, size_ - used_, format, args);
    va_end(args);
    if (produced > 0) used_ += static_cast<size_t>(produced);
    if (used_ >= size_) used_ = size_ - 1;
  }
  void Repeat(char c, uint64_t count) {
    for (uint64_t i = 0; i < count && used_ + 1 < size_; ++i) out_[used_++] = c;
    out_[used_] = '\0';
  }
  size_t length() const { return used_; }

 private:
  char* out_;
  size_t size_;
  size_t used_ = 0;
};


// completed / total * 100 in floating point, truncated toward zero; 0 for
// no total. At most 4294967295 * 100, so it always fits.
int64_t Percent(uint32_t completed, uint32_t total) {
  if (total == 0) return 0;
  return static_cast<int64_t>(static_cast<double>(completed) / static_cast<double>(total) * 100.0);
}

}  // namespace

size_t FormatUnitInfo(char* out, size_t size, const unsigned char* progress, v3Time download_time,
                      const v3Time* deadline) {
  Text text(out, size);
  text.Add("Current Work Unit\n");
  text.Add("-----------------\n");
  const UnitProgress record = LoadUnitProgress(progress);
  // The name is read only within its field, terminated or not.
  text.Add("Name: %.*s\n", static_cast<int>(strnlen(record.name, sizeof record.name)), record.name);
  const v3Date downloaded = DateOf(download_time);
  text.Add("Download time: %s %u %02u:%02u:%02u\n", MonthName(downloaded.month), downloaded.day + 1,
           downloaded.hour, downloaded.minute, downloaded.second);
  if (deadline != nullptr) {
    const v3Date due = DateOf(*deadline);
    text.Add("Due time: %s %u %02u:%02u:%02u\n", MonthName(due.month), due.day + 1, due.hour, due.minute,
             due.second);
  }
  const int64_t percent =
      Percent(record.completed_steps, record.total_steps);
  text.Add("Progress: %" PRId64 "%%  [", percent);
  uint64_t bars = static_cast<uint64_t>(percent) / kBarWidth;
  if (bars > kBarCap) bars = kBarCap;
  text.Repeat('|', bars);
  if (bars < kBarWidth) text.Repeat('_', kBarWidth - bars);
  text.Add("]\n");
  return text.length();
}

void WriteUnitInfo(const unsigned char* progress, v3Time download_time, const v3Time* deadline) {
  char text[1024];
  const size_t length = FormatUnitInfo(text, sizeof text, progress, download_time, deadline);
  (void)WriteWholeFile(text, length, kUnitInfoFile);
}
