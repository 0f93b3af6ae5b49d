// The core's file name and command line. The flags follow the settings and
// the command-line options in a fixed order that the cores rely on.
#include <cstdarg>
#include <cstdio>

#include "client/core_runner.h"
#include "local/options.h"
#include "local/settings.h"

namespace {

// Appends to a text of at most kCoreCommandMax characters; what does not fit
// is cut at the limit.
class CommandText {
 public:
  explicit CommandText(char* out) : out_(out) { out_[0] = '\0'; }

  void Add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (used_ >= kCoreCommandMax) return;
    va_list args;
    va_start(args, format);
    const int produced = std::vsnprintf(out_ + used_, kCoreCommandMax + 1 - used_, format, args);
    va_end(args);
    if (produced < 0) return;
    used_ += static_cast<size_t>(produced);
    if (used_ > kCoreCommandMax) used_ = kCoreCommandMax;
  }
  size_t length() const { return used_; }

 private:
  char* out_;
  size_t used_ = 0;
};

constexpr uint32_t kVerboseCoreLevel = 5;
constexpr int32_t kFullCpuUsage = 100;

}  // namespace

void CoreFileName(char* out, uint32_t core_number) {
  std::snprintf(out, kCoreFileNameSize, "TvxCore_%x.exe", core_number);
}

bool CoreFilePresent(const char* core_file) {
  v3FileStat info{};
  return v3FileInfo(&info, core_file) == kV3FileOk && info.size > 0;
}

size_t BuildCoreCommand(char* out, const char* core_file, const char* work_dir, const char* suffix,
                        bool cleanup) {
  CommandText text(out);
  text.Add("./%s -dir %s -suffix %s", core_file, work_dir, suffix);
  if (cleanup) text.Add(" -cleanup");
  if (g_settings.core_priority != 0) text.Add(" -priority %d", g_settings.core_priority);
  if (g_settings.cpu_usage != kFullCpuUsage) text.Add(" -cpu %d", g_settings.cpu_usage);
  if (!g_settings.assembly_allowed) text.Add(" -noassembly");
  if (g_settings.checkpoint_minutes != 0) {
    text.Add(" -checkpoint %d", static_cast<int>(g_settings.checkpoint_minutes));
  }
  if (g_runner.restart.exchange(0) != 0) text.Add(" -notermcheck");
  if (g_options.force_asm) text.Add(" -forceasm");
  if (g_options.art) text.Add(" -art");
  if (g_options.verbosity >= kVerboseCoreLevel) text.Add(" -verbose");
  text.Add(" -lifeline %u", static_cast<unsigned>(v3ProcessId()));
  text.Add(" -version %u", kCoreVersionArgument);
  return text.length();
}
