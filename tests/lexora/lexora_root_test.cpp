#include "lexora/lexora.h"

#include <gtest/gtest.h>

namespace {

// The root header alone must be enough for the names the document product calls.
TEST(LexoraRoot, OffersTheVersionAndTheEagerNames) {
    EXPECT_STREQ(lexora::VERSION, "2.3.1");
    EXPECT_EQ(lexora::normalize_phone("+1 (555) 123-4567"), "5551234567");
    EXPECT_STREQ(lexora::MESSAGES_DB_HASH, "3d0d7e5fb2ce288813306e4d4636395e047a3d28");
    EXPECT_EQ(lexora::APPLE_EPOCH_OFFSET, 978307200);
    lexora::BackupExtractor extractor("/nonexistent");
    EXPECT_THROW(extractor.get_conversations(), lexora::WrongStateError);
}

}  // namespace
