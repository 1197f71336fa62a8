#include "lexora/formats/zip_stream.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <zip.h>

#include "lexora/core/cancel.h"
#include "lexora/core/errors.h"
#include "lexora/formats/deflate_pieces.h"
#include "lexora/formats/zip_member.h"
#include "lexora/system/os.h"

namespace lexora::zip {

namespace fs = std::filesystem;

namespace {

class FileReader : public ContentReader {
public:
    explicit FileReader(const fs::path& path) : path_(path), in_(path, std::ios::binary) {
        if (!in_) throw InputOutputError("Cannot read " + os::path_to_utf8(path));
    }
    std::size_t read(std::uint8_t* out, std::size_t capacity) override {
        in_.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(capacity));
        if (in_.bad()) throw InputOutputError("Cannot read " + os::path_to_utf8(path_));
        return static_cast<std::size_t>(in_.gcount());
    }

private:
    fs::path path_;
    std::ifstream in_;
};

// One piece of one member: its input until it is compressed, then its deflated bytes.
struct Piece {
    std::size_t member = 0;
    deflate::Buffer input;
    deflate::Buffer output;
    std::uint64_t length = 0;
    std::uint32_t crc = 0;
    bool last = false;
    bool done = false;
    std::exception_ptr error;  // the member failed here
};

}  // namespace

std::unique_ptr<ContentReader> open_file_reader(const fs::path& path) { return std::make_unique<FileReader>(path); }

namespace detail {

// Pieces beyond two a worker that may be claimed while the oldest is still being compressed.
constexpr std::size_t SLOW_PIECE_ROOM = 8;

struct StreamPipeline::Impl {
    struct Member {
        StreamPipeline::Impl* owner = nullptr;
        std::size_t index = 0;
        StreamMember entry;
        bool prepared = false;   // committing thread only
        bool released = false;   // under the lock: its pieces may be read
        bool finished = false;   // committing thread only
        std::uint32_t crc = 0;
        std::uint64_t written = 0;
        std::shared_ptr<Piece> current;
        std::size_t offset = 0;
        zip_error_t error;
        // Reading side. A member's pieces are read one after another from one reader, each by the
        // worker that claimed it, when the piece before it is read (`pieces_read`, under the lock).
        std::unique_ptr<ContentReader> reader;
        std::size_t pieces_read = 0;
        bool read_failed = false;
    };

    StreamOptions options;
    std::vector<std::unique_ptr<Member>> members;
    mutable std::mutex mutex;
    // One condition for each kind of waiter, so a change wakes only the threads it concerns.
    std::condition_variable may_claim;   // room for a piece, or a deferred member released
    std::condition_variable turn;        // a piece was read: the member's next piece may be
    std::condition_variable front_done;  // the oldest piece is ready to be written
    std::deque<std::shared_ptr<Piece>> ordered;  // every piece claimed and not yet written, in order
    std::size_t next_member = 0;                 // the next piece to claim
    std::size_t next_piece = 0;
    std::size_t max_in_flight = 4;
    // Buffers of pieces already handled, for the next ones: fresh megabytes from the system cost a
    // page fault every few kilobytes, and a build goes through thousands of them.
    std::vector<deflate::Buffer> spare;
    bool stopping = false;
    bool claims_ended = false;  // every piece claimed, or a read failed
    std::exception_ptr failure;
    std::vector<std::thread> threads;
    std::uint64_t bytes_written = 0;

    void fail(std::exception_ptr error) {
        std::lock_guard lock(mutex);
        if (!failure) failure = error;
    }

    bool cancelled() const { return options.cancel && options.cancel->cancelled(); }

    deflate::Buffer take_spare_locked() {
        if (spare.empty()) return {};
        deflate::Buffer buffer = std::move(spare.back());
        spare.pop_back();
        return buffer;
    }
    void give_back_locked(deflate::Buffer& buffer) {
        // Two for every piece that may be in flight: as many as the pieces can ever hold.
        if (buffer.capacity() != 0 && spare.size() < 2 * max_in_flight) spare.push_back(std::move(buffer));
        deflate::Buffer().swap(buffer);
    }

    static std::size_t pieces_of(const Member& member) {
        const std::uint64_t size = member.entry.size;
        return size == 0 ? 1 : static_cast<std::size_t>((size + deflate::PIECE_SIZE - 1) / deflate::PIECE_SIZE);
    }

    // Under the lock: whether the next piece in archive order may be claimed now. A deferred
    // member's size is known only once the committing thread released it.
    bool claimable() const {
        if (claims_ended || ordered.size() >= max_in_flight) return false;
        const Member& member = *members[next_member];
        return member.released || !member.entry.deferred;
    }

