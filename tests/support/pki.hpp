// A throw-away PKI made by the openssl command: P-256 keys and certificates valid for two
// days, as files in one directory.
#pragma once

#include <string>
#include <vector>

namespace kestovarn::test {

class Pki {
public:
    // The files go to `dir`, which exists.
    explicit Pki(std::string dir) : dir_(std::move(dir)) {}

    std::string at(const std::string& name) const { return dir_ + "/" + name; }

    // A self-signed CA: NAME.key and NAME.pem.
    void ca(const std::string& name, const std::string& subject) const;
    // NAME.key, NAME.csr and NAME.pem signed by the CA `issuer`. `extensions` holds the
    // lines of the certificate's extension file (NAME.ext); none when empty.
    void leaf(const std::string& name, const std::string& issuer, const std::string& subject,
              const std::string& extensions = {}) const;
    // Runs openssl with `args`; throws with its error output when it fails.
    void openssl(std::vector<std::string> args) const;

private:
    std::string dir_;
};

}  // namespace kestovarn::test
