// The core download.
#include "net/core_download.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "lib/v3.h"
#include "local/log.h"
#include "local/options.h"
#include "net/asknet.h"
#include "net/core_bundle.h"
#include "wire/packets.h"
#include "net/server_exchange.h"

namespace {

constexpr size_t kCoreUrlMax = 127;
// The size of bundle a download is given time for. A bundle's length is not
// known before its head arrives (and not at all when it is chunked or ends
// with the connection), so the whole download gets one generous budget: far
// more than a core takes, yet a server that trickles its answer cannot hold
// the work cycle for ever.
constexpr uint64_t kCoreDownloadAllowance = 16u << 20;

bool SafeRequestText(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b == 0x7F) return false;
  }
  return true;
}

}  // namespace

bool BuildCoreRequest(uint32_t core_number, const char* core_url, uint8_t core_url_flags,
                      CoreRequest* out) {
  if (core_url == nullptr || out == nullptr) return false;
  *out = CoreRequest{};
  const std::string_view url(core_url, ::strnlen(core_url, kCoreUrlMax));
  // The host is everything before the first "/"; its first character is
  // taken even when it is one.
  size_t slash = url.empty() ? std::string_view::npos : url.find('/', 1);
  if (slash == std::string_view::npos) slash = url.size();
  const std::string_view host = url.substr(0, slash);
  std::string_view rest = url.substr(slash);
  std::snprintf(out->bundle_name, sizeof out->bundle_name, "Core_%x.tvx", core_number);

  std::memcpy(out->host, host.data(), host.size());
  if ((core_url_flags & kCoreUrlNamesFile) != 0) {
    // The path names some bundle already: ours replaces it from "Core_" on.
    const size_t named = rest.find("Core_");
    if (named != std::string_view::npos) rest = rest.substr(0, named);
    std::snprintf(out->path, sizeof out->path, "%.*s%s", static_cast<int>(rest.size()),
                  rest.data(), out->bundle_name);
  } else {
    std::snprintf(out->path, sizeof out->path, "%.*s/%s", static_cast<int>(rest.size()),
                  rest.data(), out->bundle_name);
  }
  return SafeRequestText(host) && SafeRequestText(out->path);
}

namespace {

// Removes a bundle that was cut off part-way, once it is closed: what is
// left of it can never verify, and an endless body could have made it huge.
class PartialBundle {
 public:
  explicit PartialBundle(const char* name) : name_(name) {}
  ~PartialBundle() {
    if (started_ && !complete_) (void)v3FileDelete(name_);
  }
  PartialBundle(const PartialBundle&) = delete;
  PartialBundle& operator=(const PartialBundle&) = delete;
  void Started() { started_ = true; }
  int Complete() {
    complete_ = true;
    return 0;
  }

 private:
  const char* name_;
  bool started_ = false;
  bool complete_ = false;
};

}  // namespace

int DownloadFile(const char* host, const char* path, const char* file_name, uint64_t max_bytes) {
  v3File file{};
  // Not through a link planted at the name: the bundle is written before
  // its signature is checked, into whatever the name turns out to be.
  if (v3FileOpenNoFollow(&file, file_name, V3_FILE_WRITE | V3_FILE_CREATE | V3_FILE_TRUNCATE,
                         V3_LOCK_NONE) != kV3FileOk) {
    if (LogLevel(3)) LogPrintf("- Could not open %s for writing", file_name);
    return -1;
  }
  // Declared before the file's guard, so the file is closed before it goes.
  PartialBundle partial(file_name);
  v3FileGuard file_closer(&file);
  AskBeforeConnect();

  char url[112];
  v3Snprintf(url, sizeof url, "http://%.100s/", host);
  v3HTTPConnection connection{};
  if (OpenServerURL(&connection, url) != kV3HTTPOk) {
    if (LogLevel(3)) LogPrintf("Could not download '%s'\n", host);
    return -1;
  }
  v3HTTPGuard connection_closer(&connection);
  (void)v3HTTPSetDeadline(&connection, ExchangeDeadlineMs(kCoreDownloadAllowance));

  uint32_t status = 0;
  if (v3HTTPGet(&connection, &status, path, kExchangeTimeLimitMs) != kV3HTTPOk || status != 200) {
    if (status != 200 && LogLevel(3)) {
      LogPrintf("- Error: HTTP GET returned error code %d\n", static_cast<int>(status));
    }
    return -1;
  }

  // Streamed through one buffer: the bundle is never held whole here.
  uint8_t piece[kDownloadPiece];
  uint64_t total = 0;
  for (bool first = true;; first = false) {
    uint64_t got = 0;
    const int r = first ? CliHTTPRecv(piece, &got, &connection, sizeof piece, kExchangeTimeLimitMs)
                        : v3HTTPRead(piece, &got, &connection, sizeof piece, kExchangeTimeLimitMs);
    if (r != 0) {
      if (LogLevel(3)) LogPrintf("Network Receive Timeout\n");
      return -1;
    }
    // The body ended exactly at the end of the previous piece.
    if (got == 0) return partial.Complete();
    if (got > max_bytes - total) {
      if (LogLevel(3)) {
        LogPrintf("- Error: Core bundle larger than %llu bytes, download stopped\n",
                  static_cast<unsigned long long>(max_bytes));
      }
      partial.Started();
      return -1;
    }
    partial.Started();
    uint64_t written = 0;
    if (v3FileWrite(&file, &written, piece, got) != kV3FileOk || written != got) return -1;
    total += got;
    if (LogLevel(3)) LogPrintf("+ %u bytes downloaded\n", static_cast<uint32_t>(total));
    if (got < sizeof piece || connection.phase != kV3HTTPPhaseBody) return partial.Complete();
  }
}

int DownloadCore(uint32_t core_number, const char* core_path, const char* core_url,
                 uint8_t core_url_flags, uint64_t max_bundle_bytes) {
  if (core_path == nullptr) return -1;
  if (LogLevel(3)) LogPrintf("+ Downloading new core: %s\n", core_path);
  CoreRequest request{};
  const char* failed = nullptr;
  if (!BuildCoreRequest(core_number, core_url, core_url_flags, &request)) {
    failed = "download";
  } else {
    if (LogLevel(6)) LogPrintf("Downloading core (%s from %s)\n", request.path, request.host);
    if (DownloadFile(request.host, request.path, request.bundle_name, max_bundle_bytes) != 0) {
      failed = "download";
    } else if (UnzipCore(request.bundle_name, core_path) != 0) {
      failed = "extract";
    }
  }
  if (failed != nullptr) {
    if (LogLevel(3)) LogPrintf("+ Error: Could not %s core\n", failed);
    return -1;
  }

  // The command texts are fixed and the path is the client's own, never
  // text from a server; the fix-ups' exit statuses do not matter.
  char command[kV3PathMax + 32];
  if (g_options.brandelf) {
    const int length = std::snprintf(command, sizeof command, "brandelf -t Linux %s", core_path);
    if (length > 0 && static_cast<size_t>(length) < sizeof command) (void)v3ShellRun(command);
  }
  if (g_options.elf2olf) {
    const int length = std::snprintf(command, sizeof command, "elf2olf -o linux %s", core_path);
    if (length > 0 && static_cast<size_t>(length) < sizeof command) (void)v3ShellRun(command);
  }
  if (LogLevel(3)) LogPrintf("+ Core successfully engaged\n");
  (void)v3FileDelete(request.bundle_name);
  return 0;
}