    // Every worker claims the next piece in archive order, reads it when its turn in the member
    // comes, and compresses it: reading, decrypting and compressing all spread over the workers.
    void work() {
        std::unique_ptr<deflate::PieceCompressor> compressor;
        for (;;) {
            std::shared_ptr<Piece> piece;
            Member* member = nullptr;
            std::size_t number = 0;
            bool after_failure = false;
            {
                std::unique_lock lock(mutex);
                may_claim.wait(lock, [&] { return stopping || claims_ended || claimable(); });
                if (stopping || claims_ended) return;
                member = members[next_member].get();
                number = next_piece;
                piece = std::make_shared<Piece>();
                piece->member = member->index;
                piece->last = number + 1 == pieces_of(*member);
                piece->input = take_spare_locked();
                ordered.push_back(piece);
                if (piece->last) {
                    next_piece = 0;
                    claims_ended = ++next_member == members.size();
                } else {
                    ++next_piece;
                }
                if (claimable() || claims_ended) may_claim.notify_one();
                turn.wait(lock, [&] { return stopping || member->read_failed || member->pieces_read == number; });
                if (stopping) return;
                after_failure = member->read_failed;
            }
            if (after_failure) {
                // An earlier piece of this member failed and holds the error; this one is never written.
                finish(*piece);
                continue;
            }
            read_piece(*member, *piece, number);
            {
                std::lock_guard lock(mutex);
                if (piece->error) {
                    member->read_failed = true;
                    claims_ended = true;
                    may_claim.notify_all();
                } else {
                    ++member->pieces_read;
                }
                turn.notify_all();
            }
            if (!piece->error) {
                try {
                    if (!compressor) compressor = std::make_unique<deflate::PieceCompressor>(DEFLATE_LEVEL);
                    piece->crc = deflate::crc32(0, piece->input.data(), piece->input.size());
                    piece->length = piece->input.size();
                    piece->output = take_spare();
                    compressor->compress(piece->input.data(), piece->input.size(), piece->last, piece->output);
                } catch (...) {
                    piece->error = std::current_exception();
                }
            }
            finish(*piece);
        }
    }

    deflate::Buffer take_spare() {
        std::lock_guard lock(mutex);
        return take_spare_locked();
    }

    void finish(Piece& piece) {
        std::lock_guard lock(mutex);
        give_back_locked(piece.input);
        piece.done = true;
        if (ordered.front().get() == &piece) front_done.notify_one();
    }

    // Reads piece `number` of a member (on its turn); a failure becomes the piece's error.
    void read_piece(Member& member, Piece& piece, std::size_t number) {
        try {
            if (options.cancel) options.cancel->check();
            if (!member.reader) member.reader = member.entry.open();
            const std::uint64_t size = member.entry.size;
            const std::uint64_t offset = static_cast<std::uint64_t>(number) * deflate::PIECE_SIZE;
            piece.input.resize(static_cast<std::size_t>(std::min<std::uint64_t>(deflate::PIECE_SIZE, size - offset)));
            std::size_t filled = 0;
            while (filled < piece.input.size()) {
                const std::size_t n = member.reader->read(piece.input.data() + filled, piece.input.size() - filled);
                if (n == 0) break;
                filled += n;
            }
            std::uint8_t probe = 0;
            if (filled < piece.input.size() || (piece.last && member.reader->read(&probe, 1) != 0)) {
                throw InputOutputError("The content of " + member.entry.name + " changed while it was being read");
            }
            if (piece.last) member.reader.reset();  // thousands of members never hold thousands of files
        } catch (...) {
            piece.error = std::current_exception();
            member.reader.reset();
        }
    }

    // libzip's side, on the committing thread.
    void prepare(Member& member) {
        if (member.prepared) return;
        member.prepared = true;
        if (member.entry.prepare) member.entry.prepare(member.entry);
        std::lock_guard lock(mutex);
        member.released = true;
        may_claim.notify_all();
    }

    zip_int64_t read_into(Member& member, std::uint8_t* out, std::size_t capacity) {
        std::size_t given = 0;
        while (given < capacity && !member.finished) {
            if (!member.current) {
                if (cancelled()) throw OperationCancelled();
                std::unique_lock lock(mutex);
                front_done.wait(lock, [&] { return !ordered.empty() && ordered.front()->done; });
                member.current = ordered.front();
                if (member.current->error) std::rethrow_exception(member.current->error);
                if (member.current->member != member.index) throw InputOutputError("Archive members out of order");
                member.offset = 0;
            }
            Piece& piece = *member.current;
            const std::size_t take = std::min(capacity - given, piece.output.size() - member.offset);
            std::copy_n(piece.output.data() + member.offset, take, out + given);
            member.offset += take;
            given += take;
            if (member.offset == piece.output.size()) {
                member.crc = member.written == 0 && piece.length == 0
                                 ? piece.crc
                                 : deflate::crc32_combine(member.crc, piece.crc, piece.length);
                member.written += piece.length;
                member.finished = piece.last;
                bytes_written += piece.length;
                {
                    std::lock_guard lock(mutex);
                    give_back_locked(piece.output);
                    ordered.pop_front();
                    may_claim.notify_one();
                }
                member.current.reset();
                if (options.on_bytes) options.on_bytes(bytes_written);
            }
        }
        return static_cast<zip_int64_t>(given);
    }

