#include "utils/blob_cipher.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <memory>

namespace kestrane::utils {
namespace {

constexpr std::size_t kBlock = 16;

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

std::string aes_cbc_raw(std::string_view in, std::string_view key, std::string_view iv,
                        bool encrypt) {
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) throw std::runtime_error("cipher context could not be created");
    auto k = reinterpret_cast<const unsigned char*>(key.data());
    auto v = reinterpret_cast<const unsigned char*>(iv.data());
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k, v, encrypt ? 1 : 0) != 1)
        throw std::runtime_error("cipher could not be initialised");
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    std::string out(in.size() + kBlock, '\0');
    int n1 = 0, n2 = 0;
    auto o = reinterpret_cast<unsigned char*>(out.data());
    if (EVP_CipherUpdate(ctx.get(), o, &n1, reinterpret_cast<const unsigned char*>(in.data()),
                         static_cast<int>(in.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), o + n1, &n2) != 1)
        throw BlobCipherError("AES-CBC operation failed");
    out.resize(static_cast<std::size_t>(n1 + n2));
    return out;
}

void check_key(std::string_view key) {
    if (key.size() != kBlock)
        throw std::invalid_argument("the blob cipher key must be 16 bytes long");
}

}  // namespace

std::string compress_encrypt(std::string_view data, std::string_view key) {
    check_key(key);
    uLongf bound = compressBound(static_cast<uLong>(data.size()));
    std::string z(bound, '\0');
    if (compress2(reinterpret_cast<Bytef*>(z.data()), &bound,
                  reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()),
                  Z_DEFAULT_COMPRESSION) != Z_OK)
        throw std::runtime_error("zlib compression failed");
    z.resize(bound);
    if (z.size() % kBlock) z.append(kBlock - z.size() % kBlock, '0');
    std::string iv(kBlock, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), kBlock) != 1)
        throw std::runtime_error("no random initialisation vector available");
    return iv + aes_cbc_raw(z, key, iv, true);
}

std::string decrypt_and_decompress(std::string_view blob, std::string_view key) {
    check_key(key);
    if (blob.size() < 2 * kBlock || blob.size() % kBlock)
        throw BlobCipherError("the data is not a whole number of cipher blocks");
    std::string plain = aes_cbc_raw(blob.substr(kBlock), key, blob.substr(0, kBlock), false);

    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) throw std::runtime_error("zlib could not be initialised");
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, inflateEnd);
    zs.next_in = reinterpret_cast<Bytef*>(plain.data());
    zs.avail_in = static_cast<uInt>(plain.size());
    std::string out;
    char buf[16384];
    for (;;) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        int rc = inflate(&zs, Z_NO_FLUSH);
        out.append(buf, sizeof buf - zs.avail_out);
        if (rc == Z_STREAM_END) return out;
        if (rc != Z_OK)
            throw BlobCipherError("the data does not decompress (wrong key or damaged data)");
        if (zs.avail_in == 0 && zs.avail_out != 0)
            throw BlobCipherError("the compressed data ends before its stream does");
    }
}

}  // namespace kestrane::utils
