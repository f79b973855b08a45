// A line's board filled by hand and served by the live view, for the page's test in a browser
// (view_page.py) and its screenshot: slots in every state, two of them asking the same row's
// question at once.
//
//   view_board [--markup]
//
// Prints "url URL" once it serves, then "answer SLOT ROW yes|no|none|interrupted" as each
// question's ask returns. Reads commands, a line each: "progress" (a running slot ends its row
// and starts the next), "touch" (a change of the board that shows nothing new), "stop" (the view
// stops; the board stays), "restart" (a view again on the same port: "url URL"), "leave A3" (A3's
// handset leaves). Its input's end ends it. Each ended run has a run id, "run N" (N its count,
// 12 digits) in a UUID's shape: 0a1b2c3d-0000-4000-8000-00000000000N; A3's failed run carries
// attachments (a log, a capture in binary).
// --markup: texts with markup in them ("<b>x</b>" as a serial and a row) that the page must show
// as they are.
#include "view/server.h"

#include "model/format.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using station::Board;
using station::Outcome;
using station::Record;
using station::Result;
using station::Row;
using station::SlotState;

std::mutex sOut;

void say(const std::string &line) {
    std::lock_guard<std::mutex> g(sOut);
    std::cout << line << std::endl;
}

Row row(int position, const std::string &name, Result result, const std::string &detail = "") {
    Row r;
    r.position = position;
    r.name = name;
    r.test = name.substr(0, name.find('['));
    r.result = result;
    r.detail = detail;
    r.attempts = 1;
    r.seconds = 1.5;
    return r;
}

const char *const kRows[] = {"version",
                             "bt",
                             "wifi",
                             "gps",
                             "key[volume-up]",
                             "lcd",
                             "gpio[5]",
                             "i2c[1:0x48]",
                             "lights",
                             "vibrator",
                             "flash",
                             "headset",
                             "audio-out[speaker]",
                             "fm",
                             "camera[0]",
                             "sensor",
                             "charger",
                             "sim",
                             "tcard"};
const int kRowCount = sizeof kRows / sizeof kRows[0];

// A whole run in `slot`: its rows passed but those of `failed` (row, detail), `seconds` long.
Record runIn(Board &b, const std::string &slot, const std::string &serial, Outcome outcome,
             const std::vector<std::pair<std::string, std::string>> &failed, double seconds,
             const std::string &reason = "") {
    b.slotSeen(slot, serial, SlotState::Waiting, "relay starting");
    b.runStarted(slot, serial, "Zelk One", kRowCount);
    static int runs = 0;
    Record rec;
    rec.runId = station::fmt("0a1b2c3d-0000-4000-8000-%012d", ++runs);
    rec.serial = serial;
    rec.outcome = outcome;
    rec.reason = reason;
    rec.endMs = station::utcNowMs();
    rec.startMs = rec.endMs - static_cast<int64_t>(seconds * 1000);
    // A lost link leaves the second half out: those rows end without running.
    int rows = outcome == Outcome::LinkLost ? kRowCount / 2 : kRowCount;
    for (int i = 0; i < kRowCount; i++) {
        Row r = row(i + 1, kRows[i], Result::Pass);
        for (const auto &f : failed)
            if (f.first == kRows[i])
                r = row(i + 1, kRows[i], Result::Fail, f.second);
        if (i >= rows) {
            r = row(i + 1, kRows[i], Result::Skip, std::string(kRows[i]) + ": not run");
            r.attempts = 0;
        } else {
            b.rowStarted(slot, r.name, "");
        }
        b.rowEnded(slot, r);
        rec.rows.push_back(r);
    }
    if (slot == "A3") {
        std::string capture;
        for (int i = 0; i < 256; i++)
            capture += static_cast<char>(i);
        rec.attachments = {{"daemon.log", "text/plain", "the daemon's lines of this run\n", ""},
                           {"camera-0.bin", "application/octet-stream", capture, ""}};
    }
    b.runEnded(slot, rec);
    return rec;
}

// A run in `slot` that stands at row `at` (its step `step`), the rows before it passed but
// `failedRow` ("" none).
void runningIn(Board &b, const std::string &slot, const std::string &serial, int at,
               const std::string &rowName, const std::string &step,
               const std::string &failedRow = "") {
    b.slotSeen(slot, serial, SlotState::Waiting, "");
    b.runStarted(slot, serial, "Zelk One", kRowCount);
    for (int i = 0; i < at; i++)
        b.rowEnded(slot, kRows[i] == failedRow
                             ? row(i + 1, kRows[i], Result::Fail, failedRow + ": no fix")
                             : row(i + 1, kRows[i], Result::Pass));
    b.rowStarted(slot, rowName, step);
}

} // namespace

