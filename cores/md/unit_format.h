// The work-unit and result files of the reference molecular-dynamics core,
// shared by the core, tvx-mkunit and the project server that hands out
// units and checks the results that come back.
//
// Both files are fixed-layout records stored little-endian, whatever the
// machine: a unit is generated on the server and read on a volunteer's
// machine, a result travels the other way. The structs below are the
// decoded, host-order form; their layout equals the file layout on a
// little-endian machine, which the static_asserts pin, but encoding and
// decoding always go byte by byte. docs/core-unit-format.md describes both
// files for people.
//
// Header-only on purpose: the server includes it without linking any part
// of the core; the one thing both need beside it is HMAC-SHA-1 from the
// project's crypto layer, which seals version 2 results.
#ifndef TVX_CORES_MD_UNIT_FORMAT_H
#define TVX_CORES_MD_UNIT_FORMAT_H

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "crypto/hmac.h"

namespace tvxcore {

// 64-bit FNV-1a. It names a unit (the digest of its file bytes) and seals
// both records against corruption in transit; it is not meant to resist a
// forger. That is the work of the unit's secret (version 2): the result's
// MAC is keyed with it, and only whoever was sent the unit knows it.
inline constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ull;
inline constexpr uint64_t kFnvPrime = 0x100000001b3ull;

inline uint64_t Fnv1a64(const void* data, size_t size, uint64_t hash = kFnvOffset) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) {
    hash ^= p[i];
    hash *= kFnvPrime;
  }
  return hash;
}

inline constexpr size_t kNameSize = 80;  // NUL-terminated, like the progress record's name

// ---------------------------------------------------------------------------
// Work unit (wudata_NN.dat)
// ---------------------------------------------------------------------------

inline constexpr char kUnitMagic[4] = {'T', 'V', 'X', 'U'};
// Version 1 has no secret: its results carry only the FNV-1a seal, which
// anyone can compute. It is still read, so units handed out before
// version 2 still finish. Version 2 adds the secret.
inline constexpr uint32_t kUnitVersion1 = 1;
inline constexpr uint32_t kUnitVersion2 = 2;
inline constexpr uint32_t kUnitVersion = kUnitVersion2;  // the latest this core knows

inline constexpr size_t kUnitSecretSize = 32;

// The layout of version 2; version 1 is the same up to byte 143 and then
// has its checksum at 144 (no secret).
struct UnitRecord {
  char magic[4];         // "TVXU"
  uint32_t version;      // kUnitVersion1 or kUnitVersion2
  uint32_t particles;    // kMinParticles..kMaxParticles
  uint32_t steps;        // 1..kMaxSteps
  double box;            // edge of the periodic cube, reduced units
  double cutoff;         // interaction cut-off radius, at most box / 2
  double dt;             // time step
  double temperature;    // initial temperature, reduced units
  uint64_t seed;         // seeds the initial velocities
  uint32_t exit_step;    // see exit_code
  uint32_t exit_code;    // 0: none; else end with this status after exit_step steps
  char name[kNameSize];  // NUL-terminated
  unsigned char secret[kUnitSecretSize];  // version 2: keys the result's MAC; version 1: zero
  uint64_t checksum;     // FNV-1a of the bytes before it
};
inline constexpr size_t kUnitSize = 184;  // version 2
inline constexpr size_t kUnitSecretOffset = 144;
inline constexpr size_t kUnitChecksumOffset = 176;
inline constexpr size_t kUnitSizeV1 = 152;
inline constexpr size_t kUnitChecksumOffsetV1 = 144;
static_assert(sizeof(UnitRecord) == kUnitSize);
static_assert(offsetof(UnitRecord, version) == 4 && offsetof(UnitRecord, particles) == 8);
static_assert(offsetof(UnitRecord, steps) == 12 && offsetof(UnitRecord, box) == 16);
static_assert(offsetof(UnitRecord, cutoff) == 24 && offsetof(UnitRecord, dt) == 32);
static_assert(offsetof(UnitRecord, temperature) == 40 && offsetof(UnitRecord, seed) == 48);
static_assert(offsetof(UnitRecord, exit_step) == 56 && offsetof(UnitRecord, exit_code) == 60);
static_assert(offsetof(UnitRecord, name) == 64);
static_assert(offsetof(UnitRecord, secret) == kUnitSecretOffset);
static_assert(offsetof(UnitRecord, checksum) == kUnitChecksumOffset);
static_assert(kUnitChecksumOffsetV1 == kUnitSecretOffset && kUnitSizeV1 == kUnitChecksumOffsetV1 + 8);

