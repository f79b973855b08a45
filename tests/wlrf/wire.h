// Builders for the netlink bytes the tests feed in and expect.
#pragma once

#include <linux/genetlink.h>
#include <linux/netlink.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace wire {

using Bytes = std::vector<uint8_t>;

inline Bytes le32(uint32_t value) {
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// One attribute with its padding.
inline Bytes attr(uint16_t type, const Bytes &payload) {
    Bytes out(4);
    const uint16_t length = static_cast<uint16_t>(4 + payload.size());
    std::memcpy(out.data(), &length, 2);
    std::memcpy(out.data() + 2, &type, 2);
    out.insert(out.end(), payload.begin(), payload.end());
    out.resize(NLA_ALIGN(out.size()), 0);
    return out;
}

// Netlink header of `total` bytes followed by `body`.
inline Bytes message(uint16_t type, uint16_t flags, const Bytes &body) {
    nlmsghdr header = {};
    header.nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + body.size());
    header.nlmsg_type = type;
    header.nlmsg_flags = flags;
    Bytes out(NLMSG_HDRLEN);
    std::memcpy(out.data(), &header, sizeof(header));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A generic-netlink reply carrying `attrs` (already encoded).
inline Bytes genl(const Bytes &attrs, uint16_t type = 1022, uint16_t flags = 0, uint8_t cmd = 0) {
    return message(type, flags, cat({Bytes{cmd, 0, 0, 0}, attrs}));
}

// NLMSG_ERROR with `code` (0: acknowledgement) and a zeroed copy of the request header.
inline Bytes error(int32_t code) {
    Bytes body(4 + NLMSG_HDRLEN, 0);
    std::memcpy(body.data(), &code, 4);
    return message(NLMSG_ERROR, 0, body);
}

inline std::string hex(const Bytes &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

} // namespace wire
