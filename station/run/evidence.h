// A run's evidence: the handset's logs of the run's window and what the run judged, kept with
// the run as attachments (Record::attachments), and what could not be kept as its notes.
//
// At the run's start the station marks where the handset's logs stand (the daemon's mirror
// file's size, the handset's clock and uptime); the runner switches the daemon's mirror on; after
// the last row the station takes what the run wrote: the mirror's lines past the mark
// ("daemon.log"), the logcat capture's lines of the window ("logcat.txt": past its size at the
// start and within the handset's clock at the start and the end; the capture never cleared), the
// kernel's log of the window ("kernel.txt"), the properties ("props.txt"). Each is cut to the
// station's cap. Nothing of it fails a row or loses a run: what can't be read is a note
// ("attachment logcat.txt: not readable: ...").
#pragma once

#include "model/profile.h"
#include "model/record.h"

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

namespace station {

// The daemon's mirror file and the logcat capture, on the handset.
constexpr char kMirrorLogPath[] = "/data/quilvnt.log";
constexpr char kLogcatPath[] = "/data/logcat.log";
// The whole of a run's taking is bounded by this, whatever the handset does.
constexpr int kEvidenceMs = 20000;

// An attachment of `bytes`, its SHA-256 made.
Attachment attachmentOf(const std::string &name, const std::string &mediaType, std::string bytes);

// `name` made a plain file name: every character but [A-Za-z0-9._-] becomes "_", and a leading
// dot too; "" becomes "_".
std::string plainFileName(const std::string &name);

// A 16 kHz mono 16-bit WAV of `pcm` (little-endian samples as the daemon sends them; an odd last
// byte is dropped).
std::string wavOf(const std::string &pcm, int rate = 16000);

// The cap: a log over `max` bytes keeps its last part, from a line's start, and its first line
// says how many bytes were cut (`before`: bytes of the log already left out ahead of `text`, which
// are counted and make the line too). Other bytes keep their first `max` bytes. At most `max`
// bytes either way.
std::string capLog(const std::string &text, int64_t max, int64_t before = 0);
std::string capBytes(const std::string &bytes, int64_t max);

// The logcat capture's lines ("-v time": "MM-DD HH:MM:SS.mmm ...") from `from` to `to`, both
// "MM-DD HH:MM:SS" by the handset's clock (a window over the new year wraps); a line without a
// time of its own (a continuation, a "--------- beginning of" line) goes with the line before it.
std::string logcatWindow(const std::string &text, const std::string &from, const std::string &to);
// The kernel log's lines ("[ SECONDS.MICROS] ...") from uptime `from` to `to` seconds; a line
// without a time goes with the line before it.
std::string kernelWindow(const std::string &text, double from, double to);

// What the station needs of the handset: its files read, its shell run. Each call is bounded by
// `deadlineMs` (the station's clock, waitNowMs) and ends at once when `abortFd` (when not -1)
// becomes readable.
class HandsetFiles {
  public:
    virtual ~HandsetFiles() = default;
    // The file's size; false with why.
    virtual bool size(const std::string &path, int64_t deadlineMs, int64_t *size,
                      std::string *why) = 0;
    // The file's bytes past `skip`, the last `keepLast` of them (*total: all the file's bytes
    // past `skip`); false with why (what came before a cut is in *bytes).
    virtual bool read(const std::string &path, int64_t skip, int64_t keepLast, int64_t deadlineMs,
                      std::string *bytes, int64_t *total, std::string *why) = 0;
    // A shell command's output (standard output and error); false with why when it could not be
    // run or was cut.
    virtual bool shell(const std::string &command, int64_t deadlineMs, std::string *out,
                       std::string *why) = 0;
    int abortFd = -1;
};

// The handset's own files and shell, for a requester on the handset.
class OwnFiles : public HandsetFiles {
  public:
    bool size(const std::string &path, int64_t deadlineMs, int64_t *size,
              std::string *why) override;
    bool read(const std::string &path, int64_t skip, int64_t keepLast, int64_t deadlineMs,
              std::string *bytes, int64_t *total, std::string *why) override;
    bool shell(const std::string &command, int64_t deadlineMs, std::string *out,
               std::string *why) override;
};

class Bridge;
// The handset on the debug bridge: its files through the bridge's file service, its shell.
class BridgeFiles : public HandsetFiles {
  public:
    explicit BridgeFiles(const Bridge &bridge) : bridge_(bridge) {}
    bool size(const std::string &path, int64_t deadlineMs, int64_t *size,
              std::string *why) override;
    bool read(const std::string &path, int64_t skip, int64_t keepLast, int64_t deadlineMs,
              std::string *bytes, int64_t *total, std::string *why) override;
    bool shell(const std::string &command, int64_t deadlineMs, std::string *out,
               std::string *why) override;

  private:
    const Bridge &bridge_;
};

// Where the handset's logs stood at the run's start.
struct EvidenceStart {
    bool taken = false;                // false: nothing is to be taken (attach "never")
    std::optional<int64_t> mirrorSize; // none: the file was not there (or not readable)
    std::optional<int64_t> logcatSize; // the capture's, likewise
    std::string clock;                 // "MM-DD HH:MM:SS", "" when unknown
    std::optional<double> uptime;      // seconds, none when unknown
    std::vector<std::string> notes;    // what the start could not read
};

// What a run keeps and its cap: the station's "attach" narrowed by the profile's.
struct EvidencePlan {
    AttachWhen when = AttachWhen::OnFail;
    int64_t maxBytes = 4 * 1024 * 1024;
};
EvidencePlan evidencePlan(const Station &station, const Profile &profile);

// The marks at the run's start (nothing asked under "never").
EvidenceStart evidenceMark(HandsetFiles *files, const EvidencePlan &plan);

// Whether a finished run keeps its attachments under `when`: "on-fail" one that did not pass
// (a refused or not-tested run keeps none: nothing of the handset ran).
bool evidenceWanted(AttachWhen when, const Record &rec);

// After the run: the captures the rows kept (already in rec->attachments) capped (a WAV keeps
// its first samples, its header made anew; other bytes their first part), or dropped
// when the run keeps none; then the handset's logs taken (files null: none reachable, each a
// note), each capped; rec->endMs moved to the end of the taking.
void evidenceTake(Record *rec, HandsetFiles *files, const EvidenceStart &start,
                  const EvidencePlan &plan);

// The attachments written into `dir` (made when missing), one file each by its name; false
// with "PATH: reason" for the first that could not be written.
[[nodiscard]] bool writeAttachments(const std::string &dir, const Record &rec, std::string *error);

} // namespace station