// Where each version keeps its checksum, and so how long it is.
struct UnitLayout {
  uint32_t version;
  size_t size;
  size_t checksum_at;
  bool has_secret;
};
inline constexpr UnitLayout kUnitLayouts[] = {
    {kUnitVersion1, kUnitSizeV1, kUnitChecksumOffsetV1, false},
    {kUnitVersion2, kUnitSize, kUnitChecksumOffset, true},
};

// The layout of a version this code knows, else nullptr.
inline const UnitLayout* UnitLayoutFor(uint32_t version) {
  for (const UnitLayout& l : kUnitLayouts) {
    if (l.version == version) return &l;
  }
  return nullptr;
}

// Limits of a unit this core accepts. They keep one step well under a
// tenth of a second (so signals and a vanished client are noticed at
// once) and keep the start from overlapping particles.
inline constexpr uint32_t kMinParticles = 2;
inline constexpr uint32_t kMaxParticles = 4096;
inline constexpr uint32_t kMaxSteps = 100000000;
inline constexpr double kMaxBox = 1000.0;
inline constexpr double kMaxTimeStep = 0.1;
inline constexpr double kMaxTemperature = 100.0;
inline constexpr double kMinLatticeSpacing = 0.8;

// Edge of the smallest cubic lattice that holds n particles.
inline uint32_t LatticeEdge(uint32_t n) {
  uint32_t edge = 1;
  while (static_cast<uint64_t>(edge) * edge * edge < n) ++edge;
  return edge;
}

enum class UnitProblem {
  kNone,
  kSize,      // not the size of its version
  kMagic,     // not a unit of ours
  kVersion0,  // version 0: never written by anyone
  kNewer,     // a later format than this core knows
  kChecksum,  // damaged on the way
  kRange,     // a value outside the limits above
};

// Checks the values of a decoded unit against the limits.
inline bool UnitValuesValid(const UnitRecord& u) {
  auto finite = [](double d) { return std::isfinite(d); };
  if (u.particles < kMinParticles || u.particles > kMaxParticles) return false;
  if (u.steps < 1 || u.steps > kMaxSteps) return false;
  if (!finite(u.box) || !finite(u.cutoff) || !finite(u.dt) || !finite(u.temperature)) return false;
  if (!(u.box > 0.0 && u.box <= kMaxBox)) return false;
  if (!(u.cutoff > 0.0 && 2.0 * u.cutoff <= u.box)) return false;
  if (!(u.dt > 0.0 && u.dt <= kMaxTimeStep)) return false;
  if (!(u.temperature >= 0.0 && u.temperature <= kMaxTemperature)) return false;
  if (u.box / LatticeEdge(u.particles) < kMinLatticeSpacing) return false;
  if (u.exit_code > 255 || u.exit_step > u.steps) return false;
  // The name ends up in the client's log and status page: printable
  // characters only, so it cannot forge or break a line there.
  const void* end = std::memchr(u.name, '\0', kNameSize);
  if (end == nullptr) return false;
  for (const char* c = u.name; c != end; ++c) {
    if (*c < 32 || *c > 126) return false;
  }
  return true;
}

