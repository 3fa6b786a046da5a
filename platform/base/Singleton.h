// The one instance of a manager that the program makes at start-up and frees at shutdown, each
// in an order of its own: T derives from Singleton<T> and so has getInstance() and create().
// Owns the instance between create() and destroy().
#pragma once

#include "platform/base/AppLifetime.h"

#include <utility>

template <class T>
class Singleton {
public:
    // The instance: null until create() and after destroy().
    static T* getInstance() { return s_instance; }

    // Makes the instance from `args` unless there is one; returns it. Never once shutdown has
    // begun, so that code running during teardown cannot bring back a manager just destroyed.
    template <class... Args>
    static T* create(Args&&... args) {
        if (!s_instance && !AppLifetime::shuttingDown())
            s_instance = new T(std::forward<Args>(args)...);
        return s_instance;
    }

protected:
    Singleton() = default;
    ~Singleton() = default;

    // Frees the instance, after `save` (its last write of its file, if it has one) ran on it.
    // The instance is still there for whatever its save and its destructor call. False when the
    // save failed; true when there was no instance.
    static bool destroy(bool (T::*save)() = nullptr) {
        if (!s_instance)
            return true;
        const bool saved = !save || (s_instance->*save)();
        delete s_instance;
        s_instance = nullptr;
        return saved;
    }

private:
    static inline T* s_instance = nullptr;
};
