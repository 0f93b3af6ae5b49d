// The core download host (see core_host.h).
#include "server/core_host.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>

#include "net/core_limits.h"
#include "server/bundle_check.h"
#include "server/input_file.h"
#include "server/server_context.h"

namespace tvxserver {
namespace {

// A key record is 176 bytes; anything much larger is not one.
constexpr uint64_t kKeyRecordFileLimit = 64u << 10;
// Every bundle is held in memory for the life of the server.
constexpr uint64_t kKeptBytesLimit = uint64_t{1} << 30;

bool ParseHex(std::string_view text, uint32_t* value) {
  if (text.empty() || text.size() > 8) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value, 16);
  return ec == std::errc() && end == text.data() + text.size();
}

// A bundle argument: "HEX=FILE", or a FILE whose name gives the number.
bool ParseBundleArgument(const std::string& argument, uint32_t* core_number, std::string* path,
                         std::string* error) {
  const size_t equals = argument.find('=');
  if (equals != std::string::npos && ParseHex(std::string_view(argument).substr(0, equals), core_number)) {
    *path = argument.substr(equals + 1);
    if (!path->empty()) return true;
    *error = "--bundle " + argument + ": no file after the core number";
    return false;
  }
  *path = argument;
  if (std::optional<uint32_t> number = CoreNumberOfName(argument)) {
    *core_number = *number;
    return true;
  }
  *error = "bundle " + argument +
           ": its name is not Core_%x.tvx with a lower-case hexadecimal core number (the name "
           "clients ask for); rename it or give the number as --bundle HEX=FILE";
  return false;
}

// The Core_*.tvx files of a directory, in name order so that the start is
// the same every time.
bool ListBundleDirectory(const std::string& dir, std::vector<std::string>* paths,
                         std::string* error) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    *error = "cannot read bundle directory " + dir + " (" + ec.message() + ")";
    return false;
  }
  std::vector<std::string> names;
  // Stepped with an error code: a directory that fails half way through is
  // a refusal to start, never an exception out of the loader.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > 9 && name.compare(0, 5, "Core_") == 0 &&
        name.compare(name.size() - 4, 4, ".tvx") == 0) {
      names.push_back(name);
    }
  }
  if (ec) {
    *error = "cannot read bundle directory " + dir + " (" + ec.message() + ")";
    return false;
  }
  if (names.empty()) {
    *error = "bundle directory " + dir + " holds no Core_*.tvx bundle";
    return false;
  }
  std::sort(names.begin(), names.end());
  const std::string prefix = dir.empty() || dir.back() == '/' ? dir : dir + "/";
  for (const std::string& name : names) paths->push_back(prefix + name);
  return true;
}

}  // namespace

std::string CoreBundleName(uint32_t core_number) {
  char name[32];
  std::snprintf(name, sizeof name, "Core_%x.tvx", core_number);
  return name;
}

std::optional<uint32_t> CoreNumberOfName(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  constexpr std::string_view kPrefix = "Core_";
  constexpr std::string_view kSuffix = ".tvx";
  if (name.size() <= kPrefix.size() + kSuffix.size() || name.substr(0, kPrefix.size()) != kPrefix ||
      name.substr(name.size() - kSuffix.size()) != kSuffix) {
    return std::nullopt;
  }
  uint32_t number = 0;
  if (!ParseHex(name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size()), &number)) {
    return std::nullopt;
  }
  // Only the name the client asks for: "Core_7A.tvx" or "Core_078.tvx"
  // would be served under another name than the file's.
  if (CoreBundleName(number) != name) return std::nullopt;
  return number;
}

