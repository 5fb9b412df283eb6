/*
 * Makes keys and certificates by running the openssl command, each step reading files that earlier
 * steps left in the directory. The issuer's ca() has to run before leaf(), because signing reads
 * the issuer's .pem and .key.
 */
#include "support/pki.hpp"

#include <fstream>
#include <stdexcept>

#include "support/process.hpp"

namespace kestovarn::test {

void Pki::ca(const std::string& name, const std::string& subject) const {
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             at(name + ".key"), "-out", at(name + ".pem"), "-days", "2", "-subj", subject});
}

void Pki::leaf(const std::string& name, const std::string& issuer, const std::string& subject,
               const std::string& extensions) const {
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", at(name + ".key"),
             "-out", at(name + ".csr"), "-subj", subject});
    // -CAcreateserial lets the first signing by a CA create its serial number file.
    std::vector<std::string> sign{"x509", "-req", "-in", at(name + ".csr"), "-CA", at(issuer + ".pem"), "-CAkey",
                                  at(issuer + ".key"), "-CAcreateserial", "-out", at(name + ".pem"), "-days", "2"};
    if (!extensions.empty()) {
        // The temporary stream closes at the end of this statement, so the extensions are written
        // before openssl opens the file.
        std::ofstream(at(name + ".ext"), std::ios::binary) << extensions;
        sign.insert(sign.end(), {"-extfile", at(name + ".ext")});
    }
    openssl(std::move(sign));
}

void Pki::openssl(std::vector<std::string> args) const {
    args.insert(args.begin(), "openssl");
    const auto result = run(args);
    if (result.exit_code != 0) throw std::runtime_error("openssl failed: " + result.err);
}

}  // namespace kestovarn::test
