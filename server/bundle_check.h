// The check every core bundle passes before the server serves it: the
// client's own signature and unpacking checks (crypto/core_bundle_check.h)
// run on the very bytes that will be served, with the project's public key
// record, so that a bundle every client would refuse stops the start
// instead of failing on volunteers' machines. Also notes what clients still
// accept but the operator should hear about: a key window that is over or
// ends soon, a signing time later than the server's clock.
#ifndef TVX_SERVER_BUNDLE_CHECK_H
#define TVX_SERVER_BUNDLE_CHECK_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tvxserver {

// A key window ending within this many seconds of the server's clock is
// worth a warning: bundles for a new key take a client release to reach
// volunteers.
constexpr int64_t kKeyEndsSoonSeconds = 30 * 86400;

// Seconds since 2000-01-01 UTC, the unit of key and signature times.
int64_t SecondsSince2000(int64_t unix_seconds);

// Loads the 176-byte public key record bundles are checked against; false
// with the reason when it is not one.
bool CheckKeyRecord(std::string_view record, std::string* reason);

// Empty when the client would accept the bundle, else why it would not (one
// line, without the file's name). `now` is the server's clock in seconds
// since 2000; warnings are appended to *warnings.
std::string JudgeBundle(std::string_view bundle, std::string_view key_record, int64_t now,
                        std::vector<std::string>* warnings);

}  // namespace tvxserver

#endif  // TVX_SERVER_BUNDLE_CHECK_H
