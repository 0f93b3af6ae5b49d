// Attacks on the result intake, each made the way an outsider can make it:
// from the documented unit and result layouts and what goes over the wire,
// without the secrets of the units sent to others. The forger's bytes are
// written here, apart from the core's encoders, with OpenSSL's HMAC-SHA-1
// for the MAC it would compute; a forged result must be refused without
// spoiling the victim's real one, and the log must not hand out what a
// forger would need.
//
// These tests also run against another server binary (TVX_SERVER_BIN): one
// that derives its units from their number alone and seals results without
// a secret fails them.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <bit>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "server_fixture.h"

namespace tvxtest {
namespace {

// ---------------------------------------------------------------------------
// The forger's own encoders
// ---------------------------------------------------------------------------

constexpr size_t kSecretBytes = 32;
using Key = std::array<unsigned char, kSecretBytes>;

void PutLE(std::string* b, size_t at, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) (*b)[at + i] = static_cast<char>(v >> (8 * i));
}

uint64_t Fnv1a(const std::string& b, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; ++i) {
    h ^= static_cast<unsigned char>(b[i]);
    h *= 0x100000001b3ull;
  }
  return h;
}

// A unit names itself by the FNV-1a of its bytes.
uint64_t DigestOf(const std::string& unit_data) { return Fnv1a(unit_data, unit_data.size()); }

// The 32 bytes at offset 144 of a version 2 unit: whoever holds the unit
// holds them.
Key SecretIn(const std::string& unit_data) {
  Key key{};
  if (unit_data.size() == 184) std::memcpy(key.data(), unit_data.data() + 144, key.size());
  return key;
}

// Unit `id` of a server that makes units from their number alone: the
// usual values, a seed that follows from the number, version 1 (no
// secret), 152 bytes sealed with FNV-1a.
std::string UnitFromItsNumber(uint64_t id) {
  std::string b(152, '\0');
  std::memcpy(b.data(), "TVXU", 4);
  PutLE(&b, 4, 1, 4);
  PutLE(&b, 8, 108, 4);
  PutLE(&b, 12, 1000, 4);
  PutLE(&b, 16, std::bit_cast<uint64_t>(5.1), 8);
  PutLE(&b, 24, std::bit_cast<uint64_t>(2.5), 8);
  PutLE(&b, 32, std::bit_cast<uint64_t>(0.005), 8);
  PutLE(&b, 40, std::bit_cast<uint64_t>(1.0), 8);
  PutLE(&b, 48, id * 0x9E3779B97F4A7C15ull + 1, 8);
  const std::string name = "Tarvex MD unit " + std::to_string(id);
  std::memcpy(b.data() + 64, name.data(), name.size());
  PutLE(&b, 144, Fnv1a(b, 144), 8);
  return b;
}

// A result for the unit of this digest: version 1 is 192 bytes sealed with
// FNV-1a only; version 2 adds at byte 192 the HMAC-SHA-1 of the first 192
// bytes keyed with `key` (the unit's secret if the forger had it, a guess
// otherwise) and four zero bytes.
std::string ForgedResult(uint64_t digest, uint32_t version, const Key& key = Key{}) {
  std::string b(version == 1 ? 192 : 216, '\0');
  std::memcpy(b.data(), "TVXR", 4);
  PutLE(&b, 4, version, 4);
  PutLE(&b, 8, digest, 8);
  PutLE(&b, 16, 108, 4);
  PutLE(&b, 20, 1000, 4);
  PutLE(&b, 24, 1000, 4);
  PutLE(&b, 32, std::bit_cast<uint64_t>(150.0), 8);
  PutLE(&b, 40, std::bit_cast<uint64_t>(-450.0), 8);
  PutLE(&b, 48, std::bit_cast<uint64_t>(-300.0), 8);
  PutLE(&b, 56, std::bit_cast<uint64_t>(0.93), 8);
  std::memcpy(b.data() + 104, "forged", 6);
  PutLE(&b, 184, Fnv1a(b, 184), 8);
  if (version != 1) {
    unsigned int size = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(b.data());
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), bytes, 192, bytes + 192, &size);
    EXPECT_EQ(size, 20u);
  }
  return b;
}

// ---------------------------------------------------------------------------
// Attacks
// ---------------------------------------------------------------------------

// The forger's encoders are right: given the unit (and so its secret), the
// result they make is one the server takes from the user the unit went to.
// Every refusal below is then the server's doing, not a malformed forgery.
TEST_F(ServerTest, ForgersEncodingIsAcceptedFromWhoeverHoldsTheUnit) {
  StartServer();
  const uint64_t user = NewUserId();
  const WorkUnit unit = NewUnit(user);
  ASSERT_EQ(unit.type, 200u);
  const uint32_t version = unit.data.size() == 152 ? 1 : 2;
  EXPECT_EQ(Upload(300, unit, user, ForgedResult(DigestOf(unit.data), version, SecretIn(unit.data))), 400u);
}

