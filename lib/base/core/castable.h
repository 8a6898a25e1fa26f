// The root base of the foundation's classes: a cast by class identifier in place of run-time
// type information.
//
// A castable class derives virtually from ACastable, names its identifier with ClassIdOf, and
// lists the bases it lets callers cast to:
//
//   class FileStream : public Stream {
//   public:
//       static ClassIdentifier ClassId() { return ClassIdOf<FileStream>(); }
//       void* CastTo(ClassIdentifier id) override { return CastAmong<FileStream, Stream>(this, id); }
//   };
#pragma once

namespace sorvan {

// The address of a per-class marker; identifiers compare by address only.
using ClassIdentifier = const void*;

template <class T>
struct ClassMarker {
    static inline const char marker = 0;
};

template <class T>
constexpr ClassIdentifier ClassIdOf() {
    return &ClassMarker<T>::marker;
}

class ACastable {
public:
    virtual ~ACastable() = default;

    // The sub-object of the class with identifier `id`, adjusted to that class's address inside
    // this object, or null.
    virtual void* CastTo(ClassIdentifier id);

    // Unused extension slot; always null.
    virtual void* Reserved() { return nullptr; }

    static ClassIdentifier ClassId() { return ClassIdOf<ACastable>(); }
};

// CastTo for a class `Self` that exposes itself and the listed `Bases` (not their bases in
// turn: each class lists what it exposes).
template <class Self, class... Bases>
void* CastAmong(Self* self, ClassIdentifier id) {
    if (id == Self::ClassId()) {
        return self;
    }
    void* found = nullptr;
    (void)((id == Bases::ClassId() ? (found = static_cast<Bases*>(self), true) : false) || ...);
    return found;
}

// Casts a possibly null object to T: null for a null object or a class T that it does not expose.
template <class T>
T* CastTo(ACastable* object) {
    return object == nullptr ? nullptr : static_cast<T*>(object->CastTo(T::ClassId()));
}

template <class T>
const T* CastTo(const ACastable* object) {
    return CastTo<T>(const_cast<ACastable*>(object));
}

}  // namespace sorvan
