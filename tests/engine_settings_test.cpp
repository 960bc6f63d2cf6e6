// The engine settings record: what a new record holds and how copies behave.
#include <gtest/gtest.h>

#include <memory>

#include "Tavrix2.h"

namespace {

TEST(EngineSettingsTest, NewRecordHoldsTheEngineDefaults) {
    const Tavrix2Setting s;
    // Exact comparison is fine here because 0.25 is a power of two and a float stores it without
    // rounding.
    EXPECT_EQ(s.detectConfThresh, 0.25f);
    EXPECT_EQ(s.minPlateHeight, 12);
    EXPECT_EQ(s.minPlateWidth, 50);
    EXPECT_TRUE(s.templateCountries.empty());
    EXPECT_TRUE(s.turnNumber);
    EXPECT_EQ(s.memoryNumberFrames, 4);
    EXPECT_EQ(s.memoryNumberRepeat, 2);
    EXPECT_EQ(s.minSymbolsPlate, 6);
    EXPECT_EQ(s.maxSymbolsPlate, 15);
    EXPECT_FALSE(s.mem);
    EXPECT_FALSE(s.expandedResult);
    EXPECT_EQ(s.typeResultNumberStr, Tavrix2_RESULT_NUMBER_LATIN);
    // The number itself is pinned as well as the name, since the double's trace writes this
    // setting as a plain 3.
    EXPECT_EQ(Tavrix2_RESULT_NUMBER_LATIN, 3);
    EXPECT_FALSE(s.bigSymbols);
    EXPECT_EQ(s.detectConfPerson, 0.25f);
    EXPECT_EQ(s.detectConfVehicle, 0.25f);
}

TEST(EngineSettingsTest, CopySharesNothingWithItsSource) {
    auto source = std::make_unique<Tavrix2Setting>();
    source->templateCountries = {"RU", "KZ"};
    Tavrix2Setting copy = *source;
    copy.templateCountries.push_back("BY");
    EXPECT_EQ(source->templateCountries.size(), 2u);
    // The source is destroyed before the copy is read, so storage shared between the two would be
    // freed memory by then.
    source.reset();
    ASSERT_EQ(copy.templateCountries.size(), 3u);
    EXPECT_EQ(copy.templateCountries[0], "RU");
}

}  // namespace
