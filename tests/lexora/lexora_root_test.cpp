#include "lexora/lexora.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

// Five stand-in modules that count their loads and hand back each of their names with a handle
// that says which name it is.
struct StandIns {
    lexora::LazyNames root;
    std::atomic<int> loads[5] = {0, 0, 0, 0, 0};
    std::vector<std::string> load_order;
    std::mutex order_mutex;
    // Runs inside every load before it returns (a test holds the loads there).
    std::function<void()> during_load = [] {};

    void register_all(std::string_view skip_module = {}, std::string_view drop_name = {}) {
        int index = 0;
        for (const auto& module : lexora::lazy_modules()) {
            const int i = index++;
            if (module.module == skip_module) continue;
            root.register_module(module.module, [this, i, module, drop_name] {
                ++loads[i];
                during_load();
                {
                    std::lock_guard lock(order_mutex);
                    load_order.emplace_back(module.module);
                }
                lexora::ModuleExports exports;
                for (auto name : module.names) {
                    if (name == drop_name) continue;
                    exports.emplace(std::string(name), std::string(module.module) + "." + std::string(name));
                }
                return exports;
            });
        }
    }
    int total_loads() const {
        int sum = 0;
        for (const auto& n : loads) sum += n.load();
        return sum;
    }
};

TEST(LazyNames, TwentyEightNamesInFiveModules) {
    std::size_t count = 0;
    for (const auto& module : lexora::lazy_modules()) count += module.names.size();
    EXPECT_EQ(count, 28u);
    EXPECT_TRUE(lexora::is_lazy_name("MessagePDFGenerator"));
    EXPECT_FALSE(lexora::is_lazy_name("BackupExtractor"));
}

TEST(LazyNames, VersionAndEagerNamesLoadNothing) {
    StandIns s;
    s.register_all();
    EXPECT_STREQ(lexora::VERSION, "2.3.1");
    lexora::BackupExtractor extractor("/nonexistent");
    EXPECT_EQ(s.total_loads(), 0);
    EXPECT_FALSE(s.root.loaded());
}

TEST(LazyNames, FirstRequestLoadsAllFiveInOrderThenTheCacheServes) {
    StandIns s;
    s.register_all();
    EXPECT_EQ(std::any_cast<std::string>(s.root.resolve("main")), "cli.main");
    EXPECT_EQ(s.load_order, (std::vector<std::string>{"fonts", "pdf_generator", "ios_pdf_style", "verification", "cli"}));
    EXPECT_EQ(std::any_cast<std::string>(s.root.resolve("EmojiHandler")), "pdf_generator.EmojiHandler");
    EXPECT_EQ(s.total_loads(), 5);
    EXPECT_TRUE(s.root.loaded());
}

TEST(LazyNames, UnknownNameFailsWithTheExactTextAndLoadsNothing) {
    StandIns s;
    s.register_all();
    try {
        s.root.resolve("NoSuchThing");
        FAIL() << "an unknown name resolved";
    } catch (const lexora::AttributeLookupError& e) {
        EXPECT_STREQ(e.what(), "module 'lexora' has no attribute 'NoSuchThing'");
    }
    EXPECT_EQ(s.total_loads(), 0);
}

TEST(LazyNames, AMissingModuleFailsEveryRequestAnewAndTheCacheStaysEmpty) {
    StandIns s;
    s.register_all("verification");
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_THROW(s.root.resolve("main"), lexora::ComponentUnavailableError);
        EXPECT_FALSE(s.root.loaded());
    }
    // The modules before it were tried each time: the whole load runs again.
    EXPECT_EQ(s.loads[0].load(), 2);
    EXPECT_EQ(s.loads[4].load(), 0);
    // Once the module is there, the next request succeeds.
    s.register_all();
    EXPECT_EQ(std::any_cast<std::string>(s.root.resolve("compute_file_hash")), "verification.compute_file_hash");
}

TEST(LazyNames, AModuleLackingOneNameFailsTheLoad) {
    StandIns s;
    s.register_all({}, "iOSBubble");
    EXPECT_THROW(s.root.resolve("IOS_SMS_GREEN"), lexora::ComponentUnavailableError);
    EXPECT_THROW(s.root.resolve("register_roboto_font"), lexora::ComponentUnavailableError);
    EXPECT_FALSE(s.root.loaded());
}

TEST(LazyNames, ALoaderFailurePassesUnchanged) {
    StandIns s;
    s.register_all();
    s.root.register_module("ios_pdf_style", []() -> lexora::ModuleExports { throw std::runtime_error("no fonts here"); });
    try {
        s.root.resolve("main");
        FAIL() << "the load succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "no fonts here");
    }
    EXPECT_FALSE(s.root.loaded());
}

TEST(LazyNames, EightThreadsAskingAtOnceLoadOnce) {
    StandIns s;
    s.register_all();
    // A load is held until all eight threads have asked, so every one of them asks while the first
    // load is still running: without the root's lock each would start a load of its own.
    std::latch asked(8);
    s.during_load = [&] {
        asked.wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the last asker reaches the lock
    };
    std::vector<std::thread> threads;
    std::atomic<int> right{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            asked.count_down();
            if (std::any_cast<std::string>(s.root.resolve("AVATAR_COLORS")) == "pdf_generator.AVATAR_COLORS") ++right;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(right.load(), 8);
    for (const auto& n : s.loads) EXPECT_EQ(n.load(), 1);
}

}  // namespace
