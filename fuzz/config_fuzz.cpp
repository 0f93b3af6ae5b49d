// The configuration file engine on any file. The input is written as a file
// in a scratch directory and loaded. Then:
// - every loaded entry is found by v3ConfigGet, the first entry of its key
//   in the sections of its name winning;
// - saving and loading again gives the same sections and entries (sections
//   without entries are not saved);
// - each entry is set to a new value (a piece of its old value, which may
//   lie in the very storage being changed, or a longer one), one entry is
//   added, and v3ConfigGet returns every value set; saved and loaded again,
//   the file holds the changed config.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "lib/v3.h"

namespace {

struct Entry {
  std::string key;
  std::string value;
  bool operator==(const Entry&) const = default;
};
struct Section {
  std::string name;
  std::vector<Entry> entries;
  bool operator==(const Section&) const = default;
};
using Snapshot = std::vector<Section>;

// The config as a plain value; with only_saved, the sections a save writes.
Snapshot Take(const v3Config& config, bool only_saved) {
  Snapshot snapshot;
  for (uint32_t i = 0; i < config.section_count; ++i) {
    const v3ConfigSection& s = config.sections[i];
    if (only_saved && s.entry_count == 0) continue;
    Section section{s.name, {}};
    for (uint32_t j = 0; j < s.entry_count; ++j) {
      section.entries.push_back({s.entries[j].key, s.entries[j].value});
    }
    snapshot.push_back(std::move(section));
  }
  return snapshot;
}

// What v3ConfigGet must return for a key: the first entry of it in the
// first section of that name that has one.
const std::string* FirstValue(const Snapshot& snapshot, const std::string& name,
                              const std::string& key) {
  for (const Section& s : snapshot) {
    if (s.name != name) continue;
    for (const Entry& e : s.entries) {
      if (e.key == key) return &e.value;
    }
  }
  return nullptr;
}

void ExpectGetFindsAll(v3Config* config, const Snapshot& snapshot) {
  for (const Section& s : snapshot) {
    for (const Entry& e : s.entries) {
      const char* got = v3ConfigGet(config, s.name.c_str(), e.key.c_str());
      const std::string* want = FirstValue(snapshot, s.name, e.key);
      tvxfuzz::Expect(got != nullptr && want != nullptr && *want == got,
                      "get finds the first entry");
    }
  }
}

Snapshot SaveAndReload(v3Config* config) {
  static const std::string saved = tvxfuzz::ScratchDir::File("saved.cfg");
  const char* path = saved.c_str();
  tvxfuzz::Expect(v3ConfigSave(config, path) == 0, "the config saves");
  v3Config reloaded{};
  const int r = v3ConfigLoad(&reloaded, path);
  const Snapshot snapshot = Take(reloaded, false);
  v3ConfigFree(&reloaded);
  // A config with nothing to save leaves an empty file, which loads as an error.
  tvxfuzz::Expect(r == 0 || snapshot.empty(), "a saved config loads again");
  return snapshot;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tvxfuzz::InputReader in(data, size);
  const uint8_t growth = in.Byte();
  static const std::string input = tvxfuzz::ScratchDir::File("input.cfg");
  tvxfuzz::WriteFile(input, in.rest(), in.rest_size());

  v3Config config{};
  v3ConfigLoad(&config, input.c_str());
  const Snapshot loaded = Take(config, false);
  ExpectGetFindsAll(&config, loaded);
  tvxfuzz::Expect(SaveAndReload(&config) == Take(config, true), "a saved config loads as it was");

  // New values for every loaded entry, in turn shorter and longer than the
  // old ones, then one entry in a section of its own.
  size_t n = 0;
  for (const Section& s : loaded) {
    for (const Entry& e : s.entries) {
      const char* current = v3ConfigGet(&config, s.name.c_str(), e.key.c_str());
      tvxfuzz::Expect(current != nullptr, "the entry is still there");
      std::string wanted;
      if (n++ % 2 == 0) {
        const size_t skip = std::string(current).size() / 2;
        wanted = current + skip;
        tvxfuzz::Expect(v3ConfigSet(&config, s.name.c_str(), e.key.c_str(), current + skip) == 0,
                        "set to a piece of the old value");
      } else {
        wanted = std::string(current) + std::string(growth, 'x');
        tvxfuzz::Expect(v3ConfigSet(&config, s.name.c_str(), e.key.c_str(), wanted.c_str()) == 0,
                        "set to a longer value");
      }
      const char* now = v3ConfigGet(&config, s.name.c_str(), e.key.c_str());
      tvxfuzz::Expect(now != nullptr && wanted == now, "get returns the value set");
    }
  }
  tvxfuzz::Expect(v3ConfigSet(&config, "fuzz", "added", "value") == 0, "an entry is added");
  const char* added = v3ConfigGet(&config, "fuzz", "added");
  tvxfuzz::Expect(added != nullptr && std::string(added) == "value", "the added entry is found");
  const Snapshot changed = Take(config, false);
  ExpectGetFindsAll(&config, changed);
  tvxfuzz::Expect(SaveAndReload(&config) == Take(config, true), "a changed config saves as it is");
  v3ConfigFree(&config);
  return 0;
}
