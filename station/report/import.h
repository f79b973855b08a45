// JSON reports into run records: reports of the current schema (2) as they are, reports of
// schema 1 as they were written (their Bluetooth "address" measurement becomes the row's
// attribute, limits of one exact value make a check, a lost link's "link_error" is the run's
// reason), and reports written before the schema existed (no "schema"), their run id made from the
// file's SHA-256 so that a second import of the same file adds nothing.
#pragma once

#include "model/record.h"

#include <stdint.h>

#include <string>
#include <vector>

namespace station {

// False naming `file` and why it is refused: among others a text nested deeper than
// kMaxJsonDepth, a run id that is no UUID in its canonical form, two rows at one position. A
// record it gives can be stored as it is.
[[nodiscard]] bool importReport(const std::string &text, const std::string &file,
                                station::Record *out, std::string *error);

// An attachment as a report lists it ("attachments": name, type, size, sha256); its file is
// beside the report (importAttachments).
struct ListedAttachment {
    std::string name, mediaType, sha256;
    int64_t size = 0;
};

// The same, with the report's listing of its attachments in `listed` (the run's notes go into
// the record).
[[nodiscard]] bool importReport(const std::string &text, const std::string &file,
                                station::Record *out, std::vector<ListedAttachment> *listed,
                                std::string *error);

// Reads the listed attachments of the report `file` from its folder: "DIR/NAME/" for the report
// "DIR/NAME.json" (as --reports writes them), else "FILE.d/" (as --json FILE does), into the
// record. A file not there, not a plain file, or not of the listed size and SHA-256, and a
// listed name that is no plain file name (never used as a path), is a note in the record, not a
// refusal.
void importAttachments(const std::string &file, const std::vector<ListedAttachment> &listed,
                       station::Record *rec);

// "2026-12-21T05:01:26.123Z" (or without the milliseconds) into ms since the epoch.
[[nodiscard]] bool parseUtcIso(const std::string &s, int64_t *ms);

// A time as the yield's --since and --until take it: "2026-12-21", "2026-12-21 05:00",
// "2026-12-21T05:00:30" in the station's local time (TZ), or any of these with a zone: "Z",
// "+01:00", "+0100", "-05"; "2026-12-21T05:01:26.123Z" as the reports write it. False for
// anything else.
[[nodiscard]] bool parseStationTime(const std::string &s, int64_t *ms);

// The earliest start a report can plausibly have: no requester of this program was built before
// it, so an earlier start is a clock that was never set (a handset or PC back in 1970 or 2000).
extern const int64_t kClockFloorMs;

// Marks a record being imported at `nowMs`: its import time, and a start before kClockFloorMs
// flagged (its times are kept as they came; the yield places it by the import).
void importPlace(station::Record *rec, int64_t nowMs);

// A UUID (version 8) from a SHA-256 in hex.
std::string idFromSha256(const std::string &hex);

} // namespace station