    static zip_int64_t callback(void* userdata, void* data, zip_uint64_t length, zip_source_cmd_t command) {
        Member& member = *static_cast<Member*>(userdata);
        Impl& self = *member.owner;
        try {
            switch (command) {
            case ZIP_SOURCE_OPEN:
                self.prepare(member);
                return 0;
            case ZIP_SOURCE_READ:
                return self.read_into(member, static_cast<std::uint8_t*>(data), static_cast<std::size_t>(length));
            case ZIP_SOURCE_CLOSE:
                if (member.finished && member.index + 1 == self.members.size() && self.options.after_last_member) {
                    self.options.after_last_member();
                }
                return 0;
            case ZIP_SOURCE_STAT: {
                // libzip asks before the member's header is written: the size decides ZIP64.
                self.prepare(member);
                zip_stat_t* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &member.error);
                if (!st) return -1;
                zip_stat_init(st);
                st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_MTIME | ZIP_STAT_ENCRYPTION_METHOD;
                st->size = member.entry.size;
                st->comp_method = ZIP_CM_DEFLATE;
                st->encryption_method = ZIP_EM_NONE;
                st->mtime = member.entry.mtime;
                if (member.finished) {
                    st->valid |= ZIP_STAT_CRC;
                    st->crc = member.crc;
                }
                return sizeof(zip_stat_t);
            }
            case ZIP_SOURCE_ERROR:
                return zip_error_to_data(&member.error, data, length);
            case ZIP_SOURCE_FREE:
                return 0;
            case ZIP_SOURCE_SUPPORTS:
                return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                                      ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
            default:
                zip_error_set(&member.error, ZIP_ER_OPNOTSUPP, 0);
                return -1;
            }
        } catch (...) {
            self.fail(std::current_exception());
            zip_error_set(&member.error, ZIP_ER_READ, 0);
            return -1;
        }
    }
};

StreamPipeline::StreamPipeline() : impl_(std::make_unique<Impl>()) {}

StreamPipeline::~StreamPipeline() {
    stop();
    for (auto& member : impl_->members) zip_error_fini(&member->error);
}

void StreamPipeline::set_options(StreamOptions options) { impl_->options = std::move(options); }

void StreamPipeline::add(::zip* za, StreamMember entry) {
    if (!is_plain_member_name(entry.name)) throw InvalidValueError("Not a plain member name: " + entry.name);
    auto member = std::make_unique<Impl::Member>();
    member->owner = impl_.get();
    member->index = impl_->members.size();
    member->entry = std::move(entry);
    zip_error_init(&member->error);
    zip_source_t* source = zip_source_function(za, &Impl::callback, member.get());
    if (!source) throw InputOutputError("Cannot add " + member->entry.name);
    if (zip_file_add(za, member->entry.name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
        zip_source_free(source);
        throw InputOutputError("Cannot add " + member->entry.name + ": " + zip_strerror(za));
    }
    impl_->members.push_back(std::move(member));
}

void StreamPipeline::start() {
    Impl& s = *impl_;
    const unsigned jobs = std::max(1u, s.options.jobs);
    // Enough pieces ahead to keep every worker busy while the writer drains the oldest, and
    // another few: one piece that needs the search (a screenshot, text) takes as long as ten
    // stored ones, and with no room past it the other workers would stop until it is done.
    s.max_in_flight = 2 * static_cast<std::size_t>(jobs) + SLOW_PIECE_ROOM;
    s.claims_ended = s.members.empty();
    for (unsigned i = 0; i < jobs; ++i) s.threads.emplace_back([&s] { s.work(); });
}

void StreamPipeline::stop() noexcept {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
        impl_->may_claim.notify_all();
        impl_->turn.notify_all();
    }
    for (auto& thread : impl_->threads) {
        if (thread.joinable()) thread.join();
    }
    impl_->threads.clear();
}

std::exception_ptr StreamPipeline::failure() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->failure;
}

}  // namespace detail

}  // namespace lexora::zip
