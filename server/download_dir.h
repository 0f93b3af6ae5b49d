// The client packages the web role offers (--download-dir): the files of
// one directory named like Debian packages, listed with their size and
// SHA-256 and served by name. Only such names are served, so a request can
// never reach a file outside the directory or one that is not a package.
#ifndef TVX_SERVER_DOWNLOAD_DIR_H
#define TVX_SERVER_DOWNLOAD_DIR_H

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tvxserver {

// Largest package served (a reply is held whole in memory) and most
// packages listed on one page.
inline constexpr uint64_t kMaxPackageBytes = 64u << 20;
inline constexpr size_t kMaxListedPackages = 200;

struct PackageFile {
  std::string name;
  uint64_t size = 0;
  std::string sha256;  // lower-case hexadecimal
};

// NAME_VERSION_ARCH.deb: a package name of lower-case letters, digits and
// "+-.", a version of letters, digits and "+-.~", an architecture of
// lower-case letters, digits and "-". No "/", and no name begins with ".".
bool IsPackageFileName(std::string_view name);

class DownloadDir {
 public:
  // Until Open, nothing is offered.
  DownloadDir() = default;

  // Offers the packages of this directory (read at every listing, so that
  // a new package shows without a restart); false with the reason when it
  // is not a directory.
  bool Open(const std::string& dir, std::string* error);

  // The packages in the directory, by name; false when the directory could
  // not be read. The digests are worked out once per file version (size
  // and modification time) and kept.
  bool List(std::vector<PackageFile>* packages);

  // The bytes of one package; false when the name is not a package's or
  // the file is not there (or too large).
  bool Read(std::string_view name, std::string* bytes);

 private:
  struct Known {
    uint64_t size = 0;
    int64_t modified = 0;
    std::string sha256;
  };

  std::string dir_;
  std::mutex mutex_;  // guards known_; any handler thread lists the directory
  std::map<std::string, Known, std::less<>> known_;
};

}  // namespace tvxserver

#endif  // TVX_SERVER_DOWNLOAD_DIR_H
