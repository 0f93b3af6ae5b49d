// Unpacking a verified core bundle into the core executable. The whole core
// is decompressed in memory first and then replaces the core file in one
// crash-safe step, so neither a failed unpack nor a crash part-way leaves an
// empty or half-written core where a working one stood.
#include "crypto/compress.h"
#include "lib/v3.h"
#include "local/log.h"
#include "net/core_bundle.h"

namespace {

// The bundle is fed to the decompressor in reads of this size.
constexpr uint64_t kUnzipPiece = kCoreBundleUnpackRead;

// A core is a program the client starts: owner may run it, group may read
// and run it, others nothing.
constexpr uint32_t kCoreFileBits = 0750;

}  // namespace

int UnzipCore(const char* bundle_path, const char* core_path) {
  if (LogLevel(3)) LogPrintf("Verifying core %s...\n", bundle_path);
  if (VerifyCoreBundle(bundle_path) != kCoreBundleOk) {
    if (LogLevel(3)) LogPrintf("Failed to verify core\n");
    return kCoreBundleFailed;
  }
  if (LogLevel(3)) LogPrintf("\n");
  if (LogLevel(3)) LogPrintf("Trying to unzip core %s\n", core_path);

  v3File bundle{};
  v3FileGuard closer(&bundle);
  if (v3FileOpen(&bundle, bundle_path, V3_FILE_READ, V3_LOCK_NONE) != kV3FileOk ||
      v3FileSeek(&bundle, kCoreBundleHeaderSize) != kV3FileOk) {
    if (LogLevel(3)) LogPrintf("- Couldn't open file %s \n", bundle_path);
    return kCoreBundleFailed;
  }

  // The core file itself is not touched until the whole core is unpacked,
  // but a core that could not be written there (a path the file layer
  // cannot take, a missing or read-only directory, a directory in the way)
  // is refused now, before the work of unpacking.
  if (v3FileReplaceCheck(core_path) != kV3FileOk) {
    if (LogLevel(3)) LogPrintf("- Couldn't open file %s \n", core_path);
    return kCoreBundleFailed;
  }

  v3Decompression decompression;
  v3MemBlock piece(kUnzipPiece);
  if (piece.get() == nullptr || !decompression.Init()) {
    if (LogLevel(3)) LogPrintf("UnzipCore: Couldn't v3DecompressInit\n");
    return kCoreBundleFailed;
  }
  // Everything after the header goes to the decompressor, the signature
  // record too: the codec drops what follows the end of the stream within
  // the same piece. A read that fails is a failed step, not the end of the
  // bundle: a core cut short must never be installed as complete.
  for (;;) {
    uint64_t got = 0;
    const int read = v3FileRead(piece.get(), &got, &bundle, kUnzipPiece);
    if (read == kV3FileOk && got == 0) break;
    if (read != kV3FileOk || !decompression.Feed(piece.get(), got)) {
      if (LogLevel(3)) LogPrintf("UnzipCore: Couldn't v3Decompress\n");
      return kCoreBundleFailed;
    }
  }
  if (!decompression.End()) {
    if (LogLevel(3)) LogPrintf("UnzipCore: Couldn't v3DecompressEnd\n");
    return kCoreBundleFailed;
  }
  (void)v3FileClose(&bundle);

  const uint64_t size = v3BufferLength(&decompression.out());
  if (v3FileReplace(core_path, v3BufferData(&decompression.out()), size, kCoreFileBits) !=
      kV3FileOk) {
    if (LogLevel(3)) LogPrintf("Error writing %u bytes to output file\n", static_cast<unsigned>(size));
    return kCoreBundleFailed;
  }
  if (LogLevel(3)) {
    LogPrintf("Decompressed %s (%u bytes) successfully\n", core_path, static_cast<unsigned>(size));
  }
  return kCoreBundleOk;
}
