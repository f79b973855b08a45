// The station's request frames, each behind its 4-byte length (relay.h draws the layout), taken
// back out of the stream that the bridge may have cut and joined anywhere.
//
// Result contract: frameFeed returns the bytes it took (0..n), or one of the refusals below for
// a length out of range (the stream can't be trusted after it).
#pragma once

#include "relay.h"

#include <stdint.h>

enum FrameRefusal {
    kFrameEmpty = -1,    // a length of 0
    kFrameTooLarge = -2, // a length over kRelayMaxFrame, more than the daemon takes in one read
};

struct FrameReader {
    uint8_t length[kRelayLengthSize];
    int lengthHave;
    uint32_t size; // the frame's length, once all its length bytes are in (a refused one too)
    uint32_t have; // frame bytes so far
    bool complete; // frame[0..size) is a whole frame
    uint8_t frame[kRelayMaxFrame];
};

void frameReset(FrameReader *reader);
// Takes bytes of `data` until a frame is complete or the bytes run out. Once reader->complete,
// the caller takes reader->frame and reader->size and calls frameNext before feeding again
// (bytes fed to a complete reader are left untaken: 0).
int frameFeed(FrameReader *reader, const uint8_t *data, int n) __attribute__((warn_unused_result));
// Forgets the complete frame, ready for the next length.
void frameNext(FrameReader *reader);
