/*
 * Builds a throwaway certificate chain with OpenSSL and writes it as PEM files. MakeTestPki
 * creates a self-signed CA, then a server certificate signed with the CA's key, with small helpers
 * for the single steps. The order matters: a certificate gets its names and extensions before its
 * signature, which covers them, and the CA is complete before the server certificate refers to it.
 * A failure that Check sees ends the process, so the helpers return no errors.
 */
#include "http/test_pki.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vorn::http::testing {
namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "test PKI: %s failed\n", what);
  std::abort();
}

void Check(bool ok, const char* what) {
  if (!ok) Die(what);
}

EVP_PKEY* NewKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  Check(key != nullptr, "EC key generation");
  return key;
}

// Builds an extension from OpenSSL's text syntax. The context carries both certificates, since
// values such as hash and keyid are derived from them; for the self-signed CA both are the same.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "certificate extension");
  Check(X509_add_ext(cert, ext, -1) == 1, "adding an extension");
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

X509* NewCert(EVP_PKEY* key, const char* cn, long serial) {
  X509* cert = X509_new();
  Check(cert != nullptr, "X509_new");
  // Versions count from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1,
                             0);
  return cert;
}

std::string Pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  Check(PEM_write_bio_X509(bio, cert) == 1, "PEM encoding");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own memory, so the text is copied out before BIO_free.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string KeyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  Check(PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr,
                                 nullptr) == 1,
        "key PEM encoding");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

void Write(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  Check(static_cast<bool>(f), "writing a PEM file");
}

}  // namespace

TestPki MakeTestPki(const std::string& dir, const std::string& ca_name) {
  EVP_PKEY* ca_key = NewKey();
  X509* ca = NewCert(ca_key, ca_name.c_str(), 1);
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  AddExt(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  // The server certificate's keyid below is taken from this identifier, so the CA needs it first.
  AddExt(ca, ca, NID_subject_key_identifier, "hash");
  Check(X509_sign(ca, ca_key, EVP_sha256()) > 0, "signing the CA");

  EVP_PKEY* key = NewKey();
  X509* cert = NewCert(key, "127.0.0.1", 2);
  X509_set_issuer_name(cert, X509_get_subject_name(ca));
  AddExt(cert, ca, NID_basic_constraints, "critical,CA:FALSE");
  AddExt(cert, ca, NID_key_usage, "critical,digitalSignature");
  AddExt(cert, ca, NID_ext_key_usage, "serverAuth");
  AddExt(cert, ca, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  AddExt(cert, ca, NID_authority_key_identifier, "keyid");
  Check(X509_sign(cert, ca_key, EVP_sha256()) > 0, "signing the server cert");

  TestPki pki;
  pki.ca_file = dir + "/ca.pem";
  pki.cert_file = dir + "/server.pem";
  pki.key_file = dir + "/server.key";
  pki.ca_pem = Pem(ca);
  char hash[16];
  // Eight hex digits, ".0" and the terminator take 11 of the 16 bytes; a hash of 0x1a2b gives
  // 00001a2b.0.
  std::snprintf(hash, sizeof hash, "%08lx.0", X509_subject_name_hash(ca));
  pki.ca_hash_name = hash;
  Write(pki.ca_file, pki.ca_pem);
  Write(pki.cert_file, Pem(cert));
  Write(pki.key_file, KeyPem(key));

  X509_free(cert);
  EVP_PKEY_free(key);
  X509_free(ca);
  EVP_PKEY_free(ca_key);
  return pki;
}

// An existing folder is fine, as mkdir's result is ignored; one that can't be made shows up when
// Write fails. Only the last level of the path is created.
void AddToHashedDir(const TestPki& pki, const std::string& dir) {
  ::mkdir(dir.c_str(), 0755);
  Write(dir + "/" + pki.ca_hash_name, pki.ca_pem);
}

OursAndTheirs MakeOursAndTheirs(const std::string& dir) {
  std::filesystem::create_directories(dir + "/ours");
  std::filesystem::create_directories(dir + "/theirs");
  // The two CAs differ in name as well as in key, so neither matches as issuer of the other's
  // server certificate.
  OursAndTheirs pkis{MakeTestPki(dir + "/ours"),
                     MakeTestPki(dir + "/theirs", "someone else's CA")};
  AddToHashedDir(pkis.ours, dir + "/ours/hashed");
  AddToHashedDir(pkis.theirs, dir + "/theirs/hashed");
  return pkis;
}

}  // namespace vorn::http::testing
