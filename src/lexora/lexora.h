#pragma once
// The shared message library's root: its version, the names most callers want (in one include),
// and the document layer's names, served on demand through resolve_lazy_name once the document
// program has registered its modules. The document product of the family includes this header;
// the desktop application includes only the headers it uses and never asks for a lazy name.

#include "lexora/backup/address_book.h"
#include "lexora/backup/backup_discovery.h"
#include "lexora/packages/backup_extractor.h"
#include "lexora/formats/backup_file_ids.h"
#include "lexora/contacts/contacts.h"
#include "lexora/core/datetime.h"
#include "lexora/core/errors.h"
#include "lexora/backup/iphone_backup.h"
#include "lexora/messages/message_reader.h"
#include "lexora/messages/message_record.h"
#include "lexora/packages/package_build.h"
#include "lexora/packages/package_opening.h"
#include "lexora/core/phone_utils.h"
#include "lexora/core/version.h"
#include "lexora/crypto/passphrase.h"
#include "lexora/android/xml_parser.h"
#include "lexora/root/lazy_names.h"
