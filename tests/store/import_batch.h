// One batch for `requester import` on either store: good reports among files it must refuse,
// each refused alone while the others are stored.
#pragma once

#include "program.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace importbatch {

struct File {
    std::string name;
    std::string text;
    std::string refusal; // why it is refused, after its name; "" for a report stored
};

// Edits `text` at the first `from` (a fault of the test when it is not there).
inline std::string replaced(std::string text, const std::string &from, const std::string &to) {
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// Arrays nested `levels` deep.
inline std::string nested(int levels) {
    return std::string(static_cast<size_t>(levels), '[') +
           std::string(static_cast<size_t>(levels), ']');
}

// From `report(id)`, a report of the current schema with rows at positions 1 and 2: two good
// reports, and the refused ones between them (each of a run id of its own).
inline std::vector<File> batch(const std::function<std::string(const std::string &id)> &report,
                               const std::function<std::string(int n)> &idOf) {
    std::string nul;
    for (int i = 0; i < 36; i++)
        nul += "\\u0000";
    std::string deep = report(idOf(3));
    deep.insert(deep.find('{') + 1, "\"notes\": " + nested(30000) + ", ");
    return {
        {"first.json", report(idOf(1)), ""},
        {"deep.json", deep, "nests too deep"},
        {"nul-id.json", replaced(report(idOf(4)), idOf(4), nul), "\"run_id\" is not a UUID"},
        {"twice.json", replaced(report(idOf(5)), "\"position\": 2", "\"position\": 1"),
         "tests[1]: \"position\" 1 given twice (tests[0] has it)"},
        {"last.json", report(idOf(2)), ""},
    };
}

// Runs `requester import` over the batch into `store`: two stored, three refused (exit status
// 1), each refused file named with why.
inline void importBatch(const std::string &requester, const std::string &dir,
                        const std::string &store, const std::vector<File> &files) {
    std::vector<std::string> args{"import"};
    for (const File &f : files)
        args.push_back(program::programWrite(dir, f.name, f.text));
    args.insert(args.end(), {"--store", store});
    std::string log = dir + "/import.txt";
    int status = program::programRun(requester, args, log);
    std::string out = program::programRead(log);
    EXPECT_EQ(status, 1) << out;
    for (const File &f : files) {
        if (!f.refusal.empty()) {
            std::string line = "requester import: refused " + dir + "/" + f.name + ": " + f.refusal;
            EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
        }
    }
    EXPECT_NE(out.find("2 stored, 0 already there, 3 refused\n"), std::string::npos) << out;
}

} // namespace importbatch
