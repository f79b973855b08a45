// wlrf entry: command line, usage generated from the command table, and the one place where a
// result code becomes output and the exit status.
//
//   wlrf [--debug] wlanX command [arguments...]
#include "command.h"
#include "npi.h"

#include <limits.h>
#include <net/if.h>
#include <stdio.h>
#include <string.h>

namespace {

constexpr int kExitUsage = 1;
constexpr int kExitReported = 2;

const char *sProgramName = "wlrf";
bool sDebug = false; // recognised for compatibility; changes nothing

// "\t"-indented entries show help behind two tabs; a per-command usage (empty indent) shows it
// after an empty line, without prefix. args lines after the first repeat the name.
void printCommand(const CommandEntry *entry, const char *indent, bool showHelp) {
    printf("%s%s", indent, entry->name);
    if (entry->args != nullptr) {
        printf(" ");
        const char *line = entry->args;
        for (bool first = true;; first = false) {
            const char *end = strchr(line, '\n');
            const int length =
                end != nullptr ? static_cast<int>(end - line) : static_cast<int>(strlen(line));
            if (!first)
                printf("\t%s ", entry->name);
            printf("%.*s\n", length, line);
            if (end == nullptr)
                break;
            line = end + 1;
        }
    } else {
        printf("\n");
    }

    if (!showHelp || entry->help == nullptr)
        return;
    const bool indented = indent[0] != '\0';
    if (!indented)
        printf("\n");
    const char *line = entry->help;
    for (;;) {
        const char *end = strchr(line, '\n');
        const int length =
            end != nullptr ? static_cast<int>(end - line) : static_cast<int>(strlen(line));
        printf("%s%.*s\n", indented ? "\t\t" : "", length, line);
        if (end == nullptr)
            break;
        line = end + 1;
    }
    printf("\n");
}

void printOptions() {
    printf("Options:\n");
    printf("\t--debug\t\tenable netlink debugging\n");
}

// argc > 0: argv[0] names the one entry to list. argc >= 0: help texts are shown.
void printUsage(int argc, char **argv) {
    printf("Usage:\t%s [wlanX] command\n", sProgramName);
    printOptions();
    printf("Commands:\n");
    for (const CommandEntry *entry = commandTableFirst(); entry != nullptr;
         entry = commandTableNext(entry)) {
        if (entry->handler == nullptr)
            continue;
        if (argc > 0 && strcmp(entry->name, argv[0]) != 0)
            continue;
        printCommand(entry, "\t", argc >= 0);
    }
}

void printCommandUsage(const CommandEntry *entry) {
    printf("Usage:\t%s [options] ", sProgramName);
    printCommand(entry, "", true);
    printOptions();
}

// Runs the command named by argv[1] on the device argv[0]; argc counts from the device word.
int runCommand(NpiState *state, int argc, char **argv) {
    if (argc < 2 || strncmp(argv[0], "wlan", 4) != 0) {
        fprintf(stderr, "wireless dev start with wlan\n");
        printUsage(0, nullptr);
        return kExitUsage;
    }
    const unsigned index = if_nametoindex(argv[0]);
    const int ifindex = index != 0 ? static_cast<int>(index) : -1;

    const CommandEntry *entry = commandTableFind(argv[1]);
    if (entry == nullptr || (argc > 2 && entry->args == nullptr) || entry->handler == nullptr) {
        printUsage(0, nullptr);
        return kExitUsage;
    }

    int result;
    if (entry->npiCmd == 0)
        result = entry->handler(state, nullptr, nullptr, argc, argv);
    else
        result = npiRunCommand(state, entry, ifindex, argc - 2, argv + 2);

    if (result == 1) {
        printCommandUsage(entry);
    } else if (result < 0) {
        // INT_MIN has no negation; its text is the unknown-error one either way.
        fprintf(stderr, "command failed: %s (%d)\n", strerror(result == INT_MIN ? result : -result),
                result);
    }
    return result;
}

// The system keeps the low 8 bits of the code. A failure whose code has none of them set
// (-256, -512, a driver's own numbers) would come out as 0, success; it leaves with the status
// of a failure already reported instead, which it is by then.
int exitStatus(int result) {
    if (result < 0 && (result & 0xFF) == 0)
        return kExitReported;
    return result;
}

} // namespace

int main(int argc, char **argv) {
    commandTableInit();
    if (argc > 0)
        sProgramName = argv[0];
    ++argv;
    --argc;

    if (argc > 0 && strcmp(argv[0], "--debug") == 0) {
        sDebug = true;
        ++argv;
        --argc;
    }
    if (argc <= 0) {
        printUsage(-1, nullptr);
        return 0;
    }
    if (strcmp(argv[0], "help") == 0) {
        printUsage(argc - 1, argv + 1);
        return 0;
    }

    NpiState state = {};
    if (npiSocketSetup(&state) != 0)
        return kExitUsage;
    const int result = runCommand(&state, argc, argv);
    npiSocketClose(&state);
    return exitStatus(result);
}
