// Text forms of requests and replies for the requester program.
#include "link/daemon_link.h"

#include <stdio.h>
#include <stdlib.h>

namespace station {

// The -1 for a character that is no hex digit lets the caller check both halves of a pair before
// combining them.
static int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool parseRequest(const std::string &text, uint8_t *subcmd, std::vector<uint8_t> *payload) {
    size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    std::string sub = text.substr(0, colon), hex = text.substr(colon + 1);
    char *end = nullptr;
    unsigned long v = strtoul(sub.c_str(), &end, 0);
    // The first character is tested because strtoul itself accepts a sign or a leading space; the
    // colon check above guarantees there is one.
    if (*end != '\0' || v > 255 || sub[0] == '-' || sub[0] == '+' || sub[0] == ' ')
        return false;
    // An even count lets the loop read hex[i + 1] without a further check. An empty HEX passes too
    // and gives an empty payload.
    if (hex.size() % 2 != 0)
        return false;
    // Collected locally, so a bad pair further on leaves *subcmd and *payload as they were.
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    *subcmd = static_cast<uint8_t>(v);
    *payload = bytes;
    return true;
}

std::string hexDump(const std::vector<uint8_t> &bytes) {
    std::string out;
    char cell[24];
    for (size_t line = 0; line < bytes.size(); line += 16) {
        snprintf(cell, sizeof cell, "%04zx ", line);
        out += cell;
        for (size_t i = line; i < line + 16; i++) {
            if (i < bytes.size()) {
                snprintf(cell, sizeof cell, " %02x", bytes[i]);
                out += cell;
            } else {
                // As wide as one " %02x" cell, so the text column stays aligned on a short last
                // row: 18 bytes give a second row of 2 cells and 14 blanks.
                out += "   ";
            }
        }
        out += "  |";
        for (size_t i = line; i < line + 16 && i < bytes.size(); i++)
            out += (bytes[i] >= 0x20 && bytes[i] < 0x7f) ? static_cast<char>(bytes[i]) : '.';
        out += "|\n";
    }
    return out;
}

std::optional<std::string> printableText(const std::vector<uint8_t> &bytes) {
    if (bytes.empty())
        return std::nullopt;
    for (uint8_t b : bytes)
        if (!((b >= 0x20 && b < 0x7f) || b == '\t' || b == '\n' || b == '\r'))
            return std::nullopt;
    return std::string(bytes.begin(), bytes.end());
}

void expectPidNoisily(Server *server, pid_t pid) {
    if (pid <= 0)
        return;
    server->expectPid(pid);
    // The pid is captured by value because the server keeps the hook after this function returns.
    server->onRefused([pid](const Peer &peer) {
        fprintf(stderr, "requester: closed a connection from pid %d, uid %u (expecting pid %d)\n",
                static_cast<int>(peer.pid), static_cast<unsigned>(peer.uid), static_cast<int>(pid));
    });
}

} // namespace station
