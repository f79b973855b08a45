// Outgoing netlink message: one zero-filled page holding the control fields and, right after
// them, the netlink message with its generic header and attributes.
// The C library's <stdint.h> gives C++ its limit macros only when asked before its first
// inclusion (the build's flags ask too).
#ifndef __STDC_LIMIT_MACROS
#define __STDC_LIMIT_MACROS 1
#endif
#include "nl/nl.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Bytes of the page the netlink message may use.
size_t messageRoom(const NlMessage *message) { return message->capacity - sizeof(NlMessage); }

uint32_t wallClockSeconds() {
    struct timeval now;
    return gettimeofday(&now, nullptr) == 0 ? static_cast<uint32_t>(now.tv_sec) : 1;
}

} // namespace

NlMessage *nlMessageNew() {
    const long page = sysconf(_SC_PAGESIZE);
    if (page < static_cast<long>(sizeof(NlMessage) + NLMSG_HDRLEN))
        return nullptr;
    uint8_t *block = static_cast<uint8_t *>(calloc(1, static_cast<size_t>(page)));
    if (block == nullptr)
        return nullptr;
    NlMessage *message = reinterpret_cast<NlMessage *>(block);
    message->header = reinterpret_cast<struct nlmsghdr *>(block + sizeof(NlMessage));
    message->capacity = static_cast<size_t>(page);
    message->refs = 1;
    message->header->nlmsg_len = NLMSG_HDRLEN;
    return message;
}

void nlMessageRelease(NlMessage *message) {
    if (message == nullptr)
        return;
    if (--message->refs <= 0)
        free(message);
}

struct nlmsghdr *nlMessageHeader(NlMessage *message) {
    return message->header;
}

struct genlmsghdr *nlGenlPutHeader(NlMessage *message, uint32_t port, uint32_t seq, int family,
                                   int userHeaderLength, int flags, uint8_t cmd, uint8_t version) {
    if (userHeaderLength < 0 ||
        static_cast<size_t>(userHeaderLength) > messageRoom(message) - NLMSG_HDRLEN - GENL_HDRLEN)
        return nullptr;
    struct nlmsghdr *header = message->header;
    header->nlmsg_len = NLMSG_HDRLEN + GENL_HDRLEN + static_cast<uint32_t>(userHeaderLength);
    header->nlmsg_type = static_cast<uint16_t>(family);
    header->nlmsg_flags = static_cast<uint16_t>(flags | NLM_F_REQUEST | NLM_F_ACK);
    header->nlmsg_pid = static_cast<uint32_t>(getpid());
    header->nlmsg_seq = wallClockSeconds();
    struct genlmsghdr *generic = reinterpret_cast<struct genlmsghdr *>(nlHeaderPayload(header));
    generic->cmd = cmd;
    generic->version = version;
    return generic;
}

struct nlattr *nlAttrReserve(NlMessage *message, int type, size_t length) {
    const size_t room = messageRoom(message);
    const size_t used = NLMSG_ALIGN(message->header->nlmsg_len);
    // Checked before NLA_ALIGN so that a huge length cannot wrap the sum.
    // nla_len is 16 bits wide; a page of 64 KiB could otherwise hold a length it cannot say.
    if (length > room || length > UINT16_MAX - NLA_HDRLEN || used > room ||
        NLA_ALIGN(NLA_HDRLEN + length) > room - used)
        return nullptr;
    uint8_t *tail = reinterpret_cast<uint8_t *>(message->header) + used;
    struct nlattr *attribute = reinterpret_cast<struct nlattr *>(tail);
    attribute->nla_type = static_cast<uint16_t>(type);
    attribute->nla_len = static_cast<uint16_t>(NLA_HDRLEN + length);
    memset(tail + NLA_HDRLEN + length, 0, NLA_ALIGN(length) - length);
    message->header->nlmsg_len = static_cast<uint32_t>(used + NLA_ALIGN(NLA_HDRLEN + length));
    return attribute;
}

int nlAttrPut(NlMessage *message, int type, size_t length, const void *data) {
    struct nlattr *attribute = nlAttrReserve(message, type, length);
    if (attribute == nullptr)
        return -EINVAL;
    if (length > 0)
        memcpy(nlAttrPayload(attribute), data, length);
    return 0;
}
