// Reference-counted objects and their strong references, as the daemon uses them.
//
// An object derived from RefBase is created with new and owned by its strong references: the
// last one to go deletes it. A count of 0 means "never referenced": an object that no sp ever
// held is not deleted by anyone. Counting uses __atomic builtins, so references may be taken
// and dropped on any thread.
#pragma once

#include <stdint.h>

namespace android {

class RefBase {
  public:
    void incStrong(const void *id) const;
    void decStrong(const void *id) const;
    // The strong count, for tests and diagnostics; it may change at once.
    int32_t getStrongCount() const;

  protected:
    RefBase();
    virtual ~RefBase();

  private:
    RefBase(const RefBase &);
    RefBase &operator=(const RefBase &);

    mutable int32_t mStrong;
};

template <typename T> class wp;

// A strong reference; empty when it holds no object. Like the platform's, it has no conversion
// to bool: test it with == 0 (or != 0), or look at get().
template <typename T> class sp {
  public:
    sp() : m_ptr(nullptr) {}
    sp(T *other) : m_ptr(other) {
        if (m_ptr)
            m_ptr->incStrong(this);
    }
    sp(const sp<T> &other) : m_ptr(other.m_ptr) {
        if (m_ptr)
            m_ptr->incStrong(this);
    }
    template <typename U> sp(const sp<U> &other) : m_ptr(other.get()) {
        if (m_ptr)
            m_ptr->incStrong(this);
    }
    ~sp() {
        if (m_ptr)
            m_ptr->decStrong(this);
    }

    sp &operator=(const sp<T> &other) { return assign(other.m_ptr); }
    sp &operator=(T *other) { return assign(other); }
    template <typename U> sp &operator=(const sp<U> &other) { return assign(other.get()); }

    // Drops the reference.
    void clear() { assign(nullptr); }

    T *get() const { return m_ptr; }
    T &operator*() const { return *m_ptr; }
    T *operator->() const { return m_ptr; }

    // Against another strong reference, a weak one, or a plain pointer (0 among them).
    bool operator==(const T *o) const { return m_ptr == o; }
    bool operator!=(const T *o) const { return m_ptr != o; }
    template <typename U> bool operator==(const U *o) const { return m_ptr == o; }
    template <typename U> bool operator!=(const U *o) const { return m_ptr != o; }
    template <typename U> bool operator==(const sp<U> &o) const { return m_ptr == o.get(); }
    template <typename U> bool operator!=(const sp<U> &o) const { return m_ptr != o.get(); }
    template <typename U> bool operator==(const wp<U> &o) const { return m_ptr == o.unsafe_get(); }
    template <typename U> bool operator!=(const wp<U> &o) const { return m_ptr != o.unsafe_get(); }

  private:
    // Takes the new reference before dropping the old one: assigning an object to the
    // reference that holds its last reference keeps it alive.
    sp &assign(T *other) {
        if (other)
            other->incStrong(this);
        T *old = m_ptr;
        m_ptr = other;
        if (old)
            old->decStrong(this);
        return *this;
    }

    T *m_ptr;
};

// A weak reference, as far as the stand-in needs one: it names an object without keeping it,
// for comparisons. It counts nothing, so it offers no promotion to a strong reference.
template <typename T> class wp {
  public:
    wp() : m_ptr(nullptr) {}
    wp(T *other) : m_ptr(other) {}
    template <typename U> wp(const sp<U> &other) : m_ptr(other.get()) {}

    T *unsafe_get() const { return m_ptr; }

    bool operator==(const T *o) const { return m_ptr == o; }
    bool operator!=(const T *o) const { return m_ptr != o; }
    template <typename U> bool operator==(const wp<U> &o) const { return m_ptr == o.unsafe_get(); }
    template <typename U> bool operator!=(const wp<U> &o) const { return m_ptr != o.unsafe_get(); }
    template <typename U> bool operator==(const sp<U> &o) const { return m_ptr == o.get(); }
    template <typename U> bool operator!=(const sp<U> &o) const { return m_ptr != o.get(); }

  private:
    T *m_ptr;
};

} // namespace android
