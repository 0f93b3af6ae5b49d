// Time to open one 1024-bit signature with v3SignatureOpen (our schoolbook
// big integers), with OpenSSL's public RSA operation on the same signature
// as the reference.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <fstream>
#include <iterator>
#include <string>

#include "crypto/signature.h"
#include "tools/signing.h"

namespace {

// value is the bare signature given to OpenSSL; record wraps the same value in the form
// v3SignatureLoad reads, so both benchmarks work on one signature.
struct Fixture {
  tvxtools::KeyPair pair;
  tvxtools::Bytes record;
  tvxtools::Bytes value;
};

// Built on the first call and then shared, so making the key falls outside both timed loops. The
// steps build on each other: the identity comes from the new key record, the signed block from the
// identity, and the record repeats the block's signing time, which lies between valid_from and
// valid_until.
const Fixture& Signed() {
  static const Fixture fixture = [] {
    Fixture f;
    tvxtools::KeyPairRequest request;
    request.valid_from = 0;
    request.valid_until = 4000000000;
    std::string error;
    tvxtools::KeyIdentity identity;
    tvxtools::MakeKeyPair(request, &f.pair, &error);
    tvxtools::ReadKeyRecord(f.pair.key_record, &identity, &error);
    tvxtools::SignedBlockFields fields;
    fields.signing_time = 850000000;
    tvxtools::SignBlockRaw(f.pair.private_pem, identity,
                           tvxtools::BuildSignedBlock(identity.bits, fields), &f.value, &error);
    f.record = tvxtools::SignatureRecord(identity, fields.signing_time, 5, 0xCC, f.value);
    return f;
  }();
  return fixture;
}

void SignatureOpen(benchmark::State& state) {
  const Fixture& f = Signed();
  v3KeyOwner key_owner;
  v3SignatureOwner sig_owner;
  // key and sig refer into their owners, which must therefore outlive the loop.
  v3Key& key = key_owner.record;
  v3Signature& sig = sig_owner.record;
  uint64_t consumed = 0;
  if (v3KeyLoad(&key, &consumed, f.pair.key_record.data(), f.pair.key_record.size()) != 0 ||
      v3SignatureLoad(&sig, &consumed, f.record.data(), f.record.size()) != 0) {
    state.SkipWithError("cannot load the records");
    return;
  }
  for (auto _ : state) {
    v3Digest digest;
    v3Time time;
    uint8_t algorithm;
    uint8_t marker;
    const int rc = v3SignatureOpen(&digest, &time, &algorithm, &marker, &sig, &key);
    if (rc != kV3SignatureOk) state.SkipWithError("the signature does not open");
    benchmark::DoNotOptimize(digest);
  }
}
BENCHMARK(SignatureOpen)->Unit(benchmark::kMicrosecond);

void OpenSSLPublicOperation(benchmark::State& state) {
  const Fixture& f = Signed();
  // The BIO reads the PEM bytes in place, and the parsed key does not depend on it, so it can be
  // freed at once.
  BIO* bio = BIO_new_mem_buf(f.pair.private_pem.data(), static_cast<int>(f.pair.private_pem.size()));
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
  EVP_PKEY_verify_recover_init(ctx);
  // Without padding the call is the bare modular exponentiation: the whole block comes back and
  // its layout is not checked.
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
  for (auto _ : state) {
    unsigned char out[512];
    // length is the capacity on entry and the output size on return, so it is set anew for each
    // call; a 1024-bit result takes 128 of the 512 bytes.
    size_t length = sizeof out;
    EVP_PKEY_verify_recover(ctx, out, &length, f.value.data(), f.value.size());
    benchmark::DoNotOptimize(out);
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
}
BENCHMARK(OpenSSLPublicOperation)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
