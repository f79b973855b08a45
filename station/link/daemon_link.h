// The requester: the engineering-mode server end of the daemon's link. It listens on the
// daemon's abstract unix socket, accepts the daemon, checks its hello, sends request frames and
// reads the replies. Tests drive the daemon through it; the requester program wraps it.
//
// Request frame (what the server writes, in one write):
//
//   0        4          6      7        8
//   +--------+----------+------+--------+-------------+
//   | unused | len (LE) | type | subcmd | payload ... |
//   +--------+----------+------+--------+-------------+
//
//   unused  4 bytes, sent as zero; the daemon doesn't read them
//   len     u16 little-endian, the frame's total length (header included)
//   type    0x38
//   subcmd  0..31 select a handler; others are answered -1
//
// Reply (what the daemon writes back):
//
//   +--------------------+----------------------------+
//   | result (s32, LE)   | result bytes, when > 0     |
//   +--------------------+----------------------------+
//
// Result contract of the Server calls: Status::Ok, or another Status with the reason in
// Server::error(). No call throws; time-outs are in milliseconds.
#pragma once

#include "daemon_names.h"

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace station {

constexpr size_t kHelloSize = kDaemonHelloSize;
constexpr size_t kHeaderSize = 8;
constexpr uint8_t kFrameType = 0x38;
constexpr size_t kResultSize = 4;
// The largest request frame: the daemon's one read. A longer frame would reach it as two
// requests, and every reply after them would answer the wrong one; none is sent.
constexpr size_t kMaxFrameSize = 2048;
// Largest reply data the requester accepts; the daemon's response area holds 2048 bytes.
constexpr int32_t kMaxReplyData = 65536;

// Overrides for building frames that the daemon should treat as faulty.
struct FrameOptions {
    std::optional<uint8_t> type; // instead of kFrameType
    std::optional<uint16_t> len; // instead of the true total length
};

// A request frame: header and payload. `len` is the total length (cut to 16 bits if the
// payload is that large), unless options say otherwise.
std::vector<uint8_t> buildFrame(uint8_t subcmd, const std::vector<uint8_t> &payload,
                                const FrameOptions &options = {});

struct Reply {
    int32_t result = 0;
    std::vector<uint8_t> data; // `result` bytes when result > 0, else empty
};

enum class Decode {
    Complete,   // *reply holds a whole reply, *used the bytes it took
    Incomplete, // more bytes are needed
    TooLarge,   // the result announces more than kMaxReplyData bytes
};

// Decodes one reply from the start of `bytes`. Bytes after the reply are left alone.
[[nodiscard]] Decode decodeReply(const uint8_t *bytes, size_t n, Reply *reply, size_t *used);

enum class Status {
    Ok,
    Timeout,     // nothing (or not enough) arrived in time
    Closed,      // the peer closed the connection
    Protocol,    // the peer sent something else than expected (hello, reply size)
    Error,       // a system call failed, or there is no connection
    Interrupted, // the interrupt descriptor became readable during a wait
};

const char *statusName(Status s);

// Credentials of the connected daemon, as the kernel reports them (SO_PEERCRED).
struct Peer {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// One listening socket and at most one connection to a daemon.
class Server {
  public:
    Server() = default;
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Listens on the abstract name (the address holds the name without a terminating zero).
    [[nodiscard]] Status listen(const std::string &name = kDaemonSocketName);
    // Waits for the daemon to connect, dropping an earlier connection first. With an expected
    // pid set, a connection from any other process (by its credentials) is reported to the
    // refusal hook, closed, and the wait goes on within the same time-out.
    [[nodiscard]] Status accept(int timeoutMs);
    void expectPid(pid_t pid) { expectPid_ = pid; }
    // A descriptor whose readability ends every wait at once with Status::Interrupted (-1:
    // none). The connection stays as it is; a reply then in flight is not read.
    void interruptOn(int fd) { interrupt_ = fd; }
    void onRefused(std::function<void(const Peer &)> hook) { onRefused_ = std::move(hook); }
    // Reads the hello and checks that it is kDaemonHello; hello() returns what was read.
    [[nodiscard]] Status readHello(int timeoutMs);
    // accept() followed by readHello(), both within timeoutMs. On a relay's link (below):
    // the relay's first words, the daemon's hello or its one status line.
    [[nodiscard]] Status waitDaemon(int timeoutMs);

    // The link through the relay on a handset (relay/relay.h): a TCP connection to a port that
    // reaches the relay's station name (a bridge's forward), opened as a station's. From then
    // on every frame sent travels behind its length; replies read as on a direct link.
    [[nodiscard]] Status connectRelay(const std::string &host, int port, int timeoutMs);
    bool throughRelay() const { return relay_; }
    // On a relay's link, asked once the link ends under a request: the cause as the station
    // knows it ("" when it knows none), which then stands for the bare end in error(). The
    // asking ends early once `abortFd` (when not -1) becomes readable.
    void onLinkLost(std::function<std::string(int abortFd)> hook) { onLost_ = std::move(hook); }
    // With `on`, the hook is not asked under the request: the call returns Status::Closed with
    // the bare end, and explainLoss() asks it afterwards, when the caller holds nothing that
    // others wait on (the asking takes seconds).
    void deferLossCause(bool on) { deferLoss_ = on; }
    // Asks the hook about the link's end a request met under deferLossCause (nothing when it met
    // none); the cause then stands for the bare end in error(). False when `abortFd` became
    // readable meanwhile: the cause is then what was known when the asking ended.
    [[nodiscard]] bool explainLoss(int abortFd);

    // Sends `bytes` in one write (a frame, or any raw bytes such as a too-short frame); more
    // than kMaxFrameSize bytes are refused (Status::Error) and nothing is sent.
    [[nodiscard]] Status send(const std::vector<uint8_t> &bytes);
    [[nodiscard]] Status sendRequest(uint8_t subcmd, const std::vector<uint8_t> &payload,
                                     const FrameOptions &options = {});
    // Reads one whole reply within timeoutMs.
    [[nodiscard]] Status readReply(Reply *reply, int timeoutMs);
    // sendRequest() and readReply().
    [[nodiscard]] Status request(uint8_t subcmd, const std::vector<uint8_t> &payload, Reply *reply,
                                 int timeoutMs, const FrameOptions &options = {});

    // Reads whatever arrives within timeoutMs (at most `max` bytes): Ok with the bytes, Timeout
    // when nothing came, Closed at the peer's end. Serves to check that nothing else is sent.
    [[nodiscard]] Status readRaw(std::vector<uint8_t> *bytes, size_t max, int timeoutMs);
    // Waits until the peer closes the connection; bytes arriving meanwhile are dropped.
    [[nodiscard]] Status waitClosed(int timeoutMs);

    // Shuts the reading half of the connection: the daemon's next reply write fails (EPIPE)
    // while the connection stays up for requests.
    [[nodiscard]] Status stopReading();
    // Shuts the writing half, as a server on its way out does: the daemon reads the end of the
    // stream while this end still reads.
    [[nodiscard]] Status stopWriting();
    void closeConnection();
    void closeListener();

    bool connected() const { return conn_ >= 0; }
    const std::optional<Peer> &peer() const { return peer_; }
    const std::string &hello() const { return hello_; }
    const std::string &name() const { return name_; }
    const std::string &error() const { return error_; }

  private:
    Status fail(Status s, const std::string &what);
    Status failErrno(const std::string &what);
    // Reads exactly n bytes before the deadline (monotonic ms).
    Status readExact(uint8_t *out, size_t n, int64_t deadlineMs);
    // The relay's answer to a station: the hello, or a status line (Error with the line).
    Status readRelayHello(int timeoutMs);
    // The link ended: on a relay's link, the cause the hook knows stands for `what`.
    Status lost(const std::string &what);

    int listen_ = -1;
    int conn_ = -1;
    std::string name_;
    std::string hello_;
    std::string error_;
    std::optional<Peer> peer_;
    pid_t expectPid_ = 0;
    int interrupt_ = -1;
    std::function<void(const Peer &)> onRefused_;
    bool relay_ = false;
    std::function<std::string(int)> onLost_;
    bool deferLoss_ = false;
    std::string lossPending_; // the bare end that explainLoss() asks the hook about
};

// Text helpers of the requester program.

// Parses a request "SUB:HEX" (e.g. "0:00", "17:01020304", "3:"); SUB is decimal or 0x-hex
// (0..255), HEX an even number of hex digits. Returns false on anything else.
[[nodiscard]] bool parseRequest(const std::string &text, uint8_t *subcmd,
                                std::vector<uint8_t> *payload);
// "00 0a ff" style, 16 bytes a line with offset and printable characters.
std::string hexDump(const std::vector<uint8_t> &bytes);
// The bytes as text when they are all printable (tabs and line feeds allowed), else nullopt.
std::optional<std::string> printableText(const std::vector<uint8_t> &bytes);
// Makes `server` serve only the daemon with `pid` (nothing when pid <= 0); each connection of
// another process is closed with a line on standard error.
void expectPidNoisily(Server *server, pid_t pid);

} // namespace station
