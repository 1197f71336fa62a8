#include "support/tree_snapshot.h"

#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <stdexcept>

#include "lexora/backup_crypto.h"

namespace casebind::test {

namespace fs = std::filesystem;

namespace {

std::string sha256_of_file(const fs::path& file) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 failed");
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    char buffer[1 << 16];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        EVP_DigestUpdate(ctx.get(), buffer, static_cast<std::size_t>(in.gcount()));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    return lexora::crypto::to_hex({digest, length});
}

}  // namespace

TreeSnapshot snapshot_tree(const fs::path& folder) {
    TreeSnapshot snapshot;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        std::string relative = fs::relative(entry.path(), folder).generic_string();
        snapshot[relative] = entry.is_directory() ? std::string("<dir>") : sha256_of_file(entry.path());
    }
    return snapshot;
}

}  // namespace casebind::test
