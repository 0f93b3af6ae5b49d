// The core-bundle check and unpacking on any downloaded file. The input is
// written as the bundle in a scratch directory beside an earlier core, then
// unpacked. A bundle is unpacked only when its signature checks out with
// the built-in key; whatever fails, the earlier core stays as it was; an
// unpacked core is exactly what libbz2's own decoder makes of the payload.
#include <bzlib.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "net/core_bundle.h"
#include "wire/core_bundle_format.h"

namespace {

constexpr char kEarlierCore[] = "the core that was here before";
constexpr unsigned int kOracleCap = 16u << 20;

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string bundle = tvxfuzz::ScratchDir::File("Core_65.tvx");
  static const std::string core = tvxfuzz::ScratchDir::File("TvxCore_65.exe");
  tvxfuzz::WriteFile(bundle, data, size);
  tvxfuzz::WriteFile(core, kEarlierCore, sizeof kEarlierCore - 1);

  const int unzipped = UnzipCore(bundle.c_str(), core.c_str());
  const int verified = VerifyCoreBundle(bundle.c_str());
  tvxfuzz::Expect(unzipped == kCoreBundleOk || unzipped == kCoreBundleFailed, "a defined result");
  if (unzipped != kCoreBundleOk) {
    tvxfuzz::Expect(ReadFile(core) == kEarlierCore, "a failed unpack leaves the earlier core");
    return 0;
  }
  tvxfuzz::Expect(verified == kCoreBundleOk, "only a verified bundle is unpacked");
  std::vector<char> expected(kOracleCap);
  unsigned int length = kOracleCap;
  const size_t header = kCoreBundleHeaderSize;
  if (BZ2_bzBuffToBuffDecompress(expected.data(), &length,
                                 const_cast<char*>(reinterpret_cast<const char*>(data + header)),
                                 static_cast<unsigned int>(size - header), 0, 0) == BZ_OK) {
    tvxfuzz::Expect(ReadFile(core) == std::string(expected.data(), length),
                    "the core is the decoded payload");
  }
  return 0;
}
