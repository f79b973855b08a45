// The station's frames out of the byte stream: the length, then that many bytes.
#include "frame.h"

#include <string.h>

void frameReset(FrameReader *reader) {
    reader->lengthHave = 0;
    reader->size = 0;
    reader->have = 0;
    reader->complete = false;
}

void frameNext(FrameReader *reader) { frameReset(reader); }

int frameFeed(FrameReader *reader, const uint8_t *data, int n) {
    int used = 0;
    if (reader->complete || n <= 0)
        return 0;
    if (reader->lengthHave < kRelayLengthSize) {
        int take = kRelayLengthSize - reader->lengthHave;
        if (take > n)
            take = n;
        memcpy(reader->length + reader->lengthHave, data, static_cast<size_t>(take));
        reader->lengthHave += take;
        used += take;
        if (reader->lengthHave < kRelayLengthSize)
            return used;
        uint32_t size = 0;
        for (int i = 0; i < kRelayLengthSize; i++)
            size |= static_cast<uint32_t>(reader->length[i]) << (8 * i);
        reader->size = size; // a refused one too, for the refusal's words
        if (size == 0)
            return kFrameEmpty;
        if (size > kRelayMaxFrame)
            return kFrameTooLarge;
    }
    uint32_t left = reader->size - reader->have;
    uint32_t avail = static_cast<uint32_t>(n - used);
    uint32_t take = avail < left ? avail : left;
    memcpy(reader->frame + reader->have, data + used, take);
    reader->have += take;
    used += static_cast<int>(take);
    reader->complete = reader->have == reader->size;
    return used;
}
