// The stand-in engine through its five C functions, as the service calls them.
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <stb_image_write.h>
#include <nlohmann/json.hpp>

#include "Tavrix2.h"
#include "Tavrix2Errors.h"

namespace {

namespace fs = std::filesystem;
using TAVRIX2::Tavrix2Errors;

// The C functions return plain integers, so error values are converted here before they are
// compared.
constexpr std::int32_t code(Tavrix2Errors e) {
    return static_cast<std::int32_t>(e);
}
constexpr std::int32_t kCapacity = 10000;  // what the service passes

// Engine objects are never released, as in the service; they stay reachable
// to the end (the list is never destroyed) so leak checkers do not flag them.
std::vector<Tavrix2Object>& keptHandles() {
    // Allocated on first use and deliberately not deleted: the static pointer keeps the vector,
    // and through it the handles, reachable at exit.
    static auto* handles = new std::vector<Tavrix2Object>;
    return *handles;
}

// Stores the handle only when one was made, so a refused config adds nothing to the list. Callers
// preset the error to 0 and compare it afterwards.
Tavrix2Object init(const fs::path& path, std::int32_t* error) {
    Tavrix2Object handle = Tavrix2Init(path.c_str(), error);
    if (handle != nullptr) {
        keptHandles().push_back(handle);
    }
    return handle;
}

enum class Format { Png, Jpeg };

// Builds an image file in memory. The pixel pattern depends only on the index, so the same
// arguments give the same bytes on each run.
std::string encode(Format format, int width, int height, int channels) {
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width * height * channels));
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        // The cast keeps the low 8 bits: index 7 gives 259 + 1 = 260, stored as 4.
        pixels[i] = static_cast<unsigned char>(i * 37 + i / 7);
    }
    std::string out;
    // Captures nothing, so it converts to the plain function pointer that stb expects; the output
    // string arrives through the context. It appends because stb may deliver the file in several
    // pieces.
    auto sink = [](void* context, void* data, int size) {
        static_cast<std::string*>(context)->append(static_cast<const char*>(data), size);
    };
    // The last arguments differ in meaning: PNG takes the row length in bytes, JPEG a quality of
    // 90.
    const int ok =
        format == Format::Png
            ? stbi_write_png_to_func(sink, &out, width, height, channels, pixels.data(),
                                     width * channels)
            : stbi_write_jpg_to_func(sink, &out, width, height, channels, pixels.data(), 90);
    EXPECT_NE(ok, 0);
    return out;
}

std::int32_t add(Tavrix2Object handle, const std::string& bytes) {
    return lumo2AddImage(handle, reinterpret_cast<const unsigned char*>(bytes.data()),
                         bytes.size());
}

nlohmann::json fetch(Tavrix2Object handle) {
    // Filled with a non-zero byte, so a NUL found below must have been written by the engine. The
    // parse relies on that NUL to know where the text ends.
    std::vector<char> buffer(kCapacity, '\x7f');
    EXPECT_EQ(lumo2GetResultJSON(handle, buffer.data(), kCapacity), 0);
    EXPECT_NE(std::memchr(buffer.data(), '\0', buffer.size()), nullptr);
    return nlohmann::json::parse(buffer.data());
}

