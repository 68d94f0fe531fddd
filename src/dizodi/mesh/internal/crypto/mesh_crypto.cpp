/*
 * Derives mesh keys, builds nonces and runs the AES operations that use them, through OpenSSL's
 * EVP interface. Single-block encryption, CMAC and CCM are the primitives. The k functions chain
 * CMAC calls, the result of one serving as the key of the next, and wipe that intermediate key
 * after use. Nonces are plain byte layouts of the type the CCM calls take. A failed setup call
 * throws, while sealed data that does not verify gives nullopt.
 */
#include "dizodi/mesh/internal/crypto/mesh_crypto.h"

#include <algorithm>
#include <memory>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <stdexcept>

namespace dizodi::mesh::crypto {

namespace {

// As the deleter of a unique_ptr it also frees the context when a check throws halfway through.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// OpenSSL fails these calls only on allocation failure or a broken build;
// neither is an input error, so they throw rather than return a verdict.
void check(int ok, const char* what) {
  if (ok != 1) throw std::runtime_error(what);
}

CipherCtx newCipherCtx() {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw std::runtime_error("mesh crypto: no cipher context");
  return ctx;
}

// The algorithms are fetched once; OpenSSL's fetched objects are immutable
// and safe to share between threads.
EVP_MAC* cmacAlgorithm() {
  // Held for the life of the process. A failed fetch is remembered as null, so later calls throw
  // as well.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  if (mac == nullptr) throw std::runtime_error("mesh crypto: no CMAC");
  return mac;
}

// Each call fetches a new reference that nobody frees, so call it only to initialise a static, as
// aesEcb and aesCcm do. If it throws there, the static stays unset and the next call tries again.
const EVP_CIPHER* cipher(const char* name) {
  const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (c == nullptr) throw std::runtime_error("mesh crypto: cipher missing");
  return c;
}

const EVP_CIPHER* aesEcb() {
  static const EVP_CIPHER* const c = cipher("AES-128-ECB");
  return c;
}

const EVP_CIPHER* aesCcm() {
  static const EVP_CIPHER* const c = cipher("AES-128-CCM");
  return c;
}

int intSize(std::size_t n) {
  // The EVP calls take int lengths; a larger size would turn negative in the cast.
  if (n > 0x7fffffff) throw std::length_error("mesh crypto: input too long");
  return static_cast<int>(n);
}

void putBE(std::uint8_t* out, std::uint32_t v, int bytes) {
  // Fills from the last byte backwards: 0x012345 in 3 bytes gives 01 23 45. Higher bytes of v are
  // dropped.
  for (int i = bytes - 1; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(v & 0xff);
    v >>= 8;
  }
}

// The common layout of application and device nonces, 1 + 1 + 3 + 2 + 2 + 4 = 13 bytes. The type
// byte keeps the two apart when all other fields are equal.
Nonce accessNonce(std::uint8_t type, bool aszmic, std::uint32_t seq, std::uint16_t src, std::uint16_t dst,
                  std::uint32_t ivIndex) {
  Nonce n{};
  n[0] = type;
  n[1] = aszmic ? 0x80 : 0x00;
  putBE(&n[2], seq & 0xffffff, 3);
  putBE(&n[5], src, 2);
  putBE(&n[7], dst, 2);
  putBE(&n[9], ivIndex, 4);
  return n;
}

Key id128Key(const Key& netKey, std::string_view saltText) {
  static constexpr std::uint8_t kId128[] = {'i', 'd', '1', '2', '8', 0x01};
  return k1(netKey, s1(saltText), kId128);
}

}  // namespace

Block e(const Key& key, const Block& plaintext) {
  auto ctx = newCipherCtx();
  check(EVP_EncryptInit_ex(ctx.get(), aesEcb(), nullptr, key.data(), nullptr), "aes init");
  // With padding off and exactly one block of input, the update writes the whole result, so no
  // final call follows.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  Block out{};
  int len = 0;
  check(EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), 16), "aes update");
  return out;
}

Block cmac(const Key& key, ByteView message) {
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(cmacAlgorithm()));
  if (!ctx) throw std::runtime_error("mesh crypto: no CMAC context");
  // OpenSSL takes a non-const pointer here, hence the local array; length 0 makes it measure the
  // string. CMAC is built on the CBC form of the cipher.
  char cipher[] = "AES-128-CBC";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
                         OSSL_PARAM_construct_end()};
  check(EVP_MAC_init(ctx.get(), key.data(), key.size(), params), "cmac init");
  check(EVP_MAC_update(ctx.get(), message.data(), message.size()), "cmac update");
  Block out{};
  std::size_t len = 0;
  check(EVP_MAC_final(ctx.get(), out.data(), &len, out.size()), "cmac final");
  return out;
}

