#pragma once
// The shared message library's root: its version and the names most callers want, in one include.
// The document product of the family includes this header; the desktop application includes only
// the headers it uses.

#include "lexora/address_book.h"
#include "lexora/backup_discovery.h"
#include "lexora/backup_extractor.h"
#include "lexora/backup_file_ids.h"
#include "lexora/contacts.h"
#include "lexora/datetime.h"
#include "lexora/errors.h"
#include "lexora/iphone_backup.h"
#include "lexora/message_reader.h"
#include "lexora/message_record.h"
#include "lexora/package_opening.h"
#include "lexora/phone_utils.h"
#include "lexora/version.h"
#include "lexora/xml_parser.h"