// Named so that `ctest -R engine_standin` selects these tests.
class engine_standin : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id and test name keep runs in parallel from sharing a directory or deleting
        // each other's files.
        dir_ = fs::temp_directory_path() /
               ("engine_standin_" + std::to_string(::getpid()) + "_" + info->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path writeConfig(const std::string& text) {
        // The counter gives each config its own file, so two engines in one test can have
        // different settings.
        const fs::path path = dir_ / ("config" + std::to_string(configs_++) + ".json");
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // A handle from a config with `text`; fails the test if none is made.
    Tavrix2Object engine(const std::string& text = "{}") {
        // The checks here are EXPECTs, which do not stop the test; callers assert that the handle
        // is not null before using it.
        std::int32_t error = 0;
        Tavrix2Object handle = init(writeConfig(text), &error);
        EXPECT_NE(handle, nullptr);
        EXPECT_EQ(error, 0);
        return handle;
    }

    fs::path dir_;
    int configs_ = 0;
};

TEST_F(engine_standin, InitAcceptsOnlyReadableObjectConfigs) {
    struct Case {
        const char* name;
        const char* text;  // nullptr: no file at all
        bool valid;
    };
    // An unknown member is accepted, unlike in the engine double's script file, but
    // simulatedMsPerImage must be a number in range. The absurd value, 1e12 ms, would be a sleep
    // of more than 31 years per image.
    const Case cases[] = {
        {"missing", nullptr, false},
        {"empty file", "", false},
        {"not JSON", "{\"simulatedMsPerImage\": 0", false},
        {"array root", "[]", false},
        {"number root", "0", false},
        {"string value", R"({"simulatedMsPerImage": "5"})", false},
        {"bool value", R"({"simulatedMsPerImage": true})", false},
        {"null value", R"({"simulatedMsPerImage": null})", false},
        {"negative value", R"({"simulatedMsPerImage": -1})", false},
        {"absurd value", R"({"simulatedMsPerImage": 1e12})", false},
        {"empty object", "{}", true},
        {"zero", R"({"simulatedMsPerImage": 0})", true},
        {"fraction", R"({"simulatedMsPerImage": 0.25})", true},
        {"unknown member", R"({"somethingElse": [1, 2]})", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Nothing writes absent.json, and the directory belongs to this test alone, so the path is
        // sure to be missing.
        const fs::path path = c.text ? writeConfig(c.text) : dir_ / "absent.json";
        std::int32_t error = 0;
        const Tavrix2Object handle = init(path, &error);
        EXPECT_EQ(handle != nullptr, c.valid);
        EXPECT_EQ(error, c.valid ? 0 : code(Tavrix2Errors::TVX_CONFIGNOTFOUNDORDAMAGED));
    }

    std::int32_t error = 0;
    // A directory does exist, so a check for existence alone would let it through.
    EXPECT_EQ(init(dir_, &error), nullptr) << "a directory is no config";
    EXPECT_EQ(error, code(Tavrix2Errors::TVX_CONFIGNOTFOUNDORDAMAGED));
}

TEST_F(engine_standin, ShippedExampleConfigIsValid) {
    std::int32_t error = 0;
    EXPECT_NE(init(STANDIN_EXAMPLE_CONFIG, &error), nullptr);
    EXPECT_EQ(error, 0);
}

TEST_F(engine_standin, ReportsWhatEachImageDecodesTo) {
    struct Case {
        Format format;
        int width, height, channels;
    };
    // Apart from the single pixel, width and height differ, so swapping them would fail. The PNGs
    // cover one to four channels: the count reported must be that of the file, not of a converted
    // form.
    const Case cases[] = {
        {Format::Png, 7, 5, 3}, {Format::Png, 4, 9, 1},    {Format::Png, 3, 2, 4},
        {Format::Png, 1, 1, 2}, {Format::Jpeg, 17, 11, 3},
    };
    // One handle serves all cases, so each result must describe only the image added since the
    // last inference.
    Tavrix2Object handle = engine();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(Tavrix2Settings(handle, Tavrix2Setting{}), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "x" +
                     std::to_string(c.channels));
        ASSERT_EQ(add(handle, encode(c.format, c.width, c.height, c.channels)), 0);
        ASSERT_EQ(lumo2inference(handle), 0);
        const nlohmann::json result = fetch(handle);
        EXPECT_EQ(result.at("recognised"), false);
        EXPECT_EQ(result.at("plates"), nlohmann::json::array());
        ASSERT_EQ(result.at("images").size(), 1u);
        const nlohmann::json& image = result["images"][0];
        EXPECT_EQ(image.at("width"), c.width);
        EXPECT_EQ(image.at("height"), c.height);
        EXPECT_EQ(image.at("channels"), c.channels);
    }
}

TEST_F(engine_standin, RefusesBytesThatAreNoWholeImage) {
    const std::string png = encode(Format::Png, 16, 16, 3);
    const std::string jpeg = encode(Format::Jpeg, 16, 16, 3);
    // A fixed seed, and a generator whose sequence the C++ standard defines, give the same noise
    // on each run.
    std::mt19937 random(7);
    std::string noise(512, '\0');
    for (char& b : noise) {
        b = static_cast<char>(random());
    }
    const auto bytes = [](const std::string& s) {
        return reinterpret_cast<const unsigned char*>(s.data());
    };
    // Data and size are kept apart so that a row can pass a size that does not match its bytes, or
    // no data at all.
    struct Case {
        const char* name;
        const unsigned char* data;
        std::uint64_t size;
    };
    // The pointers refer to the strings above, which have to outlive the table. INT_MAX is widened
    // to 64 bits before 1 is added, because the sum would overflow an int.
    const Case cases[] = {
        {"truncated PNG", bytes(png), png.size() / 2},
        {"truncated JPEG", bytes(jpeg), jpeg.size() / 2},
        {"random bytes", bytes(noise), noise.size()},
        {"no bytes", bytes(png), 0},
        {"null data", nullptr, 16},
        // Refused on the size alone; the bytes past the string are never read.
        {"more than INT_MAX", bytes(png), static_cast<std::uint64_t>(INT_MAX) + 1},
    };
    Tavrix2Object handle = engine();
    ASSERT_NE(handle, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lumo2AddImage(handle, c.data, c.size),
                  code(Tavrix2Errors::TVX_ADDIMGCANNTDECODE));
        // A refused image must leave the queue empty, so inference straight after it finds nothing
        // to do.
        EXPECT_EQ(lumo2inference(handle), code(Tavrix2Errors::TVX_NOIMAGES))
            << "a refused image must not be pending";
    }
    // The same whole files are accepted.
    EXPECT_EQ(add(handle, png), 0);
    EXPECT_EQ(add(handle, jpeg), 0);
}

