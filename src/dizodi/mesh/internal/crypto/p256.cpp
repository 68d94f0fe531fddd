/*
 * Makes P-256 key pairs, rebuilds them from a private scalar and derives shared secrets through
 * OpenSSL's EVP interface. Both ways of making a pair end in the private constructor, which reads
 * the public key back out of the key object and caches it as X || Y. A peer's bytes go the other
 * way: they regain their 04 prefix, become a key object and must pass OpenSSL's public key check
 * before a derivation uses them. OpenSSL objects sit in unique_ptrs with matching deleters, so an
 * early return releases them.
 */
#include "dizodi/mesh/internal/crypto/p256.h"

#include <algorithm>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <stdexcept>

namespace dizodi::mesh::crypto {

// A key pair's Impl holds one, so it is not file-local.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

namespace {

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
// BN_clear_free zeroes the number before freeing it; the number held this way is the private
// scalar.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// A writable array, because OSSL_PARAM_construct_utf8_string takes a plain char*. The length 0
// passed with it makes OpenSSL measure the string itself.
char kGroup[] = "prime256v1";

// The uncompressed point encoding 04 || X || Y.
std::array<std::uint8_t, 65> uncompressed(const PublicKey& key) {
  std::array<std::uint8_t, 65> out{};
  out[0] = 0x04;
  std::copy(key.begin(), key.end(), out.begin() + 1);
  return out;
}

// Builds an EC key from parameters; `selection` says public or key pair.
Pkey fromData(const OSSL_PARAM* params, int selection) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  EVP_PKEY* raw = nullptr;
  // OpenSSL takes a non-const array here, hence the cast. On success the caller owns `raw`, which
  // the returned Pkey takes over.
  if (EVP_PKEY_fromdata(ctx.get(), &raw, selection, const_cast<OSSL_PARAM*>(params)) != 1) return nullptr;
  return Pkey(raw);
}

// A public key object for X || Y, or nothing when it is not on the curve.
Pkey publicKeyObject(const PublicKey& key) {
  auto point = uncompressed(key);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, kGroup, 0),
                         OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
                         OSSL_PARAM_construct_end()};
  Pkey pkey = fromData(params, EVP_PKEY_PUBLIC_KEY);
  if (!pkey) return nullptr;
  // The check is explicit, so ecdh and isValidPublicKey do not depend on how much the import
  // itself verifies.
  PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return pkey;
}

// Accepts only the 65-byte form. A compressed point would be 33 bytes and leave no Y to copy, so
// any other length or prefix throws instead of yielding a half-filled key.
PublicKey rawPublicKey(EVP_PKEY* pkey) {
  std::array<std::uint8_t, 65> point{};
  std::size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &len) != 1 ||
      len != 65 || point[0] != 0x04) {
    throw std::runtime_error("mesh crypto: unexpected public key form");
  }
  PublicKey out{};
  std::copy(point.begin() + 1, point.end(), out.begin());
  return out;
}

}  // namespace

struct P256KeyPair::Impl {
  Pkey key;
};

// `impl` must already hold a key, since it is read at once. Throws when the public key does not
// read back uncompressed.
P256KeyPair::P256KeyPair(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  publicKey_ = rawPublicKey(impl_->key.get());
}
// The move operations and the destructor are defaulted here because unique_ptr needs the complete
// Impl to delete it, and the header only declares that type.
P256KeyPair::P256KeyPair(P256KeyPair&&) noexcept = default;
P256KeyPair& P256KeyPair::operator=(P256KeyPair&&) noexcept = default;
P256KeyPair::~P256KeyPair() = default;

P256KeyPair P256KeyPair::generate() {
  EVP_PKEY* raw = EVP_EC_gen(kGroup);
  if (raw == nullptr) throw std::runtime_error("mesh crypto: P-256 key generation failed");
  auto impl = std::make_unique<Impl>();
  // The Impl owns the key from here on; `raw` stays usable below as a plain pointer to it.
  impl->key.reset(raw);
  // Point form: uncompressed, so the public key reads back as 04 || X || Y.
  EVP_PKEY_set_utf8_string_param(raw, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "uncompressed");
  return P256KeyPair(std::move(impl));
}

std::optional<P256KeyPair> P256KeyPair::fromPrivateKey(const std::array<std::uint8_t, 32>& scalar) {
  std::unique_ptr<BIGNUM, BnFree> priv(BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr));
  // Together with the order check below this limits the scalar to 1..n-1, where n is the order of
  // the generator.
  if (!priv || BN_is_zero(priv.get())) return std::nullopt;
  // The public point: the scalar times the generator.
  std::array<std::uint8_t, 65> point{};
  {
    struct GroupFree {
      void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
    };
    struct PointFree {
      void operator()(EC_POINT* p) const { EC_POINT_free(p); }
    };
    std::unique_ptr<EC_GROUP, GroupFree> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    if (!group || BN_cmp(priv.get(), EC_GROUP_get0_order(group.get())) >= 0) return std::nullopt;
    std::unique_ptr<EC_POINT, PointFree> pub(EC_POINT_new(group.get()));
    // The scalar stands in the generator's position and the other point and factor are null, so
    // the result is priv * G alone. The encoded size must be exactly 65 bytes.
    if (!pub || EC_POINT_mul(group.get(), pub.get(), priv.get(), nullptr, nullptr, nullptr) != 1 ||
        EC_POINT_point2oct(group.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED, point.data(), point.size(),
                           nullptr) != point.size()) {
      return std::nullopt;
    }
  }
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  // The builder may keep pointers to the pushed values until OSSL_PARAM_BLD_to_param runs, so
  // `priv` and `point` must outlive that call.
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kGroup, 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    return std::nullopt;
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return std::nullopt;
  Pkey pkey = fromData(params.get(), EVP_PKEY_KEYPAIR);
  if (!pkey) return std::nullopt;
  EVP_PKEY_set_utf8_string_param(pkey.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "uncompressed");
  auto impl = std::make_unique<Impl>();
  impl->key = std::move(pkey);
  // The constructor reports an unreadable public key by throwing; here that becomes the same empty
  // result as the other failures.
  try {
    return P256KeyPair(std::move(impl));
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

std::optional<SharedSecret> P256KeyPair::ecdh(const PublicKey& peer) const {
  Pkey peerKey = publicKeyObject(peer);
  if (!peerKey) return std::nullopt;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, impl_->key.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peerKey.get()) != 1) {
    return std::nullopt;
  }
  SharedSecret out{};
  // Goes in as the buffer's capacity and comes back as the number of bytes written, which must
  // still be 32.
  std::size_t len = out.size();
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    // A failed derivation may have left part of a secret in the buffer.
    wipe(out);
    return std::nullopt;
  }
  return out;
}

bool isValidPublicKey(const PublicKey& key) { return publicKeyObject(key) != nullptr; }

}  // namespace dizodi::mesh::crypto
