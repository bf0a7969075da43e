// The keys as the game reads them, where the library's report of a change
// and key[] come apart. No window: the test plays the library's part.
#include <vector>
#include <allegro.h>
#include <gtest/gtest.h>

#include "keys.h"

namespace {

// The library sets key[] before it reports the change, and a read may come
// in between: a tap whose press a read already found in key[] reads down
// no longer than one reported whole would, once, or also in the next read
// where the first left what it found for it (the title's start). Run before
// the library is up, so the test plays its part alone.
TEST(Keys, APressFoundInKeyBeforeItsReportIsReadOnce)
{
    CollectKeyChanges();
    for (bool leftForTheNext : { false, true }) {
        SCOPED_TRACE(leftForTheNext ? "the first read left for the next" : "plain reads");
        std::vector<bool> reads;
        key[KEY_ENTER] = -1;
        BeginKeysRead();
        reads.push_back(KeyDown(KEY_ENTER));
        EndKeysRead(leftForTheNext);
        keyboard_lowlevel_callback(KEY_ENTER);
        key[KEY_ENTER] = 0;
        keyboard_lowlevel_callback(KEY_ENTER | 0x80);
        for (int i = 0; i < 3; i++) {
            BeginKeysRead();
            reads.push_back(KeyDown(KEY_ENTER));
            EndKeysRead();
        }
        EXPECT_EQ(reads, (std::vector<bool>{ true, leftForTheNext, false, false }));
    }
    keyboard_lowlevel_callback = nullptr;
}

}  // namespace
