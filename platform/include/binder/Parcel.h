// The container of a binder transaction: values written one after the other and read back in
// the same order. Each value takes a multiple of 4 bytes.
//
//   int32      4 bytes, little-endian
//   String16   int32 code-unit count, the units (2 bytes each) and a zero unit, padded to 4
//   interface  int32 strict-mode policy (0), then the descriptor as a String16
//   exception  int32 exception code (0: none), the head of every reply
//
// A read past the end returns 0 (an empty String16) and leaves the position at the end.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <utils/Errors.h>
#include <utils/String16.h>

namespace android {

class Parcel {
  public:
    Parcel();
    ~Parcel();

    const uint8_t *data() const { return mData; }
    size_t dataSize() const { return mSize; }
    size_t dataPosition() const { return mPos; }
    void setDataPosition(size_t pos) const;

    status_t writeInt32(int32_t value);
    status_t writeString16(const String16 &str);
    status_t writeInterfaceToken(const String16 &interface);
    status_t writeNoException();

    int32_t readInt32() const;
    String16 readString16() const;
    // Whether the next value is the interface token of `interface`.
    bool enforceInterface(const String16 &interface) const;
    int32_t readExceptionCode() const;

  private:
    Parcel(const Parcel &);
    Parcel &operator=(const Parcel &);
    status_t grow(size_t more);
    const uint8_t *take(size_t len) const;

    uint8_t *mData;
    size_t mSize;
    size_t mCapacity;
    mutable size_t mPos;
};

} // namespace android
