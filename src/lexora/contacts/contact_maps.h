#pragma once
// The maps the address book yields. Their keys are normalised phones (at least seven digits), one
// entry per number, so a look-up never depends on the order of the entries.

#include <map>
#include <string>

#include "lexora/core/bytes.h"

namespace lexora {

// Normalised phone → contact display name.
using ContactMap = std::map<std::string, std::string>;
// Normalised phone → the raw bytes of a contact photo (JPEG or PNG), as stored.
using ContactPhotoMap = std::map<std::string, Bytes>;

}  // namespace lexora