dizodi::Bytes ccmEncrypt(const Key& key, const Nonce& nonce, ByteView plaintext, std::size_t micSize, ByteView aad) {
  auto ctx = newCipherCtx();
  const int mic = intSize(micSize);
  // The order matters: cipher, then nonce and tag lengths, then key and nonce, because CCM's setup
  // depends on both lengths. A null tag pointer sets only the length. Tag sizes other than even
  // numbers from 4 to 16 fail and throw.
  check(EVP_EncryptInit_ex(ctx.get(), aesCcm(), nullptr, nullptr, nullptr), "ccm init");
  check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, 13, nullptr), "ccm ivlen");
  check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, mic, nullptr), "ccm taglen");
  check(EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()), "ccm key");
  int len = 0;
  // CCM authenticates the message length ahead of the data, so it is declared before the
  // associated data.
  check(EVP_EncryptUpdate(ctx.get(), nullptr, &len, nullptr, intSize(plaintext.size())), "ccm length");
  if (!aad.empty()) check(EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), intSize(aad.size())), "ccm aad");
  // Ciphertext and MIC share one buffer: 11 bytes of text with a 4-byte MIC give 15.
  dizodi::Bytes out(plaintext.size() + micSize);
  // OpenSSL wants a valid pointer even for an empty message.
  std::uint8_t empty = 0;
  check(EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.empty() ? &empty : plaintext.data(),
                          intSize(plaintext.size())),
        "ccm update");
  check(EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &len), "ccm final");
  check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, mic, out.data() + plaintext.size()), "ccm tag");
  return out;
}

std::optional<dizodi::Bytes> ccmDecrypt(const Key& key, const Nonce& nonce, ByteView sealed, std::size_t micSize,
                                        ByteView aad) {
  // Keeps the unsigned subtraction below from wrapping. Input of exactly micSize is valid and
  // means an empty text.
  if (sealed.size() < micSize) return std::nullopt;
  const std::size_t textSize = sealed.size() - micSize;
  auto ctx = newCipherCtx();
  const int mic = intSize(micSize);
  check(EVP_DecryptInit_ex(ctx.get(), aesCcm(), nullptr, nullptr, nullptr), "ccm init");
  check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, 13, nullptr), "ccm ivlen");
  dizodi::Bytes tag(sealed.begin() + static_cast<std::ptrdiff_t>(textSize), sealed.end());
  // The expected tag has to be in place before the data, since CCM checks it while decrypting.
  check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, mic, tag.data()), "ccm tag");
  check(EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()), "ccm key");
  int len = 0;
  check(EVP_DecryptUpdate(ctx.get(), nullptr, &len, nullptr, intSize(textSize)), "ccm length");
  if (!aad.empty()) check(EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), intSize(aad.size())), "ccm aad");
  dizodi::Bytes out(textSize);
  std::uint8_t scratch = 0;
  // This one update both decrypts and verifies, so no final call follows. It must run for an empty
  // text too, with scratch supplying valid pointers. Failure is an ordinary verdict on the input,
  // so it is not passed to check.
  const int ok = EVP_DecryptUpdate(ctx.get(), textSize ? out.data() : &scratch, &len,
                                   textSize ? sealed.data() : &scratch, intSize(textSize));
  if (ok != 1) {
    // Text that failed verification must not linger in memory.
    wipe(out);
    return std::nullopt;
  }
  return out;
}

Block s1(ByteView message) { return cmac(Key{}, message); }

