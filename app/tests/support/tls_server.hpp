// TLS for the loopback server (support/loopback_server.hpp): a certificate for 127.0.0.1 and
// localhost made for the test run, and the stream that serves each connection through it.
// A client trusts the server through ca_file(). Suites that include it link libssl.
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "support/loopback_server.hpp"

namespace halvoro::testing {

// A connection served through a TLS session; its handshake runs when it is made.
class TlsStream final : public Stream {
 public:
  TlsStream(int fd, SSL_CTX* context) : Stream(fd), ssl_(SSL_new(context)) {
    if (!ssl_ || SSL_set_fd(ssl_, fd) != 1 || SSL_accept(ssl_) != 1) {
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
  }
  ~TlsStream() override {
    if (!ssl_) return;
    SSL_shutdown(ssl_);
    SSL_free(ssl_);
  }
  bool ready() const { return ssl_ != nullptr; }

  bool pending() const override { return SSL_pending(ssl_) > 0; }
  ssize_t read(char* buffer, std::size_t size) override {
    return SSL_read(ssl_, buffer, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
  }
  bool write(std::string_view bytes) override {
    while (!bytes.empty()) {
      const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX)));
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  SSL* ssl_;
};

// A self-signed certificate for 127.0.0.1 and localhost with its key, in a server context,
// and the certificate in a PEM file for the client to trust; the file goes with it.
class TlsIdentity {
 public:
  TlsIdentity() : context_(SSL_CTX_new(TLS_server_method()), SSL_CTX_free) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!context_ || !key || !cert) throw std::runtime_error("TLS set-up failed");
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                               -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
    for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                                     std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      if (!extension || X509_add_ext(cert.get(), extension, -1) != 1) throw std::runtime_error("TLS set-up failed");
      X509_EXTENSION_free(extension);
    }
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0 ||
        SSL_CTX_use_certificate(context_.get(), cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(context_.get(), key.get()) != 1)
      throw std::runtime_error("TLS set-up failed");

    std::string path = (std::filesystem::temp_directory_path() / "halvoro-tls-XXXXXX.pem").string();
    const int fd = ::mkstemps(path.data(), 4);
    if (fd < 0) throw std::runtime_error("cannot create " + path);
    FILE* file = ::fdopen(fd, "w");
    if (!file) ::close(fd);
    const bool written = file && PEM_write_X509(file, cert.get()) == 1;
    if (!(file && std::fclose(file) == 0) || !written) {
      std::remove(path.c_str());
      throw std::runtime_error("cannot write " + path);
    }
    ca_file_ = path;
  }
  ~TlsIdentity() { std::remove(ca_file_.c_str()); }
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;

  const std::string& ca_file() const { return ca_file_; }

  // `options` served through TLS with this identity, which must outlive the server.
  ServerOptions serve(ServerOptions options = {}) const {
    SSL_CTX* context = context_.get();
    options.stream = [context](int fd) -> std::unique_ptr<Stream> {
      auto stream = std::make_unique<TlsStream>(fd, context);
      if (!stream->ready()) return nullptr;
      return stream;
    };
    return options;
  }

 private:
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context_;
  std::string ca_file_;
};

}  // namespace halvoro::testing
