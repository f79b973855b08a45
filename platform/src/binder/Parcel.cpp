// Transaction containers (layout in binder/Parcel.h).
#include <binder/Parcel.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace android {

namespace {

// Rounds up to a multiple of 4: 5 becomes 8, and 8 stays 8.
size_t pad4(size_t n) { return (n + 3) & ~size_t(3); }

} // namespace

Parcel::Parcel() : mData(nullptr), mSize(0), mCapacity(0), mPos(0) {}

Parcel::~Parcel() { free(mData); }

// Clamping keeps mPos at or below mSize; otherwise the unsigned subtraction in take() would wrap
// and let reads run past the data.
void Parcel::setDataPosition(size_t pos) const { mPos = pos > mSize ? mSize : pos; }

// Makes room without changing mSize. An empty parcel asked for 4 bytes gets 8; when realloc fails,
// the old block and its contents stay valid.
status_t Parcel::grow(size_t more) {
    if (mSize + more <= mCapacity)
        return NO_ERROR;
    size_t cap = (mSize + more) * 2;
    auto *data = static_cast<uint8_t *>(realloc(mData, cap));
    if (!data)
        return NO_MEMORY;
    mData = data;
    mCapacity = cap;
    return NO_ERROR;
}

// The pointer leads into mData, so a later write that reallocates invalidates it. A short read
// moves the position to the end, so later reads fail too.
const uint8_t *Parcel::take(size_t len) const {
    if (mSize - mPos < len) {
        mPos = mSize;
        return nullptr;
    }
    const uint8_t *p = mData + mPos;
    mPos += len;
    return p;
}

status_t Parcel::writeInt32(int32_t value) {
    if (grow(4) != NO_ERROR)
        return NO_MEMORY;
    auto u = static_cast<uint32_t>(value);
    // Low byte first: 0x12345678 is stored as 78 56 34 12.
    for (int i = 0; i < 4; i++)
        mData[mSize + i] = static_cast<uint8_t>(u >> (8 * i));
    mSize += 4;
    return NO_ERROR;
}

int32_t Parcel::readInt32() const {
    const uint8_t *p = take(4);
    if (!p)
        return 0;
    uint32_t u = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
    return static_cast<int32_t>(u);
}

status_t Parcel::writeString16(const String16 &str) {
    // The count excludes the terminator but the space includes it: "ab" needs (2 + 1) * 2 = 6
    // bytes, padded to 8, after the 4-byte count.
    size_t bytes = pad4((str.size() + 1) * 2);
    if (writeInt32(static_cast<int32_t>(str.size())) != NO_ERROR || grow(bytes) != NO_ERROR)
        return NO_MEMORY;
    // Clearing the space first supplies the terminator and the padding, which the loop doesn't
    // write.
    memset(mData + mSize, 0, bytes);
    for (size_t i = 0; i < str.size(); i++) {
        mData[mSize + 2 * i] = static_cast<uint8_t>(str.string()[i]);
        mData[mSize + 2 * i + 1] = static_cast<uint8_t>(str.string()[i] >> 8);
    }
    mSize += bytes;
    return NO_ERROR;
}

String16 Parcel::readString16() const {
    int32_t len = readInt32();
    // The count is checked against the bytes left before it is used in a size, so a negative or
    // oversized one gives an empty string.
    if (len < 0 || static_cast<size_t>(len) > (mSize - mPos) / 2)
        return String16();
    const uint8_t *p = take(pad4((static_cast<size_t>(len) + 1) * 2));
    if (!p)
        return String16();
    std::vector<char16_t> units(static_cast<size_t>(len));
    for (size_t i = 0; i < units.size(); i++)
        units[i] = static_cast<char16_t>(p[2 * i] | p[2 * i + 1] << 8);
    return String16(units.data(), units.size());
}

status_t Parcel::writeInterfaceToken(const String16 &interface) {
    // Fills the word that enforceInterface() skips before it reads the name.
    if (writeInt32(0) != NO_ERROR)
        return NO_MEMORY;
    return writeString16(interface);
}

bool Parcel::enforceInterface(const String16 &interface) const {
    readInt32(); // strict-mode policy
    return readString16() == interface;
}

status_t Parcel::writeNoException() { return writeInt32(0); }

int32_t Parcel::readExceptionCode() const { return readInt32(); }

} // namespace android