namespace detail {

inline void PutU32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void PutU64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void PutF64(unsigned char* p, double v) { PutU64(p, std::bit_cast<uint64_t>(v)); }
inline uint32_t GetU32(const unsigned char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline uint64_t GetU64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline double GetF64(const unsigned char* p) { return std::bit_cast<double>(GetU64(p)); }

// One numeric field of a record: where it is stored and which member holds
// it. Encoding and decoding walk the same table, so they cannot disagree.
template <typename Record>
struct Field {
  constexpr Field(size_t at, uint32_t Record::*m) : offset(at), u32(m) {}
  constexpr Field(size_t at, uint64_t Record::*m) : offset(at), u64(m) {}
  constexpr Field(size_t at, double Record::*m) : offset(at), f64(m) {}
  size_t offset;
  uint32_t Record::*u32 = nullptr;
  uint64_t Record::*u64 = nullptr;
  double Record::*f64 = nullptr;
};

template <typename Record, size_t N>
void PutFields(const Record& r, const Field<Record> (&fields)[N], unsigned char* p) {
  for (const Field<Record>& f : fields) {
    if (f.u32 != nullptr) PutU32(p + f.offset, r.*f.u32);
    if (f.u64 != nullptr) PutU64(p + f.offset, r.*f.u64);
    if (f.f64 != nullptr) PutF64(p + f.offset, r.*f.f64);
  }
}

template <typename Record, size_t N>
void GetFields(const unsigned char* p, const Field<Record> (&fields)[N], Record* r) {
  for (const Field<Record>& f : fields) {
    if (f.u32 != nullptr) r->*f.u32 = GetU32(p + f.offset);
    if (f.u64 != nullptr) r->*f.u64 = GetU64(p + f.offset);
    if (f.f64 != nullptr) r->*f.f64 = GetF64(p + f.offset);
  }
}

// Magic, numbers, name, then a checksum of everything before it: the shape
// both records share. The bytes between the name and the checksum (a
// unit's secret) are the caller's to fill before sealing.
template <typename Record, size_t N>
std::vector<unsigned char> EncodeBody(const Record& r, const Field<Record> (&fields)[N],
                                      size_t name_at, size_t size) {
  std::vector<unsigned char> b(size, 0);
  unsigned char* p = b.data();
  std::memcpy(p, r.magic, 4);
  PutFields(r, fields, p);
  std::memcpy(p + name_at, r.name, kNameSize);
  return b;
}

inline void Seal(std::vector<unsigned char>* b, size_t checksum_at) {
  PutU64(b->data() + checksum_at, Fnv1a64(b->data(), checksum_at));
}

template <typename Record, size_t N>
void Decode(const unsigned char* p, const Field<Record> (&fields)[N], size_t name_at,
            size_t checksum_at, Record* r) {
  std::memcpy(r->magic, p, 4);
  GetFields(p, fields, r);
  std::memcpy(r->name, p + name_at, kNameSize);
  r->checksum = GetU64(p + checksum_at);
}

inline bool SealIntact(const unsigned char* p, size_t checksum_at) {
  return GetU64(p + checksum_at) == Fnv1a64(p, checksum_at);
}

}  // namespace detail

using UnitBytes = std::vector<unsigned char>;

inline constexpr detail::Field<UnitRecord> kUnitFields[] = {
    {4, &UnitRecord::version},      {8, &UnitRecord::particles}, {12, &UnitRecord::steps},
    {16, &UnitRecord::box},         {24, &UnitRecord::cutoff},   {32, &UnitRecord::dt},
    {40, &UnitRecord::temperature}, {48, &UnitRecord::seed},     {56, &UnitRecord::exit_step},
    {60, &UnitRecord::exit_code},
};
inline constexpr size_t kUnitNameOffset = 64;
static_assert(offsetof(UnitRecord, name) == kUnitNameOffset);

// Encodes a unit in the layout of its version and seals it: the checksum
// field of `u` is ignored and computed afresh. Values are not checked, so
// tests can write bad units; a version this code does not know is written
// in the latest layout.
inline UnitBytes EncodeUnit(const UnitRecord& u) {
  const UnitLayout* known = UnitLayoutFor(u.version);
  const UnitLayout& layout = known != nullptr ? *known : kUnitLayouts[std::size(kUnitLayouts) - 1];
  UnitBytes b = detail::EncodeBody(u, kUnitFields, kUnitNameOffset, layout.size);
  if (layout.has_secret) std::memcpy(b.data() + kUnitSecretOffset, u.secret, kUnitSecretSize);
  detail::Seal(&b, layout.checksum_at);
  return b;
}

// Decodes and checks a unit file's bytes; `out` is filled when the layout
// is readable (also for kRange, so a caller can say what is wrong).
inline UnitProblem DecodeUnit(const void* data, size_t size, UnitRecord* out) {
  if (size != kUnitSizeV1 && size != kUnitSize) return UnitProblem::kSize;
  const auto* p = static_cast<const unsigned char*>(data);
  if (std::memcmp(p, kUnitMagic, 4) != 0) return UnitProblem::kMagic;
  // The version comes before the checksum: a later format may seal itself
  // differently, and it must still be told apart from damage.
  const uint32_t version = detail::GetU32(p + 4);
  if (version == 0) return UnitProblem::kVersion0;
  if (version > kUnitVersion) return UnitProblem::kNewer;
  const UnitLayout* layout = UnitLayoutFor(version);
  if (layout == nullptr || size != layout->size) return UnitProblem::kSize;
  if (!detail::SealIntact(p, layout->checksum_at)) return UnitProblem::kChecksum;
  UnitRecord u{};
  detail::Decode(p, kUnitFields, kUnitNameOffset, layout->checksum_at, &u);
  if (layout->has_secret) std::memcpy(u.secret, p + kUnitSecretOffset, kUnitSecretSize);
  *out = u;
  return UnitValuesValid(u) ? UnitProblem::kNone : UnitProblem::kRange;
}

// The digest that ties a result (and a checkpoint) to its unit: FNV-1a of
// the unit file's bytes, exactly as stored. It names a unit, it proves
// nothing: for version 2 it covers the secret, so nobody can work it out
// without the unit, but it is no key.
inline uint64_t UnitDigest(const void* data, size_t size) { return Fnv1a64(data, size); }

// A unit with the usual values, for the server, the tool and tests to
// start from; the caller sets what differs.
inline UnitRecord DefaultUnit() {
  UnitRecord u{};
  std::memcpy(u.magic, kUnitMagic, 4);
  u.version = kUnitVersion;
  u.particles = 108;
  u.steps = 1000;
  u.box = 5.1;
  u.cutoff = 2.5;
  u.dt = 0.005;
  u.temperature = 1.0;
  u.seed = 1;
  return u;
}

// ---------------------------------------------------------------------------
// Result (wuresults_NN.dat)
// ---------------------------------------------------------------------------

inline constexpr char kResultMagic[4] = {'T', 'V', 'X', 'R'};
// A result has the version of its unit: version 1 (sealed with FNV-1a
// only) for a version 1 unit, version 2 (with a MAC keyed by the unit's
// secret) for a version 2 unit.
inline constexpr uint32_t kResultVersion1 = 1;
inline constexpr uint32_t kResultVersion2 = 2;
inline constexpr uint32_t kResultVersion = kResultVersion2;

inline constexpr size_t kResultMacSize = kHmacSha1Size;

// The layout of version 2; version 1 is its first 192 bytes.
struct ResultRecord {
  char magic[4];            // "TVXR"
  uint32_t version;         // kResultVersion1 or kResultVersion2
  uint64_t unit_digest;     // UnitDigest of the unit file this result is for
  uint32_t particles;
  uint32_t steps_total;     // the unit's step count
  uint32_t steps_done;      // less than steps_total only when the unit asked to end early
  uint32_t reserved;        // 0
  double kinetic;           // final kinetic energy (sum over particles)
  double potential;         // final potential energy
  double total;             // kinetic + potential
  double temperature;       // final temperature
  double pressure;          // final virial pressure
  double mean_temperature;  // mean over the steps done
  double initial_total;     // total energy before the first step
  double max_energy_drift;  // largest |total - initial_total| seen after a step
  double msd;               // mean squared displacement from the start
  char name[kNameSize];     // the unit's name
  uint64_t checksum;        // FNV-1a of bytes 0..183
  unsigned char mac[kResultMacSize];  // version 2: HMAC-SHA-1 of bytes 0..191, keyed by the unit's secret
  uint32_t reserved2;       // version 2: 0
};
inline constexpr size_t kResultSize = 216;  // version 2
inline constexpr size_t kResultSizeV1 = 192;
inline constexpr size_t kResultChecksumOffset = 184;
inline constexpr size_t kResultMacOffset = 192;
inline constexpr size_t kResultPaddingOffset = 212;
static_assert(sizeof(ResultRecord) == kResultSize);
static_assert(offsetof(ResultRecord, unit_digest) == 8 && offsetof(ResultRecord, particles) == 16);
static_assert(offsetof(ResultRecord, steps_total) == 20 && offsetof(ResultRecord, steps_done) == 24);
static_assert(offsetof(ResultRecord, kinetic) == 32 && offsetof(ResultRecord, potential) == 40);
static_assert(offsetof(ResultRecord, total) == 48 && offsetof(ResultRecord, temperature) == 56);
static_assert(offsetof(ResultRecord, pressure) == 64);
static_assert(offsetof(ResultRecord, mean_temperature) == 72);
static_assert(offsetof(ResultRecord, initial_total) == 80);
static_assert(offsetof(ResultRecord, max_energy_drift) == 88 && offsetof(ResultRecord, msd) == 96);
static_assert(offsetof(ResultRecord, name) == 104);
static_assert(offsetof(ResultRecord, checksum) == kResultChecksumOffset);
static_assert(offsetof(ResultRecord, mac) == kResultMacOffset && kResultMacOffset == kResultSizeV1);
static_assert(offsetof(ResultRecord, reserved2) == kResultPaddingOffset);

using ResultBytes = std::vector<unsigned char>;

inline constexpr detail::Field<ResultRecord> kResultFields[] = {
    {4, &ResultRecord::version},           {8, &ResultRecord::unit_digest},
    {16, &ResultRecord::particles},        {20, &ResultRecord::steps_total},
    {24, &ResultRecord::steps_done},       {28, &ResultRecord::reserved},
    {32, &ResultRecord::kinetic},          {40, &ResultRecord::potential},
    {48, &ResultRecord::total},            {56, &ResultRecord::temperature},
    {64, &ResultRecord::pressure},         {72, &ResultRecord::mean_temperature},
    {80, &ResultRecord::initial_total},    {88, &ResultRecord::max_energy_drift},
    {96, &ResultRecord::msd},
};
inline constexpr size_t kResultNameOffset = 104;
static_assert(offsetof(ResultRecord, name) == kResultNameOffset);

// The size a result of this version has; 0 for a version this code does
// not know.
inline size_t ResultSizeFor(uint32_t version) {
  if (version == kResultVersion1) return kResultSizeV1;
  if (version == kResultVersion2) return kResultSize;
  return 0;
}

// The MAC of a version 2 result's first 192 bytes; false only when the
// hash could not run.
inline bool ResultMac(const unsigned char* bytes, const unsigned char (&secret)[kUnitSecretSize],
                      unsigned char out[kResultMacSize]) {
  return HmacSha1(secret, kUnitSecretSize, bytes, kResultMacOffset, out);
}

// Encodes a result in the layout of its version and seals it (the
// checksum and MAC of `r` are ignored): version 2 with a MAC keyed by the
// unit's secret, which version 1 does not use. Empty when the MAC could
// not be made, or for a version this code does not know.
inline ResultBytes EncodeResult(const ResultRecord& r, const unsigned char (&secret)[kUnitSecretSize]) {
  const size_t size = ResultSizeFor(r.version);
  if (size == 0) return {};
  ResultBytes b = detail::EncodeBody(r, kResultFields, kResultNameOffset, size);
  detail::Seal(&b, kResultChecksumOffset);
  if (r.version == kResultVersion2 && !ResultMac(b.data(), secret, b.data() + kResultMacOffset)) {
    return {};
  }
  return b;
}

enum class ResultProblem {
  kNone,
  kSize,      // not the size of its version
  kMagic,     // not a result of ours
  kVersion,   // a format this code does not know
  kChecksum,  // damaged on the way
  kName,      // the name is not NUL-terminated
};

// Decodes a result file's bytes and checks everything that needs no
// secret: layout, checksum, name. A version 2 result's MAC needs its
// unit's secret: ResultMacValid is the caller's check, and so is whether
// the result belongs to a given unit (unit_digest against UnitDigest).
inline ResultProblem DecodeResult(const void* data, size_t size, ResultRecord* out) {
  if (size != kResultSizeV1 && size != kResultSize) return ResultProblem::kSize;
  const auto* p = static_cast<const unsigned char*>(data);
  if (std::memcmp(p, kResultMagic, 4) != 0) return ResultProblem::kMagic;
  const uint32_t version = detail::GetU32(p + 4);
  const size_t expected = ResultSizeFor(version);
  if (expected == 0) return ResultProblem::kVersion;
  if (size != expected) return ResultProblem::kSize;
  if (!detail::SealIntact(p, kResultChecksumOffset)) return ResultProblem::kChecksum;
  ResultRecord r{};
  detail::Decode(p, kResultFields, kResultNameOffset, kResultChecksumOffset, &r);
  if (version == kResultVersion2) {
    // Nothing the MAC does not cover may vary unseen.
    if (detail::GetU32(p + kResultPaddingOffset) != 0) return ResultProblem::kChecksum;
    std::memcpy(r.mac, p + kResultMacOffset, kResultMacSize);
  }
  if (std::memchr(r.name, '\0', kNameSize) == nullptr) return ResultProblem::kName;
  *out = r;
  return ResultProblem::kNone;
}

// True when these bytes are a version 2 result whose MAC was made with
// this secret: its maker was sent the unit.
inline bool ResultMacValid(const void* data, size_t size,
                           const unsigned char (&secret)[kUnitSecretSize]) {
  if (size != kResultSize) return false;
  const auto* p = static_cast<const unsigned char*>(data);
  if (detail::GetU32(p + 4) != kResultVersion2) return false;
  unsigned char mac[kResultMacSize];
  if (!ResultMac(p, secret, mac)) return false;
  return BytesEqualConstantTime(mac, p + kResultMacOffset, kResultMacSize);
}

}  // namespace tvxcore

#endif  // TVX_CORES_MD_UNIT_FORMAT_H