// The digests of the first units worked out offline from their numbers
// and uploaded, under the forger's own ID and under the victims': none is
// taken, and each victim's real result still is.
TEST_F(ServerTest, DigestWorkedOutFromTheUnitNumberGetsNoResultAccepted) {
  StartServer();
  const uint64_t forger = NewUserId();
  std::vector<std::pair<uint64_t, WorkUnit>> victims;
  for (int i = 0; i < 3; ++i) {
    const uint64_t victim = NewUserId();
    victims.emplace_back(victim, NewUnit(victim));
    ASSERT_EQ(victims.back().second.type, 200u);
  }

  for (uint64_t id = 1; id <= 8; ++id) {
    const uint64_t digest = DigestOf(UnitFromItsNumber(id));
    for (uint32_t version : {1u, 2u}) {
      const std::string forged = ForgedResult(digest, version);
      EXPECT_EQ(Upload(300, victims[0].second, forger, forged), 464u) << "unit " << id << " v" << version;
      EXPECT_EQ(Upload(600, victims[0].second, forger, forged), 464u) << "unit " << id << " v" << version;
      for (const auto& [victim, unit] : victims) {
        EXPECT_EQ(Upload(300, unit, victim, forged), 464u) << "unit " << id << " as " << victim;
      }
    }
  }
  for (const auto& [victim, unit] : victims) {
    EXPECT_EQ(Upload(300, unit, victim, ReferenceResultFor(unit.data)), 400u) << victim;
  }
}

// The forger knows the victim's unit digest (a result of it went past),
// not the unit's secret: its results are refused under its own user ID and
// under the victim's, the victim's exact result bytes replayed under the
// forger's ID too, and a refusal that can never turn into an acceptance is
// one the client gives up on. The victim's real result is then accepted,
// once.
TEST_F(ServerTest, ResultForgedForAnotherUsersUnitIsRefusedAndTheRealOneAccepted) {
  StartServer();
  const uint64_t victim = NewUserId();
  const uint64_t forger = NewUserId();
  const WorkUnit unit = NewUnit(victim, 2);
  ASSERT_EQ(unit.type, 200u);
  const WorkUnit own = NewUnit(forger);
  ASSERT_EQ(own.type, 200u);
  const std::string real = ReferenceResultFor(unit.data);
  const uint64_t digest = DigestOf(unit.data);
  const std::string guessed_mac = ForgedResult(digest, 2);
  const std::string without_mac = ForgedResult(digest, 1);
  // The forger's own unit's secret is no key to anyone else's unit.
  const std::string own_secret = ForgedResult(digest, 2, SecretIn(own.data));

  struct Attempt {
    const char* what;
    const std::string& result;
    uint64_t as;
    uint32_t machine;
    uint32_t ack;
  };
  const Attempt attempts[] = {
      {"MAC without the secret, own ID", guessed_mac, forger, 1, 404},
      {"MAC keyed with the forger's own unit's secret, own ID", own_secret, forger, 1, 404},
      {"MAC without the secret, victim's ID", guessed_mac, victim, 2, 444},
      {"MAC without the secret, victim's ID, other machine", guessed_mac, victim, 5, 444},
      {"MAC keyed with the forger's own unit's secret, victim's ID", own_secret, victim, 2, 444},
      {"older format without a MAC, own ID", without_mac, forger, 1, 404},
      {"older format without a MAC, victim's ID", without_mac, victim, 2, 420},
      {"victim's bytes replayed, own ID", real, forger, 1, 404},
      {"victim's bytes replayed, own ID, victim's machine", real, forger, 2, 404},
  };
  for (const Attempt& a : attempts) {
    EXPECT_EQ(Upload(300, unit, a.as, a.result, a.machine), a.ack) << a.what;
    EXPECT_EQ(Upload(600, unit, a.as, a.result, a.machine), a.ack) << a.what;
  }

  EXPECT_EQ(Upload(300, unit, victim, real, 2), 400u);
  EXPECT_EQ(Upload(300, unit, victim, real, 2), 434u);
  // The forger's own unit is still its own to deliver.
  EXPECT_EQ(Upload(300, own, forger, ReferenceResultFor(own.data)), 400u);
}

