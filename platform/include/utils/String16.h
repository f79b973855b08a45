// UTF-16 strings of the binder interfaces. The daemon makes them from ASCII texts.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace android {

class String16 {
  public:
    String16();
    // From a zero-terminated 8-bit text (each byte one code unit).
    explicit String16(const char *text);
    String16(const char16_t *units, size_t len);
    String16(const String16 &other);
    ~String16();
    String16 &operator=(const String16 &other);

    // The code units, zero-terminated.
    const char16_t *string() const { return mData; }
    // The number of code units, without the terminator.
    size_t size() const { return mSize; }

    bool operator==(const String16 &other) const;
    bool operator!=(const String16 &other) const { return !(*this == other); }

  private:
    void setTo(const char16_t *units, size_t len);

    char16_t *mData; // never null: an empty string is a lone terminator
    size_t mSize;
};

} // namespace android
