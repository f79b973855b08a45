// The relay's frame reader: frames back out of a stream cut and joined anywhere, and the
// lengths it refuses (none, or more than the daemon reads at once).
#include "frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

// Sized at once: GCC 12 at -O2 takes an insert behind the length for an overflow.
std::vector<uint8_t> framed(const std::vector<uint8_t> &frame) {
    // Least significant byte first, the order the reader expects: a frame of 513 bytes (0x0201) is
    // preceded by 01 02 00 00.
    uint32_t n = static_cast<uint32_t>(frame.size());
    std::vector<uint8_t> out(4 + frame.size());
    for (int i = 0; i < 4; i++)
        out[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
    std::copy(frame.begin(), frame.end(), out.begin() + 4);
    return out;
}

// Bytes rise by 7 modulo 256, so neighbours differ and the run repeats only after 256 bytes: seed
// 1 gives 1, 8, 15. A lost, doubled or shifted byte then shows when frames are compared, and the
// differing seeds tell the frames apart.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; i++)
        out[i] = static_cast<uint8_t>(seed + i * 7);
    return out;
}

// Feeds `stream` in pieces of `piece` bytes; the frames as they came out, or false on a
// refused length.
bool readAll(FrameReader *r, const std::vector<uint8_t> &stream, size_t piece,
             std::vector<std::vector<uint8_t>> *frames) {
    frameReset(r);
    for (size_t at = 0; at < stream.size(); at += piece) {
        size_t len = std::min(piece, stream.size() - at);
        // One piece may hold the end of one frame and the start of the next, or several frames.
        // The reader stops at a frame's end, so the rest of the piece is offered again from `off`.
        for (size_t off = 0; off < len;) {
            int used = frameFeed(r, stream.data() + at + off, static_cast<int>(len - off));
            if (used < 0)
                return false;
            off += static_cast<size_t>(used);
            if (r->complete) {
                // Copied out before frameNext, which readies the same reader for the following
                // frame.
                frames->emplace_back(r->frame, r->frame + r->size);
                frameNext(r);
            } else if (off < len) {
                // An incomplete reader has to take all it is offered. Without this exit, a return
                // of 0 would leave `off` where it is and the loop would never end.
                ADD_FAILURE() << "bytes left untaken by an incomplete reader";
                return false;
            }
        }
    }
    return true;
}

TEST(RelayFrame, FramesComeOutWhereverTheStreamIsCut) {
    auto reader = std::make_unique<FrameReader>();
    const std::vector<std::vector<uint8_t>> sent = {pattern(9, 1), pattern(1, 2), pattern(2048, 3),
                                                    pattern(kRelayMaxFrame, 4), pattern(8, 5)};
    std::vector<uint8_t> stream;
    for (const auto &f : sent) {
        std::vector<uint8_t> one = framed(f);
        stream.insert(stream.end(), one.begin(), one.end());
    }
    // Pieces of 1 and 3 cut the four length bytes apart, 4 ends the first piece right at the
    // length, 5 adds one byte of the frame, and the last size hands over all five frames in one
    // piece.
    for (size_t piece : {size_t(1), size_t(3), size_t(4), size_t(5), size_t(4096), stream.size()}) {
        SCOPED_TRACE(piece);
        std::vector<std::vector<uint8_t>> got;
        ASSERT_TRUE(readAll(reader.get(), stream, piece, &got));
        EXPECT_EQ(got, sent);
        // The stream ends on a frame's end, so after the last frameNext no frame and no part of a
        // length may be left over.
        EXPECT_FALSE(reader->complete);
        EXPECT_EQ(reader->lengthHave, 0);
    }
}

TEST(RelayFrame, LengthIsLittleEndian) {
    auto reader = std::make_unique<FrameReader>();
    frameReset(reader.get());
    const uint8_t length[] = {0x01, 0x02, 0x00, 0x00};
    ASSERT_EQ(frameFeed(reader.get(), length, 4), 4);
    EXPECT_EQ(reader->size, 0x0201u);
    EXPECT_FALSE(reader->complete);
}

// Up to the daemon's largest read; a longer frame would reach it as two requests.
TEST(RelayFrame, LengthsOutOfRangeAreRefused) {
    auto reader = std::make_unique<FrameReader>();
    struct Case {
        uint32_t length;
        int last; // what feeding its last byte gives: 1 (taken) or the refusal
    } cases[] = {{0, kFrameEmpty},
                 {1, 1},
                 {2048, 1},
                 {2049, kFrameTooLarge},
                 {65536, kFrameTooLarge},
                 {0xffffffffu, kFrameTooLarge}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        frameReset(reader.get());
        const uint8_t length[] = {
            static_cast<uint8_t>(c.length), static_cast<uint8_t>(c.length >> 8),
            static_cast<uint8_t>(c.length >> 16), static_cast<uint8_t>(c.length >> 24)};
        // Its last byte alone decides.
        ASSERT_EQ(frameFeed(reader.get(), length, 3), 3);
        EXPECT_EQ(frameFeed(reader.get(), length + 3, 1), c.last);
        EXPECT_EQ(reader->size, c.length);
    }
}

TEST(RelayFrame, CompleteReaderTakesNothingUntilNext) {
    auto reader = std::make_unique<FrameReader>();
    frameReset(reader.get());
    std::vector<uint8_t> two = framed({0xaa, 0xbb});
    std::vector<uint8_t> next = framed({0xcc});
    two.insert(two.end(), next.begin(), next.end());
    // All 11 bytes are offered, but only the first frame's 4 + 2 are taken.
    ASSERT_EQ(frameFeed(reader.get(), two.data(), static_cast<int>(two.size())), 6);
    ASSERT_TRUE(reader->complete);
    // 0 means not now, unlike the -1 of a refused length: the same 5 bytes are taken whole after
    // frameNext.
    EXPECT_EQ(frameFeed(reader.get(), two.data() + 6, 5), 0);
    frameNext(reader.get());
    ASSERT_EQ(frameFeed(reader.get(), two.data() + 6, 5), 5);
    ASSERT_TRUE(reader->complete);
    EXPECT_EQ(reader->size, 1u);
    EXPECT_EQ(reader->frame[0], 0xcc);
}

} // namespace