// A unit handed out before units had secrets (in the state an older server
// left, imported at the first start) still finishes: its user's result of
// the older format is taken, once. Anybody can work out its digest, so the
// user it was issued to is all that keeps another's result out.
TEST_F(ServerTest, UnitFromBeforeSecretsIsTakenOnlyFromItsUser) {
  const std::filesystem::path state = dir_ / "state";
  std::filesystem::create_directories(state / "users");
  std::filesystem::create_directories(state / "units");
  const uint64_t owner = 0x1001;
  const std::string unit_data = UnitFromItsNumber(1);
  const long long now = static_cast<long long>(std::time(nullptr));
  auto write = [](const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  };
  write(state / "ticket.key", std::string(32, 'k'));
  write(state / "users" / "0000000000001001", "id=0000000000001001\nissued_at=" + std::to_string(now) + "\n");
  write(state / "units" / "0000000000000001",
        "id=0000000000000001\nuser=0000000000001001\nmachine=1\ncore=120\nissued_at=" + std::to_string(now) +
            "\ndeadline_at=" + std::to_string(now + 86400) + "\ndigest=" + Hex16(DigestOf(unit_data)) +
            "\nresult_size=192\nstate=issued\naccepted_at=0\naccepted_via=0\n");
  StartServer();
  const uint64_t forger = NewUserId();
  ASSERT_NE(forger, 0u);
  WorkUnit unit;
  unit.core_number = 0x78;
  unit.ws_ip = 0x7F000001;
  unit.data = unit_data;

  const std::string forged = ForgedResult(DigestOf(unit_data), 1);
  EXPECT_EQ(Upload(300, unit, forger, forged), 404u);
  EXPECT_EQ(Upload(600, unit, forger, forged), 404u);
  EXPECT_EQ(Upload(300, unit, owner, ReferenceResultFor(unit_data)), 400u);
  EXPECT_EQ(Upload(300, unit, owner, ReferenceResultFor(unit_data)), 434u);
}

// What a forger would need never reaches the request log: neither a unit's
// digest nor its secret, whoever uploads what.
TEST_F(ServerTest, RequestLogCarriesNoDigestOrSecret) {
  StartServer();
  const uint64_t victim = NewUserId();
  const uint64_t forger = NewUserId();
  const WorkUnit unit = NewUnit(victim);
  ASSERT_EQ(unit.type, 200u);
  ASSERT_EQ(unit.data.size(), 184u);
  const uint64_t digest = DigestOf(unit.data);

  const std::string real = ReferenceResultFor(unit.data);
  EXPECT_EQ(Upload(300, unit, forger, real), 404u);
  EXPECT_EQ(Upload(300, unit, victim, ForgedResult(digest, 2)), 444u);
  EXPECT_EQ(Upload(300, unit, victim, ForgedResult(digest ^ 1, 2)), 464u);
  EXPECT_EQ(Upload(300, unit, victim, real), 400u);
  ASSERT_TRUE(server_.WaitForText("ack 400"));

  const std::string log = server_.Output();
  std::string secret;
  for (unsigned char byte : SecretIn(unit.data)) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", byte);
    secret += two;
  }
  for (const std::string& needle : {Hex16(digest), Hex16(digest ^ 1), secret}) {
    EXPECT_EQ(log.find(needle), std::string::npos) << needle << " in\n" << log;
    std::string upper = needle;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(log.find(upper), std::string::npos) << upper << " in\n" << log;
  }
}

// Units are no longer a function of their number: two servers with fresh
// state hand out different first units, and neither is the unit its
// number alone would give.
TEST_F(ServerTest, UnitsCarryARandomSeedAndASecret) {
  StartServer();
  const WorkUnit first = NewUnit(NewUserId());
  ASSERT_EQ(first.type, 200u);
  ASSERT_TRUE(server_.Stop());
  std::filesystem::remove_all(dir_ / "state");
  StartServer();
  const WorkUnit again = NewUnit(NewUserId());
  ASSERT_EQ(again.type, 200u);

  tvxcore::UnitRecord a{};
  tvxcore::UnitRecord b{};
  ASSERT_EQ(tvxcore::DecodeUnit(first.data.data(), first.data.size(), &a), tvxcore::UnitProblem::kNone);
  ASSERT_EQ(tvxcore::DecodeUnit(again.data.data(), again.data.size(), &b), tvxcore::UnitProblem::kNone);
  EXPECT_STREQ(a.name, b.name);  // both are unit 1
  EXPECT_NE(a.seed, b.seed);
  EXPECT_NE(first.data, UnitFromItsNumber(1));
  EXPECT_NE(SecretIn(first.data), SecretIn(again.data));
  EXPECT_NE(SecretIn(first.data), Key{});
}

}  // namespace
}  // namespace tvxtest
