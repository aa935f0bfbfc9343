// Process-wide single instances of the managers and the logger.
#pragma once

namespace vexa {

// T derives from Singleton<T> (or befriends it when its constructor is not
// public). instance() builds the object on first use; the construction is
// safe against concurrent first calls (function-local static). Objects are
// destroyed at process exit in the reverse order of their construction.
// A class may specialise instance() to outlive every other singleton
// (the logger does).
template <class T>
class Singleton {
public:
    // Never null. Thread-safe.
    static T* instance() {
        static T object;
        return &object;
    }

    Singleton(const Singleton&) = delete;
    Singleton& operator=(const Singleton&) = delete;

protected:
    Singleton() = default;
    ~Singleton() = default;
};

}  // namespace vexa
