// Walks over received netlink messages and their attributes. Every walk checks the bytes it
// is about to read against a signed remaining length first.
#include "nl/nl.h"

#include <string.h>

namespace {

constexpr int kNetlinkHeaderBytes = NLMSG_HDRLEN;
constexpr int kAttrHeaderBytes = NLA_HDRLEN;
constexpr int kAttrTypeMask = NLA_TYPE_MASK; // drops NLA_F_NESTED, NLA_F_NET_BYTEORDER

} // namespace

uint8_t *nlHeaderPayload(struct nlmsghdr *header) {
    return reinterpret_cast<uint8_t *>(header) + NLMSG_HDRLEN;
}

bool nlHeaderIsValid(const struct nlmsghdr *header, int remaining) {
    if (remaining < kNetlinkHeaderBytes)
        return false;
    // Compared as 64-bit so that a length above INT_MAX is not read as negative.
    const int64_t declared = header->nlmsg_len;
    return declared >= kNetlinkHeaderBytes && declared <= remaining;
}

struct nlmsghdr *nlHeaderNext(struct nlmsghdr *header, int *remaining) {
    if (*remaining <= 0)
        return nullptr;
    const int64_t step = NLMSG_ALIGN(static_cast<int64_t>(header->nlmsg_len));
    if (step > *remaining || step < kNetlinkHeaderBytes)
        return nullptr;
    *remaining -= static_cast<int>(step);
    return reinterpret_cast<struct nlmsghdr *>(reinterpret_cast<uint8_t *>(header) + step);
}

uint8_t *nlGenlAttrStart(struct genlmsghdr *genericHeader, int userHeaderLength) {
    return reinterpret_cast<uint8_t *>(genericHeader) + GENL_HDRLEN + NLMSG_ALIGN(userHeaderLength);
}

int nlGenlAttrLength(struct genlmsghdr *genericHeader, int userHeaderLength) {
    const struct nlmsghdr *header = reinterpret_cast<const struct nlmsghdr *>(
        reinterpret_cast<uint8_t *>(genericHeader) - NLMSG_HDRLEN);
    // Measured to nlmsg_len itself, not to its aligned end: the last message of a datagram
    // need not carry its padding, and the aligned end would then lie past the bytes received.
    return static_cast<int>(static_cast<int64_t>(header->nlmsg_len) - NLMSG_HDRLEN - GENL_HDRLEN -
                            NLMSG_ALIGN(userHeaderLength));
}

bool nlAttrIsValid(const struct nlattr *attribute, int remaining) {
    return remaining >= kAttrHeaderBytes && attribute->nla_len >= kAttrHeaderBytes &&
           attribute->nla_len <= remaining;
}

struct nlattr *nlAttrNext(struct nlattr *attribute, int *remaining) {
    if (attribute->nla_len < kAttrHeaderBytes || attribute->nla_len > *remaining)
        return nullptr;
    // May leave *remaining negative after a last attribute whose padding is missing; the
    // next nlAttrIsValid then ends the walk.
    const int step = NLA_ALIGN(attribute->nla_len);
    *remaining -= step;
    return reinterpret_cast<struct nlattr *>(reinterpret_cast<uint8_t *>(attribute) + step);
}

void nlAttrParse(struct nlattr **table, int maxType, uint8_t *head, int length) {
    memset(table, 0, sizeof(*table) * static_cast<size_t>(maxType + 1));
    int remaining = length;
    struct nlattr *attribute = reinterpret_cast<struct nlattr *>(head);
    while (attribute != nullptr && nlAttrIsValid(attribute, remaining)) {
        const int type = attribute->nla_type & kAttrTypeMask;
        if (type >= 1 && type <= maxType)
            table[type] = attribute;
        attribute = nlAttrNext(attribute, &remaining);
    }
}

uint8_t *nlAttrPayload(struct nlattr *attribute) {
    return reinterpret_cast<uint8_t *>(attribute) + NLA_HDRLEN;
}

int nlAttrPayloadLen(const struct nlattr *attribute) { return attribute->nla_len - NLA_HDRLEN; }
