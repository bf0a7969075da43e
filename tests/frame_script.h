// Plays a round frame by frame through the scripted platform: the keys held
// in each frame are listed up front, and a callback runs in the pause at the
// end of every frame to look at the game or change what comes next.
#pragma once

#include <functional>
#include <vector>
#include <allegro.h>

#include "game.h"
#include "game_fixture.h"
#include "test_platform.h"

using KeySet = std::vector<int>;

namespace frame_script {

inline std::vector<KeySet> keys;          // keys[n] are held during frame n + 1
inline std::function<void(int)> onFrame;  // runs at the end of frame n (1-based)
inline int frame = 0;                     // frames that reached their pause

// The library reports a held key as a non-zero value, often -1.
inline void HoldOnly(const KeySet& held)
{
    ReleaseAllKeys();
    for (int k : held)
        key[k] = -1;
}

inline void EndOfFrame()
{
    ++frame;
    if ((size_t)frame < keys.size())
        HoldOnly(keys[frame]);
    else
        isdead = true;   // the script is over: let the loop return
    if (onFrame)
        onFrame(frame);
}

}  // namespace frame_script

// Runs MainGameLoop with keys[n] held in frame n + 1 and ends the round after
// the last of them, unless the game ends it sooner. onFrame(n) runs after the
// keys of the next frame are set, so it can still change them. Returns the
// number of frames that reached their pause.
inline int PlayFrames(const std::vector<KeySet>& keys, std::function<void(int)> onFrame = {})
{
    frame_script::keys = keys;
    frame_script::onFrame = std::move(onFrame);
    frame_script::frame = 0;
    frame_script::HoldOnly(keys.empty() ? KeySet{} : keys[0]);
    testSleepHook = frame_script::EndOfFrame;
    MainGameLoop();
    testSleepHook = nullptr;
    frame_script::onFrame = nullptr;
    ReleaseAllKeys();
    return frame_script::frame;
}

inline std::vector<KeySet> Repeat(int frames, const KeySet& held = {})
{
    return std::vector<KeySet>((size_t)frames, held);
}

// Makes the frame after the current one last the given time, and every one
// after it too. (The clock has already been advanced by the old step since
// the last read, so that is taken back first.)
inline void NextFramesLast(double seconds)
{
    testCounterTicks -= testCounterStep;
    SetFrameSeconds(seconds);
    testCounterTicks += testCounterStep;
}