TEST_F(engine_standin, NoImagesBeforeAnythingWasAdded) {
    Tavrix2Object handle = engine();
    ASSERT_NE(handle, nullptr);
    std::vector<char> buffer(kCapacity);
    // Fetch is tried before and after an inference that fails, so that a failed inference cannot
    // leave an empty result behind.
    EXPECT_EQ(lumo2GetResultJSON(handle, buffer.data(), kCapacity),
              code(Tavrix2Errors::TVX_NOIMAGES));
    EXPECT_EQ(lumo2inference(handle), code(Tavrix2Errors::TVX_NOIMAGES));
    EXPECT_EQ(lumo2GetResultJSON(handle, buffer.data(), kCapacity),
              code(Tavrix2Errors::TVX_NOIMAGES));
}

TEST_F(engine_standin, InferenceTakesEveryPendingImageOnce) {
    Tavrix2Object handle = engine();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(add(handle, encode(Format::Png, 2, 3, 1)), 0);
    ASSERT_EQ(add(handle, encode(Format::Jpeg, 5, 4, 3)), 0);
    ASSERT_EQ(lumo2inference(handle), 0);
    // Both images come back in the order they were added, told apart by their widths of 2 and 5.
    const nlohmann::json first = fetch(handle)["images"];
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0]["width"], 2);
    EXPECT_EQ(first[1]["width"], 5);
    // The first inference used up both images. This failing one must leave the stored result
    // alone, as the next fetch shows.
    EXPECT_EQ(lumo2inference(handle), code(Tavrix2Errors::TVX_NOIMAGES));
    EXPECT_EQ(fetch(handle)["images"], first) << "the result outlives a fetch";

    ASSERT_EQ(add(handle, encode(Format::Png, 8, 1, 3)), 0);
    ASSERT_EQ(lumo2inference(handle), 0);
    const nlohmann::json second = fetch(handle)["images"];
    // The new result replaces the old one; if results piled up there would be three images here.
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0]["width"], 8);
}

