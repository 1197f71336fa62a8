/*
 * Copies pass phrase text into SecretBytes and lends it out as an uncopied view.
 */
#include "lexora/crypto/passphrase.h"

namespace lexora {

Passphrase::Passphrase(std::string&& text) : bytes_(crypto::view(text)) {
    // Must precede clear(), which resets the length but need not erase the bytes.
    crypto::cleanse(text.data(), text.size());
    text.clear();
}

std::string_view Passphrase::view() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
}

}  // namespace lexora
