// The reports of a run: work is reported every hundredth, or after a tenth
// of a second of polling, never falling; steps carry the share done; a false
// answer stops the run.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "scalespace/run_progress.h"

namespace quorvex {
namespace {

TEST(RunProgress, WorkIsReportedEveryHundredthOrTenthOfASecondAndNeverFalls)
{
    std::vector<Progress> seen;
    RunProgress progress([&seen](const Progress& p) {
        seen.push_back(p);
        return true;
    });
    progress.step(Stage::octave, 0);
    progress.advance(0.004);
    progress.advance(0.008);
    EXPECT_EQ(seen.size(), 1u);  // less than a hundredth since the step
    progress.advance(0.0105);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen.back().stage, Stage::working);
    EXPECT_EQ(seen.back().fraction, 0.0105);
    progress.advance(0.5);
    progress.advance(0.3);  // a smaller share changes nothing
    EXPECT_EQ(progress.fraction(), 0.5);
    progress.step(Stage::keypoints, 2, 17);
    EXPECT_EQ(seen.back().fraction, 0.5);
    EXPECT_EQ(seen.back().keypoints, 17);
    EXPECT_EQ(seen.back().octave, 2);

    const std::size_t before = seen.size();
    progress.poll();
    EXPECT_EQ(seen.size(), before);
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    progress.poll();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().stage, Stage::working);
    EXPECT_EQ(seen.back().octave, 2);  // the octave of the last step
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].fraction, seen[i - 1].fraction);
}

TEST(RunProgress, AFalseAnswerThrowsCancelledAndNoCallbackStopsNothing)
{
    RunProgress stopping([](const Progress& p) { return p.stage != Stage::working; });
    EXPECT_NO_THROW(stopping.step(Stage::octave, 0));
    EXPECT_THROW(stopping.advance(0.5), Cancelled);

    RunProgress silent({});
    EXPECT_NO_THROW(silent.step(Stage::octave, 0));
    EXPECT_NO_THROW(silent.advance(1.0));
    EXPECT_EQ(silent.fraction(), 1.0);
}

}  // namespace
}  // namespace quorvex
