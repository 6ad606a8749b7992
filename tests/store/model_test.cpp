// model_test.cpp - the store against the reference model: the answers and the dump of the
// indexed store are those of the plain walks, step after step.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "store/differential.h"
#include "support/child_process.h"

namespace pymtest {
namespace {

class ModelTest : public ::testing::Test {
  protected:
    void TearDown() override { pym::store::setClock(nullptr); }
    std::string dumpPath() { return makeTempDir("model") + "/dump.txt"; }
};

TEST_F(ModelTest, RandomSequencesGiveTheModelsAnswersAndDump) {
    // Small segments, so that sequences fill them, reclaim, give back and make new ones; a
    // ceiling of a few segments, so that some requests find no room.
    for (std::uint32_t segmentSize : {1024u, 4096u}) {
        for (unsigned seed = 1; seed <= 40; ++seed) {
            const std::uint64_t ceiling =
                seed % 2 ? 0 : std::uint64_t{segmentSize} * (seed % 7 + 2);
            std::mt19937 random(seed * 7919 + segmentSize);
            std::vector<std::uint8_t> steps(pymmodel::Differential::stepSize * 150);
            for (auto& b : steps)
                b = static_cast<std::uint8_t>(random());
            pymmodel::Differential differential(segmentSize, dumpPath(), ceiling);
            const std::string problem = differential.run(steps.data(), steps.size(), 150);
            EXPECT_EQ(problem, "") << "segment " << segmentSize << " seed " << seed;
            if (!problem.empty())
                return;
        }
    }
}

}  // namespace
}  // namespace pymtest