int main(int argc, char **argv) {
    bool markup = argc > 1 && strcmp(argv[1], "--markup") == 0;
    station::BoardInfo info;
    info.station = "line-3";
    info.profile = "zelk-demo";
    info.startMs = station::utcNowMs() - 2 * 3600 * 1000;
    Board b(info);
    for (const char *slot : {"A1", "A2", "A3", "A4", "A5", "A6", "A7", "A8"})
        b.slotDeclare(slot);

    // The shift so far: handsets through A2, one of them failing its first run and passing
    // its second (9 runs of 8 handsets).
    for (int i = 0; i < 9; i++)
        runIn(b, "A2", "ZK0000" + std::to_string(10 + (i == 5 ? 4 : i)),
              i == 4 ? Outcome::Fail : Outcome::Pass,
              i == 4 ? std::vector<std::pair<std::string, std::string>>{{"gps", "no fix"}}
                     : std::vector<std::pair<std::string, std::string>>{},
              80 + i);
    b.slotGone("A2");

    runningIn(b, "A1", "ZK000101", 8, "lights", "both backlights on", "gps");
    runIn(b, "A2", "ZK000102", Outcome::Pass, {}, 84.5);
    runIn(b, "A3", markup ? "<b>x</b>" : "ZK000103", Outcome::Fail,
          {{"tcard", markup ? "no card <b>x</b>" : "tcard: no card under the host controller"},
           {"audio-out[speaker]", "audio-out[speaker]: no tone on the loopback"}},
          91.2);
    runningIn(b, "A4", "ZK000104", 4, markup ? "<b>x</b>" : "key[volume-up]",
              markup ? "<i>y</i>" : "waiting for the key");
    b.keyWaiting("A4", "volume-up");
    runningIn(b, "A5", "ZK000105", 8, "lights", "both backlights on");
    runIn(b, "A6", "ZK000106", Outcome::LinkLost, {}, 40.0, "the handset left mid-run");
    b.slotSeen("A7", "ZK000107", SlotState::Waiting, "unauthorized");
    // Handsets in no slot, the second seen shown first (by serial).
    b.slotSeen("ZK000999", "ZK000999", SlotState::Outside);
    b.slotSeen("ZK0005000000ABCD", "ZK0005000000ABCD", SlotState::Outside);

    int abortPipe[2];
    if (pipe(abortPipe) != 0)
        return 1;
    std::vector<std::thread> asks;
    for (const char *slot : {"A1", "A5"})
        asks.emplace_back([&b, slot, &abortPipe] {
            station::Answer a =
                b.ask(slot, "lights", "Are both backlights lit?", 600000, abortPipe[0]);
            const char *word = a == station::Answer::Yes    ? "yes"
                               : a == station::Answer::No   ? "no"
                               : a == station::Answer::None ? "none"
                                                            : "interrupted";
            say(std::string("answer ") + slot + " lights " + word);
        });

    auto view = std::make_unique<station::ViewServer>();
    std::string url, error;
    if (!view->start(&b, "127.0.0.1", 0, {}, &url, &error)) {
        std::cerr << "view_board: " << error << std::endl;
        return 1;
    }
    int port = view->port();
    say("url " + url);

    int at = 8;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "progress") {
            b.rowEnded("A1", row(at + 1, kRows[at], Result::Pass));
            at++;
            b.rowStarted("A1", kRows[at], "on for 1 s");
            say("ok");
        } else if (line == "touch") {
            b.keyWaiting("A4", "volume-up"); // the same key: a change that shows nothing new
            say("ok");
        } else if (line == "stop") {
            view->stop();
            say("stopped");
        } else if (line == "leave A3") {
            b.slotGone("A3");
            say("ok");
        } else if (line == "restart") {
            // A view of its own on the same port (and a token of its own), as a line started
            // again.
            view = std::make_unique<station::ViewServer>();
            if (!view->start(&b, "127.0.0.1", port, {}, &url, &error)) {
                std::cerr << "view_board: " << error << std::endl;
                return 1;
            }
            say("url " + url);
        }
    }
    view->stop();
    if (write(abortPipe[1], "x", 1) != 1)
        return 1;
    for (auto &t : asks)
        t.join();
    return 0;
}
