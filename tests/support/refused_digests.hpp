// While one lives, OpenSSL finds no digest implementation in this process, as on a host whose
// OpenSSL configuration offers none: every digest step fails. Restores the default on exit.
#pragma once

#include <openssl/evp.h>

namespace kestovarn::test {

class RefusedDigests {
public:
    // A property no provider has: every implicit fetch (EVP_sha256() included) finds nothing.
    RefusedDigests() { EVP_set_default_properties(nullptr, "kestovarn.test=refused"); }
    ~RefusedDigests() { EVP_set_default_properties(nullptr, ""); }
    RefusedDigests(const RefusedDigests&) = delete;
    RefusedDigests& operator=(const RefusedDigests&) = delete;
};

}  // namespace kestovarn::test