Block s1(std::string_view text) {
  return s1(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Key k1(ByteView n, const Block& salt, ByteView p) {
  // The salt is the key and n the message; the result then keys the CMAC over p. Swapping the
  // arguments would yield a different key without any error.
  Key t = cmac(salt, n);
  Key out = cmac(t, p);
  wipe(t);
  return out;
}

NetworkMaterial k2(const Key& n, ByteView p) {
  Key t = cmac(s1("smk2"), n);
  NetworkMaterial out;
  dizodi::Bytes input;
  Block previous{};
  Block parts[3];
  // Each round authenticates the previous output, p and the round number; the first has no
  // previous output. With a one-byte p the inputs are 2, 18 and 18 bytes long.
  for (std::uint8_t i = 1; i <= 3; ++i) {
    input.clear();
    if (i > 1) input.insert(input.end(), previous.begin(), previous.end());
    input.insert(input.end(), p.begin(), p.end());
    input.push_back(i);
    previous = cmac(t, input);
    parts[i - 1] = previous;
  }
  // Keeps the low seven bits of the last byte: 0xE8 gives 0x68.
  out.nid = parts[0][15] & 0x7f;
  out.encryptionKey = parts[1];
  out.privacyKey = parts[2];
  wipe(t);
  // After the last round the input still contains the encryption key.
  wipe(input);
  for (auto& part : parts) wipe(part);
  wipe(previous);
  return out;
}

std::array<std::uint8_t, 8> k3(const Key& n) {
  static constexpr std::uint8_t kId64[] = {'i', 'd', '6', '4', 0x01};
  Key t = cmac(s1("smk3"), n);
  const Block full = cmac(t, kId64);
  wipe(t);
  std::array<std::uint8_t, 8> out{};
  // Keeps the last 8 of the 16 bytes.
  std::copy(full.begin() + 8, full.end(), out.begin());
  return out;
}

std::uint8_t k4(const Key& n) {
  static constexpr std::uint8_t kId6[] = {'i', 'd', '6', 0x01};
  Key t = cmac(s1("smk4"), n);
  const Block full = cmac(t, kId6);
  wipe(t);
  // Six bits remain, so the result is 0 to 63: 0xE6 gives 0x26.
  return full[15] & 0x3f;
}

Key identityKey(const Key& netKey) { return id128Key(netKey, "nkik"); }
Key beaconKey(const Key& netKey) { return id128Key(netKey, "nkbk"); }

Nonce networkNonce(bool ctl, std::uint8_t ttl, std::uint32_t seq, std::uint16_t src, std::uint32_t ivIndex) {
  Nonce n{};
  n[0] = 0x00;
  // ctl takes the top bit and the TTL the other seven: true with TTL 5 gives 0x85. Bytes 7 and 8
  // stay zero.
  n[1] = static_cast<std::uint8_t>((ctl ? 0x80 : 0x00) | (ttl & 0x7f));
  putBE(&n[2], seq & 0xffffff, 3);
  putBE(&n[5], src, 2);
  putBE(&n[9], ivIndex, 4);
  return n;
}

Nonce applicationNonce(bool aszmic, std::uint32_t seq, std::uint16_t src, std::uint16_t dst, std::uint32_t ivIndex) {
  return accessNonce(0x01, aszmic, seq, src, dst, ivIndex);
}

Nonce deviceNonce(bool aszmic, std::uint32_t seq, std::uint16_t src, std::uint16_t dst, std::uint32_t ivIndex) {
  return accessNonce(0x02, aszmic, seq, src, dst, ivIndex);
}

Nonce proxyNonce(std::uint32_t seq, std::uint16_t src, std::uint32_t ivIndex) {
  Nonce n{};
  n[0] = 0x03;
  putBE(&n[2], seq & 0xffffff, 3);
  putBE(&n[5], src, 2);
  putBE(&n[9], ivIndex, 4);
  return n;
}

Block pecb(const Key& privacyKey, std::uint32_t ivIndex, ByteView privacyRandom) {
  Block input{};
  // Five zero bytes, four of IV index and up to seven random bytes fill the 16-byte block. A
  // shorter random leaves zeros at the end.
  putBE(&input[5], ivIndex, 4);
  std::copy_n(privacyRandom.begin(), std::min<std::size_t>(7, privacyRandom.size()), input.begin() + 9);
  return e(privacyKey, input);
}

std::array<std::uint8_t, 6> obfuscate(const Key& privacyKey, std::uint32_t ivIndex, ByteView privacyRandom,
                                      ByteView header6) {
  const Block p = pecb(privacyKey, ivIndex, privacyRandom);
  std::array<std::uint8_t, 6> out{};
  // XOR undoes itself, so a second call with the same key, IV index and random restores the
  // header.
  for (std::size_t i = 0; i < 6 && i < header6.size(); ++i) out[i] = header6[i] ^ p[i];
  return out;
}

void wipe(std::span<std::uint8_t> bytes) {
  // OPENSSL_cleanse is not optimised away, as a plain memset on a dying buffer can be.
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace dizodi::mesh::crypto
