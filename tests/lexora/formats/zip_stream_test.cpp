/*
 * Builds archives from streamed members and checks both outcomes: contents that read back intact,
 * and failures that leave the target directory as it was. member() wraps a shared string as a
 * stream whose ChunkedReader hands the bytes out, and add_stream() queues it under options set
 * beforehand. The failures planted here are expected from commit(), so that call alone sits inside
 * the try blocks. Each writer lives in an inner scope that closes before the archive or the
 * directory is examined, so the checks also cover what its destructor leaves behind.
 */
#include "lexora/formats/zip_stream.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lexora/core/errors.h"
#include "lexora/formats/deflate_pieces.h"
#include "lexora/formats/zip_archive.h"
#include "support/fixtures.h"
#include "support/random.h"

namespace {

namespace fs = std::filesystem;
using lexora::deflate::PIECE_SIZE;
using lexora::zip::ContentReader;
using lexora::zip::StreamMember;

// Hands out its bytes in awkward chunks, and fails at `fail_at` when asked to.
class ChunkedReader : public ContentReader {
public:
    // A `fail_at` of npos means no failure, because the position never gets that far.
    ChunkedReader(std::shared_ptr<const std::string> bytes, std::size_t fail_at)
        : bytes_(std::move(bytes)), fail_at_(fail_at) {}
    std::size_t read(std::uint8_t* out, std::size_t capacity) override {
        // Checked before the end of the content, so a `fail_at` equal to the size throws where a
        // plain reader would return 0.
        if (at_ >= fail_at_) throw lexora::InputOutputError("Simulated read failure");
        // The cap of 4097 makes a large request come back short, so a caller has to keep reading
        // until it has what it needs. Capping by `fail_at_ - at_` delivers every byte before the
        // failure point first. At the end of the bytes the minimum is 0, which is how the reader
        // reports the end.
        const std::size_t n = std::min({capacity, std::size_t{4097}, bytes_->size() - at_, fail_at_ - at_});
        std::copy_n(bytes_->data() + at_, n, out);
        at_ += n;
        return n;
    }

private:
    std::shared_ptr<const std::string> bytes_;
    std::size_t fail_at_;
    std::size_t at_ = 0;
};

std::string random_text(std::size_t size, std::uint64_t seed, bool compressible) {
    casebind::test::Random random{seed};
    std::string s(size, '\0');
    // The compressible form draws from a few letters starting at 'a'; the other form keeps the low
    // byte of each random number, so any byte value can occur, NUL included.
    for (auto& c : s) c = static_cast<char>(compressible ? 'a' + random.below(6) : random.next());
    return s;
}

StreamMember member(const std::string& name, std::shared_ptr<const std::string> bytes,
                    std::size_t fail_at = std::string::npos) {
    StreamMember m;
    m.name = name;
    m.mtime = 1700000000;
    // The announced size is taken from the bytes themselves; a test that wants a mismatch
    // overwrites it afterwards.
    m.size = bytes->size();
    // The closure holds its own share of the bytes, so they outlive the caller's variable, and
    // each call gives a new reader that starts at offset 0.
    m.open = [bytes, fail_at] { return std::make_unique<ChunkedReader>(bytes, fail_at); };
    return m;
}

// Members of many pieces, of none and of one, stored and deflated, with a member made only when
// its turn comes: every one comes out whole and in its place, whatever the number of workers
// sharing the reading and compressing.
TEST(ZipStream, MembersComeOutWholeAndInOrderOnAnyNumberOfWorkers) {
    // Two and a half pieces, three pieces with a tail of 7 bytes, no bytes at all, and exactly one
    // piece: the sizes sit on and around the piece boundaries.
    std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> contents = {
        {"random", std::make_shared<const std::string>(random_text(5 * PIECE_SIZE / 2, 1, false))},
        {"text", std::make_shared<const std::string>(random_text(3 * PIECE_SIZE + 7, 2, true))},
        {"empty", std::make_shared<const std::string>()},
        {"one-piece", std::make_shared<const std::string>(random_text(PIECE_SIZE, 3, true))},
    };
    // Sizes run from 1000 to 39883 bytes (1000 + 997 * 39), and compressible texts alternate with
    // random ones.
    for (int i = 0; i < 40; ++i) {
        contents.emplace_back("small/" + std::to_string(i),
                              std::make_shared<const std::string>(random_text(1000 + 997 * i, 10 + i, i % 2 == 0)));
    }
    // Shared by the `prepare` and `open` closures below: the first fills the string and the second
    // reads it. It stays empty until the first commit has run `prepare`, so its content can be
    // compared only after that.
    const auto last = std::make_shared<std::string>();
    for (unsigned jobs : {1u, 3u, 8u}) {
        SCOPED_TRACE(std::to_string(jobs) + " workers");
        casebind::test::TempDir tmp;
        const fs::path archive = tmp / "out.casebind";
        {
            lexora::zip::ZipWriter writer(archive);
            lexora::zip::StreamOptions options;
            options.jobs = jobs;
            writer.set_stream_options(std::move(options));
            for (const auto& [name, bytes] : contents) writer.add_stream(member(name, bytes));
            StreamMember deferred;
            deferred.name = "made-last";
            deferred.deferred = true;
            deferred.prepare = [last](StreamMember& self) {
                *last = random_text(2 * PIECE_SIZE + 5, 99, true);
                // The size is unknown when the member is queued, so it is set here, once the text
                // exists.
                self.size = last->size();
            };
            deferred.open = [last] { return std::make_unique<ChunkedReader>(last, std::string::npos); };
            writer.add_stream(std::move(deferred));
            writer.commit();
        }
        lexora::zip::ZipReader reader(archive);
        std::vector<std::string> names;
        for (const auto& m : reader.members()) names.push_back(m.name);
        std::vector<std::string> expected;
        for (const auto& entry : contents) expected.push_back(entry.first);
        expected.push_back("made-last");
        // Comparing the whole list catches a missing, an extra and a misplaced member alike.
        EXPECT_EQ(names, expected);
        // Comparing inside EXPECT_TRUE makes a mismatch print the member's name instead of both
        // contents.
        for (const auto& [name, bytes] : contents) EXPECT_TRUE(reader.read_all(name) == *bytes) << name;
        EXPECT_TRUE(reader.read_all("made-last") == *last);
    }
}

// A read failure in a later piece of a member, while other workers read and compress around it:
// the failure itself ends the build and no archive appears.
TEST(ZipStream, FailureInAMiddlePieceEndsTheArchive) {
    const auto big = std::make_shared<const std::string>(random_text(4 * PIECE_SIZE, 5, true));
    const auto small = std::make_shared<const std::string>(random_text(5000, 6, true));
    casebind::test::TempDir tmp;
    const fs::path archive = tmp / "out.casebind";
    {
        lexora::zip::ZipWriter writer(archive);
        lexora::zip::StreamOptions options;
        options.jobs = 4;
        writer.set_stream_options(std::move(options));
        writer.add_stream(member("before", small));
        // The reader delivers two whole pieces and 123 bytes of the third before it throws, so the
        // failure comes when part of the member has already been read.
        writer.add_stream(member("big", big, 2 * PIECE_SIZE + 123));
        for (int i = 0; i < 10; ++i) writer.add_stream(member("after/" + std::to_string(i), small));
        try {
            writer.commit();
            FAIL() << "no failure";
        } catch (const lexora::InputOutputError& e) {
            // The exact text shows that the reader's own exception arrives, not one that wraps or
            // replaces it.
            EXPECT_STREQ(e.what(), "Simulated read failure");
        }
    }
    // The directory started empty, so this rules out a leftover working file as well as the
    // archive.
    EXPECT_TRUE(fs::is_empty(tmp.path())) << "something was left";
}

// A member whose source delivers a byte fewer or more than it announced (a file that changed while
// it was read) fails the archive with that reason, wherever the difference shows: nothing is
// written, and an earlier archive of the same name stays as it was.
TEST(ZipStream, ContentOfAnotherSizeThanAnnouncedLeavesNoArchive) {
    struct Case {
        const char* name;
        std::uint64_t announced;
        std::size_t delivered;
    };
    // Each row pairs the announced size with the delivered one. In the third row the second piece
    // already ends a byte early; in the last the announced size is a whole number of pieces, so
    // the extra byte lies beyond the final one.
    const Case cases[] = {
        {"one byte fewer, in the last piece", 3 * PIECE_SIZE + 10, 3 * PIECE_SIZE + 9},
        {"one byte more, in the last piece", 3 * PIECE_SIZE + 10, 3 * PIECE_SIZE + 11},
        {"ends one byte short of a middle piece", 4 * PIECE_SIZE, 2 * PIECE_SIZE - 1},
        {"one byte more, from a middle piece on", 4 * PIECE_SIZE, 4 * PIECE_SIZE + 1},
    };
    const auto small = std::make_shared<const std::string>(random_text(5000, 6, true));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        casebind::test::TempDir tmp;
        const fs::path archive = tmp / "out.casebind";
        casebind::test::write_file(archive, "the earlier package");
        const auto bytes = std::make_shared<const std::string>(random_text(c.delivered, 7, true));
        {
            lexora::zip::ZipWriter writer(archive);
            lexora::zip::StreamOptions options;
            options.jobs = 3;
            writer.set_stream_options(std::move(options));
            writer.add_stream(member("before", small));
            StreamMember changed = member("changed", bytes);
            // Replaces the true size that member() filled in, which creates the mismatch.
            changed.size = c.announced;
            writer.add_stream(std::move(changed));
            writer.add_stream(member("after", small));
            try {
                writer.commit();
                // Unlike FAIL(), this does not return from the test, so the remaining cases still
                // run.
                ADD_FAILURE() << "no failure";
            } catch (const lexora::InputOutputError& e) {
                // The first "changed" in the message is the member's name.
                EXPECT_STREQ(e.what(), "The content of changed changed while it was being read");
            }
        }
        EXPECT_EQ(casebind::test::read_file(archive), "the earlier package");
        // The one entry allowed is the earlier archive, so a working file beside it would raise
        // the count.
        EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1) << "something was left";
    }
}

}  // namespace