TEST_F(engine_standin, ResultIsWrittenOnlyWhenItFits) {
    Tavrix2Object handle = engine();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(add(handle, encode(Format::Png, 3, 3, 3)), 0);
    ASSERT_EQ(lumo2inference(handle), 0);
    // The text is parsed and dumped again, so the length and the comparison below hold only while
    // the engine writes the same compact form, with members in the sorted order nlohmann::json
    // uses.
    const std::string text = fetch(handle).dump();
    // One more byte than the text, for the terminating NUL.
    const auto needed = static_cast<std::int32_t>(text.size() + 1);

    struct Case {
        const char* name;
        std::int32_t capacity;
        bool nullBuffer;
        std::int32_t expected;
    };
    const Case cases[] = {
        {"exactly enough", needed, false, 0},
        {"one byte short", needed - 1, false, code(Tavrix2Errors::TVX_OUTJSONBUFFERSMALL)},
        {"zero", 0, false, code(Tavrix2Errors::TVX_OUTJSONBUFFERSMALL)},
        {"negative", -1, false, code(Tavrix2Errors::TVX_OUTJSONBUFFERSMALL)},
        {"null buffer", kCapacity, true, code(Tavrix2Errors::TVX_OUTJSONBUFFERSMALL)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Exactly `capacity` bytes, so a sanitizer sees any write past it.
        const std::string untouched(c.capacity > 0 ? c.capacity : 1, '#');
        std::vector<char> buffer(untouched.begin(), untouched.end());
        EXPECT_EQ(lumo2GetResultJSON(handle, c.nullBuffer ? nullptr : buffer.data(), c.capacity),
                  c.expected);
        if (c.expected == 0) {
            EXPECT_EQ(std::string(buffer.data()), text);
            // The capacity is exactly the text plus its NUL, so the terminator falls on the last
            // byte.
            EXPECT_EQ(buffer.back(), '\0');
        } else {
            // A refused fetch must not leave a partial result: every byte still holds the filler.
            EXPECT_EQ(std::string(buffer.begin(), buffer.end()), untouched);
        }
    }
}

TEST_F(engine_standin, NullHandleIsRefusedByEveryCall) {
    const std::string png = encode(Format::Png, 2, 2, 3);
    char buffer[64];
    // std::function lets lambdas with and without captures share one table. The captured image and
    // buffer are held by reference and live to the end of the test.
    const std::pair<const char*, std::function<std::int32_t()>> calls[] = {
        {"Tavrix2Settings", [] { return Tavrix2Settings(nullptr, Tavrix2Setting{}); }},
        {"lumo2AddImage", [&] { return add(nullptr, png); }},
        {"lumo2inference", [] { return lumo2inference(nullptr); }},
        {"lumo2GetResultJSON", [&] { return lumo2GetResultJSON(nullptr, buffer, sizeof buffer); }},
    };
    for (const auto& [name, call] : calls) {
        EXPECT_EQ(call(), code(Tavrix2Errors::TVX_OBJECTNULL)) << name;
    }
}

TEST_F(engine_standin, HandlesShareNothing) {
    constexpr double kSlowMs = 150;
    Tavrix2Object slow = engine(nlohmann::json{{"simulatedMsPerImage", kSlowMs}}.dump());
    Tavrix2Object fast = engine();
    ASSERT_NE(slow, nullptr);
    ASSERT_NE(fast, nullptr);
    ASSERT_NE(slow, fast);

    ASSERT_EQ(add(slow, encode(Format::Png, 6, 2, 3)), 0);
    // The image waiting on the slow handle must be invisible to the fast one.
    EXPECT_EQ(lumo2inference(fast), code(Tavrix2Errors::TVX_NOIMAGES));
    ASSERT_EQ(add(fast, encode(Format::Png, 1, 7, 1)), 0);

    // The clock starts after the images are encoded and added, so only the inference is measured.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(lumo2inference(fast), 0);
    const std::chrono::duration<double, std::milli> fastTook =
        std::chrono::steady_clock::now() - started;
    EXPECT_LT(fastTook.count(), kSlowMs) << "the other handle's simulated time leaked in";

    std::vector<char> buffer(kCapacity);
    // The fast handle has a result by now, but the slow one must still report that it has none.
    EXPECT_EQ(lumo2GetResultJSON(slow, buffer.data(), kCapacity),
              code(Tavrix2Errors::TVX_NOIMAGES));
    ASSERT_EQ(lumo2inference(slow), 0);
    // Both results are read after both inferences, so a shared result would show the same width
    // twice instead of 6 and 1.
    EXPECT_EQ(fetch(slow)["images"][0]["width"], 6);
    EXPECT_EQ(fetch(fast)["images"][0]["width"], 1);
}

TEST_F(engine_standin, SimulatedTimeIsSleptPerImage) {
    // The fraction matters: for three images the wait must reach 121.5 ms, while a setting cut to
    // whole milliseconds would ask for only 120.
    constexpr double kMsPerImage = 40.5;
    Tavrix2Object handle = engine(nlohmann::json{{"simulatedMsPerImage", kMsPerImage}}.dump());
    ASSERT_NE(handle, nullptr);
    const std::string png = encode(Format::Png, 4, 4, 3);
    // The second round starts with no images waiting, because the first inference took its one, so
    // exactly three are timed.
    for (int images : {1, 3}) {
        SCOPED_TRACE(images);
        for (int i = 0; i < images; ++i) {
            ASSERT_EQ(add(handle, png), 0);
        }
        const auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(lumo2inference(handle), 0);
        const std::chrono::duration<double, std::milli> took =
            std::chrono::steady_clock::now() - started;
        // Only a lower bound is checked, since a sleep may run over on a busy machine.
        EXPECT_GE(took.count(), kMsPerImage * images);
    }
}

}  // namespace
