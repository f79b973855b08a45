// A run's attachments and notes through the store, the same on either back end: stored with
// the run and read back byte for byte, an attachment the store refuses left out and named in a
// note (the run stored all the same), the listing, a prune that drops older runs' bytes only,
// and a run removed with them.
#pragma once

#include "records.h"
#include "store/store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Each attachment of `want` in `got`, in order, byte for byte.
inline void expectSameAttachments(const std::vector<station::Attachment> &got,
                                  const std::vector<station::Attachment> &want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(got[i].name, want[i].name);
        EXPECT_EQ(got[i].mediaType, want[i].mediaType);
        EXPECT_EQ(got[i].sha256, want[i].sha256);
        EXPECT_EQ(station::sha256Hex(got[i].bytes), want[i].sha256);
        EXPECT_TRUE(got[i].bytes == want[i].bytes);
    }
}

// `refuseLarge`: the statements that make the store refuse an attachment over 100000 bytes
// (a trigger of the back end's own).
inline void expectAttachmentsKept(station::Store &s, const std::vector<std::string> &refuseLarge) {
    std::string error;
    station::Record rec = records::demoShape(records::idOf(1), "SN1", 1766300000000, 1, true);
    records::attachSome(&rec);
    ASSERT_EQ(station::storePut(s, rec, &error), 1) << error;
    station::Record back;
    ASSERT_EQ(station::storeGet(s, rec.runId, &back, &error), 1) << error;
    expectSameAttachments(back.attachments, rec.attachments);
    EXPECT_EQ(back.notes, rec.notes);

    // A store that refuses a large row: the run is stored, its small attachments with it, the
    // large one named in a note after the run's own.
    for (const auto &sql : refuseLarge)
        ASSERT_TRUE(s.db->exec(sql, {})) << sql << ": " << s.db->error();
    station::Record big = records::demoShape(records::idOf(2), "SN2", 1766400000000, 2, true);
    records::attachSome(&big);
    big.attachments.push_back(records::attachment("camera-0.bin", "application/octet-stream",
                                                  records::binaryBytes(200000)));
    big.attachments.push_back(records::attachment("props.txt", "text/plain", "ro.serialno=SN2\n"));
    ASSERT_EQ(station::storePut(s, big, &error), 1) << error;
    ASSERT_EQ(station::storeGet(s, big.runId, &back, &error), 1) << error;
    EXPECT_EQ(back.rows.size(), big.rows.size());
    std::vector<station::Attachment> kept = big.attachments;
    kept.erase(kept.begin() + 3);
    expectSameAttachments(back.attachments, kept);
    ASSERT_EQ(back.notes.size(), 2u);
    EXPECT_EQ(back.notes[0], big.notes[0]);
    EXPECT_EQ(back.notes[1].rfind("attachment camera-0.bin: not stored: ", 0), 0u) << back.notes[1];
    EXPECT_NE(back.notes[1].find("too large"), std::string::npos) << back.notes[1];

    // The listing, without the bytes; then a prune of the runs before the second.
    std::vector<station::StoredAttachment> listed;
    ASSERT_EQ(station::storeAttachments(s, rec.runId, &listed, &error), 1) << error;
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[1].name, "audio-in-builtin.wav");
    EXPECT_EQ(listed[1].mediaType, "audio/wav");
    EXPECT_EQ(listed[1].size, 70000);
    EXPECT_EQ(listed[1].sha256, rec.attachments[1].sha256);
    EXPECT_FALSE(listed[1].dropped);
    EXPECT_EQ(station::storeAttachments(s, records::idOf(9), &listed, &error), 0) << error;
    int64_t runs = -1;
    EXPECT_EQ(station::storePruneAttachments(s, 1766400000000, &runs, &error), 3) << error;
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(station::storePruneAttachments(s, 1766400000000, &runs, &error), 0) << error;
    EXPECT_EQ(runs, 0);
    ASSERT_EQ(station::storeAttachments(s, rec.runId, &listed, &error), 1) << error;
    ASSERT_EQ(listed.size(), 3u);
    for (const auto &a : listed)
        EXPECT_TRUE(a.dropped) << a.name;
    EXPECT_EQ(listed[1].sha256, rec.attachments[1].sha256);
    ASSERT_EQ(station::storeGet(s, rec.runId, &back, &error), 1) << error;
    EXPECT_TRUE(back.attachments.empty());
    EXPECT_EQ(back.rows.size(), rec.rows.size());
    EXPECT_EQ(back.notes, rec.notes);
    ASSERT_EQ(station::storeGet(s, big.runId, &back, &error), 1) << error;
    expectSameAttachments(back.attachments, kept);

    // A run removed takes its attachments and notes with it.
    ASSERT_TRUE(station::storeRemove(s, big.runId, &error)) << error;
    std::vector<station::Cells> left;
    ASSERT_TRUE(s.db->exec("SELECT (SELECT count(*) FROM attachments) + (SELECT count(*) FROM"
                           " notes)",
                           {}, &left))
        << s.db->error();
    EXPECT_EQ(station::cellInt(left[0][0]), 3 + 1);
}
