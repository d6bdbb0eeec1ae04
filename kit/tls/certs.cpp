/*
 * Certificate helpers for the handshake: parsing DER, extracting the leaf key, verifying a chain
 * against roots and a name, and unpacking compressed certificate messages. OpenSSL failures are
 * turned into the module's own errors, and the library's error queue is cleared so that stale
 * entries don't surface in later calls on the same thread.
 */
#include "kit/tls/internal/certs.h"

#include <brotli/decode.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <zlib.h>
#include <zstd.h>

#include <boost/asio/ip/address.hpp>

namespace kit::tls::internal {

void PkeyFree::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// d2i_X509 moves `p` past what it read, so a pointer short of the end means trailing bytes, which
// are refused like a parse failure.
Result<X509Ptr> ParseDer(ByteView der) {
  const unsigned char* p = der.data();
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x || p != der.data() + der.size()) {
    ERR_clear_error();
    return Fail(Error("tls: failed to parse certificate from server"));
  }
  return x;
}

// The system's roots, loaded once and shared.
X509_STORE* SystemRoots() {
  // Initialisation of a local static runs once even with several threads. The store is never freed
  // and stays valid for the life of the process.
  static X509_STORE* store = [] {
    X509_STORE* s = X509_STORE_new();
    if (s && X509_STORE_set_default_paths(s) != 1) ERR_clear_error();
    return s;
  }();
  return store;
}

}  // namespace

bool IsIpLiteral(const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

Result<PkeyPtr> LeafKey(ByteView der) {
  KIT_ASSIGN_OR_RETURN(X509Ptr x, ParseDer(der));
  // X509_get_pubkey returns a reference of its own, so the key outlives the certificate freed on
  // return.
  PkeyPtr key(X509_get_pubkey(x.get()));
  if (!key) {
    ERR_clear_error();
    return Fail(Error("tls: unsupported certificate key"));
  }
  return key;
}

// The first certificate is the leaf; the others only help to build a path and are not trusted
// themselves. Null `roots` selects the system's.
Status VerifyChain(const std::vector<Bytes>& chain, X509_STORE* roots, const std::string& name,
                   std::chrono::system_clock::time_point now) {
  if (chain.empty()) return Fail(Error("tls: server sent no certificate"));
  KIT_ASSIGN_OR_RETURN(X509Ptr leaf, ParseDer(chain[0]));
  // The stack borrows its certificates while `keep` owns them. Hence sk_X509_free, which frees the
  // stack alone; sk_X509_pop_free would release them twice.
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  std::vector<X509Ptr> keep;
  for (size_t i = 1; i < chain.size(); ++i) {
    auto x = ParseDer(chain[i]);
    if (!x) {
      sk_X509_free(untrusted);
      return Fail(x.error());
    }
    sk_X509_push(untrusted, x->get());
    keep.push_back(std::move(*x));
  }
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  Status st = Ok();
  if (!ctx || X509_STORE_CTX_init(ctx, roots ? roots : SystemRoots(), leaf.get(), untrusted) != 1) {
    st = Fail(Error("tls: cannot verify the certificate"));
  } else {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(now));
    bool ok;
    // Addresses and host names are matched against different certificate fields, so the name's
    // form picks the check.
    if (IsIpLiteral(name)) {
      ok = X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1;
    } else {
      // Refuses patterns such as "w*.example.com"; a whole "*" label still matches.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      ok = X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) == 1;
    }
    if (!ok) {
      st = Fail(Error("tls: bad server name to verify"));
    } else if (X509_verify_cert(ctx) != 1) {
      int err = X509_STORE_CTX_get_error(ctx);
      st = Fail(Errorf("tls: certificate verify failed: {}", X509_verify_cert_error_string(err)));
    }
  }
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  ERR_clear_error();
  return st;
}

// The algorithms are 1 for zlib, 2 for Brotli and 3 for Zstandard. The output must fill the
// announced length exactly: if 3000 bytes are claimed and 2999 come out, the message is refused.
Result<Bytes> Decompress(uint16_t algorithm, ByteView data, size_t expected_length) {
  // A certificate chain never needs more; a larger claim is refused before allocating.
  if (expected_length == 0 || expected_length > (1u << 20)) {
    return Fail(Error("tls: bad compressed certificate length"));
  }
  Bytes out(expected_length);
  bool ok = false;
  switch (algorithm) {
    case 1: {
      uLongf len = static_cast<uLongf>(out.size());
      ok = uncompress(out.data(), &len, data.data(), static_cast<uLong>(data.size())) == Z_OK &&
           len == out.size();
      break;
    }
    case 2: {
      size_t len = out.size();
      ok = BrotliDecoderDecompress(data.size(), data.data(), &len, out.data()) ==
               BROTLI_DECODER_RESULT_SUCCESS &&
           len == out.size();
      break;
    }
    case 3: {
      size_t len = ZSTD_decompress(out.data(), out.size(), data.data(), data.size());
      ok = !ZSTD_isError(len) && len == out.size();
      break;
    }
    default:
      return Fail(Errorf("tls: unsupported certificate compression {}", algorithm));
  }
  if (!ok) return Fail(Error("tls: bad compressed certificate"));
  return out;
}

}  // namespace kit::tls::internal
