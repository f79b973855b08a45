// UTF-16 strings.
#include <utils/String16.h>

#include <cstdlib>
#include <cstring>

namespace android {

namespace {

// Shared by strings without a buffer of their own, so mData is never null; comparing against its
// address tells whether there is a buffer to free.
char16_t sEmpty[1] = {0};

} // namespace

String16::String16() : mData(sEmpty), mSize(0) {}

String16::String16(const char *text) : mData(sEmpty), mSize(0) {
    size_t len = text ? strlen(text) : 0;
    char16_t *units = static_cast<char16_t *>(malloc((len + 1) * sizeof(char16_t)));
    if (!units)
        return;
    // The cast to unsigned char prevents sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
    for (size_t i = 0; i < len; i++)
        units[i] = static_cast<unsigned char>(text[i]);
    units[len] = 0;
    mData = units;
    mSize = len;
}

String16::String16(const char16_t *units, size_t len) : mData(sEmpty), mSize(0) {
    setTo(units, len);
}

String16::String16(const String16 &other) : mData(sEmpty), mSize(0) {
    setTo(other.mData, other.mSize);
}

String16::~String16() {
    if (mData != sEmpty)
        free(mData);
}

String16 &String16::operator=(const String16 &other) {
    if (this != &other)
        setTo(other.mData, other.mSize);
    return *this;
}

// The copy is made before the old buffer is freed, so units may point into this string. When
// malloc fails, the old value stays.
void String16::setTo(const char16_t *units, size_t len) {
    char16_t *copy = static_cast<char16_t *>(malloc((len + 1) * sizeof(char16_t)));
    if (!copy)
        return;
    if (len)
        memcpy(copy, units, len * sizeof(char16_t));
    copy[len] = 0;
    if (mData != sEmpty)
        free(mData);
    mData = copy;
    mSize = len;
}

// Equal sizes are required first, so memcmp stays within both buffers.
bool String16::operator==(const String16 &other) const {
    return mSize == other.mSize && memcmp(mData, other.mData, mSize * sizeof(char16_t)) == 0;
}

} // namespace android