bool CoreHost::Load(const CoreSources& sources, int64_t now_unix, std::string* error,
                    std::vector<std::string>* warnings) {
  const bool offline = !sources.bundles.empty() || !sources.bundle_dirs.empty();
  // A bundle nobody checked might be one every client refuses; the key
  // record is public, so there is no reason to serve without it.
  if (offline && sources.key_record_path.empty()) {
    *error = "core bundles are served only when checked: name the project's public key record "
             "with --key-record";
    return false;
  }
  const int64_t now = SecondsSince2000(now_unix);
  std::string key_record;
  const auto load_key_record = [&] {
    std::string reason;
    if (!ReadInputFile(sources.key_record_path, kKeyRecordFileLimit, "key record", &key_record,
                       error)) {
      return false;
    }
    if (CheckKeyRecord(key_record, &reason)) return true;
    *error = "key record " + sources.key_record_path + ": " + reason;
    return false;
  };

  if (!sources.core_path.empty()) {
    std::string bundle;
    if (!MakeCoreBundle(sources.core_path, sources.key_path, sources.key_record_path, &bundle,
                        error) ||
        !load_key_record() ||
        !Add(sources.core_number, std::move(bundle),
             "core signed at start from " + sources.core_path, key_record, now, error, warnings)) {
      return false;
    }
  } else if (offline && !load_key_record()) {
    return false;
  }

  std::vector<std::pair<uint32_t, std::string>> files;
  for (const std::string& argument : sources.bundles) {
    uint32_t number = 0;
    std::string path;
    if (!ParseBundleArgument(argument, &number, &path, error)) return false;
    files.emplace_back(number, path);
  }
  for (const std::string& dir : sources.bundle_dirs) {
    std::vector<std::string> paths;
    if (!ListBundleDirectory(dir, &paths, error)) return false;
    for (const std::string& path : paths) {
      const std::optional<uint32_t> number = CoreNumberOfName(path);
      if (!number) {
        *error = "bundle " + path +
                 ": its name is not Core_%x.tvx with a lower-case hexadecimal core number (the "
                 "name clients ask for)";
        return false;
      }
      files.emplace_back(*number, path);
    }
  }
  for (const auto& [number, path] : files) {
    std::string bundle;
    if (!ReadInputFile(path, kMaxBundleBytes, "bundle", &bundle, error) ||
        !Add(number, std::move(bundle), "bundle " + path, key_record, now, error, warnings)) {
      return false;
    }
  }
  if (offline && origins_.count(sources.core_number) == 0) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "no bundle is served for core %x, the core the units name (--core-number)",
                  sources.core_number);
    warnings->push_back(text);
  }
  return true;
}

bool CoreHost::Add(uint32_t core_number, std::string bundle, const std::string& origin,
                   const std::string& key_record, int64_t now, std::string* error,
                   std::vector<std::string>* warnings) {
  if (auto it = origins_.find(core_number); it != origins_.end()) {
    char text[64];
    std::snprintf(text, sizeof text, ": core %x already comes from ", core_number);
    *error = origin + text + it->second;
    return false;
  }
  std::vector<std::string> noted;
  const std::string refusal = JudgeBundle(bundle, key_record, now, &noted);
  if (!refusal.empty()) {
    *error = origin + ": " + refusal;
    return false;
  }
  if (bundle.size() > kKeptBytesLimit - kept_bytes_) {
    *error = origin + ": the bundles together pass " + std::to_string(kKeptBytesLimit) +
             " bytes, more than the server keeps in memory";
    return false;
  }
  for (const std::string& note : noted) warnings->push_back(origin + ": " + note);
  kept_bytes_ += bundle.size();
  origins_[core_number] = origin;
  bundles_[std::string(kCorePath) + "/" + CoreBundleName(core_number)] = std::move(bundle);
  return true;
}

std::optional<std::string_view> CoreHost::Find(std::string_view target) const {
  // The whole target must match exactly, including case.
  auto it = bundles_.find(std::string(target));
  if (it == bundles_.end()) return std::nullopt;
  return std::string_view(it->second);
}

Reply HandleCore(ServerContext& ctx, std::string_view target) {
  std::optional<std::string_view> bundle = ctx.cores.Find(target);
  if (!bundle) return HttpRefusal(404, "no such core bundle");
  Reply reply;
  reply.body.assign(bundle->data(), bundle->size());
  reply.note = "core bundle of " + std::to_string(bundle->size()) + " bytes";
  return reply;
}

}  // namespace tvxserver
