// Memory that decoding photos holds: the shared budget of whole-picture decodes, and what the
// allocator does with the large blocks decoders free.
#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include "scanning/image.hpp"
#include "support/image_fixtures.hpp"
#include "scanning/memory_budget.hpp"
#include "support/support.hpp"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tamrel::testing;

// Waits, within a bound, until `count` requests are queued behind the running leases.
bool until_waiting(MemoryBudget& budget, std::size_t count) {
    return testing::eventually([&] { return budget.waiting() == count; }, 10s);
}

// A HEIF picture is decoded whole, so its decode waits for room in the budget; the streamed
// formats take nothing from it and go on while it is exhausted.
TEST(DecodeMemory, OnlyWholePictureDecodesWaitForTheBudget) {
    TempDir dir;
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        bool waits;
    };
    const Case cases[] = {
        {"photo.heic", [](const fs::path& p) { save_heic(p, 1024, 768); }, true},
        // Large enough to be reduced straight from the planes libheif makes, not through libvips.
        {"large.heic", [](const fs::path& p) { save_heic(p, 2400, 1600); }, true},
        {"photo.jpg", [](const fs::path& p) { save_quadrants(p, Container::Jpeg, 2048, 1536); }, false},
        {"photo.png", [](const fs::path& p) { save_quadrants(p, Container::Png, 2048, 1536); }, false},
        {"photo.tif", [](const fs::path& p) { save_quadrants(p, Container::Tiff, 2048, 1536); }, false},
    };
    MemoryBudget& budget = full_decode_budget();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / c.name;
        c.make(file);
        auto everything = budget.take(budget.capacity());
        auto made = std::async(std::launch::async, [&] { return make_thumbnail(file); });
        if (c.waits) {
            ASSERT_TRUE(until_waiting(budget, 1));
            EXPECT_EQ(made.wait_for(0s), std::future_status::timeout);
            everything = MemoryBudget::Lease{};
        }
        ASSERT_EQ(made.wait_for(30s), std::future_status::ready);
        const auto jpeg = made.get();
        ASSERT_TRUE(jpeg.has_value()) << jpeg.error().message;
        EXPECT_EQ(decode(*jpeg).width, 512);
        everything = MemoryBudget::Lease{};
        EXPECT_EQ(budget.held(), 0u);
    }
}

// A decoder's picture freed after a larger one must still go back to the system when it is freed,
// not stay in the heap of the thread that decoded it.
TEST(DecodeMemory, LargeBlocksAreOwnMappingsAfterALargerOneWasFreed) {
    setup_image_library();
    auto touch = [](std::size_t size) {
        auto* block = static_cast<char*>(std::malloc(size));
        std::memset(block, 1, size);
        return block;
    };
    char* larger = touch(24 << 20);
    asm volatile("" : : "r"(larger) : "memory");
    std::free(larger);
    const std::size_t mapped_before = mallinfo2().hblkhd;
    char* picture = touch(6 << 20);
    asm volatile("" : : "r"(picture) : "memory");
    EXPECT_GE(mallinfo2().hblkhd, mapped_before + (6 << 20));
    std::free(picture);
}

}  // namespace
}  // namespace tamrel
