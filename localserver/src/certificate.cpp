// SPDX-License-Identifier: GPL-3.0-or-later
#include "localserver/certificate.hpp"

#include <cstdio>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdexcept>

namespace localserver {

namespace {

// Lets unique_ptr close a file on every way out, including a throw from check. It is not called
// for a null pointer, so a failed fopen never reaches fclose.
struct file_closer {
    void operator()(FILE* f) const { std::fclose(f); }
};

void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("Cannot create a certificate: ") + what);
    }
}

} // namespace

// Builds the certificate in memory, signs it with its own new key and only then touches the disk.
// Existing files are overwritten, the certificate first, so a failure on the key file leaves the
// new certificate already written.
void write_self_signed_certificate(const std::string& cert_file, const std::string& key_file,
                                   const std::string& host) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    check(key != nullptr, "key generation");
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
    check(cert != nullptr, "X509_new");
    // The field counts from zero, so 2 means X.509 version 3, the one that allows the extension
    // added below.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Starting an hour in the past lets a client whose clock runs slightly behind accept the
    // certificate at once.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    // The name belongs to the certificate and must not be freed here.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(
        name, "CN", MBSTRING_ASC,
        reinterpret_cast<const unsigned char*>(host.substr(0, host.find(',')).c_str()), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);

    // "a,b,c": the first name is the subject, all of them are alternative names.
    std::string san;
    std::string::size_type start = 0;
    while (start <= host.size()) {
        std::string::size_type comma = host.find(',', start);
        if (comma == std::string::npos)
            comma = host.size();
        const std::string one = host.substr(start, comma - start);
        const bool numeric = one.find_first_not_of("0123456789.:") == std::string::npos;
        san += (san.empty() ? "" : ",") + std::string(numeric ? "IP:" : "DNS:") + one;
        start = comma + 1;
    }
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext =
        X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, const_cast<char*>(san.c_str()));
    check(ext != nullptr, "subject alternative name");
    // X509_add_ext stores a copy, so the extension is still ours to free.
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
    // Signing comes after all fields and the extension are set, because the signature covers them.
    // X509_sign returns the signature length, hence the test for more than zero.
    check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signing");

    std::unique_ptr<FILE, file_closer> cf(std::fopen(cert_file.c_str(), "wb"));
    check(cf != nullptr, "opening the certificate file");
    check(PEM_write_X509(cf.get(), cert.get()) == 1, "writing the certificate");
    std::unique_ptr<FILE, file_closer> kf(std::fopen(key_file.c_str(), "wb"));
    check(kf != nullptr, "opening the key file");
    // The null cipher and passphrase write the key unencrypted, so it can be loaded without a
    // prompt.
    check(PEM_write_PrivateKey(kf.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "writing the key");
}

} // namespace localserver
