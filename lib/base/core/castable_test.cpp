/*
 * Checks that a cast by identifier reaches what an object's own class lists and gives null
 * otherwise. Casts from an ACastable pointer go through the free CastTo, which asks the override
 * of the object's most derived class, so the outcome depends on the object and not on the
 * pointer's type. The root's test calls the member functions directly.
 */
#include "lib/base/core/castable.h"

#include <gtest/gtest.h>

namespace sorvan {
namespace {

// A small hierarchy with a virtual ACastable base and a second base that does not sit at the
// start of the object, so a cast must adjust the pointer.
class Readable : public virtual ACastable {
public:
    static ClassIdentifier ClassId() { return ClassIdOf<Readable>(); }
    void* CastTo(ClassIdentifier id) override { return CastAmong<Readable, ACastable>(this, id); }
    int readable = 1;
};

// Does not derive from ACastable: as a cast target it needs only a ClassId, since the object being
// cast does the conversion.
class Sized {
public:
    virtual ~Sized() = default;
    static ClassIdentifier ClassId() { return ClassIdOf<Sized>(); }
    long long size = 2;
};

class Buffer : public Readable, public Sized {
public:
    static ClassIdentifier ClassId() { return ClassIdOf<Buffer>(); }
    // Exposes Sized but not ACastable: bases are listed, never searched.
    void* CastTo(ClassIdentifier id) override { return CastAmong<Buffer, Readable, Sized>(this, id); }
};

// Lists no bases, so the fold in CastAmong is empty and yields false, leaving its own identifier
// as the single match.
class Unrelated : public virtual ACastable {
public:
    static ClassIdentifier ClassId() { return ClassIdOf<Unrelated>(); }
    void* CastTo(ClassIdentifier id) override { return CastAmong<Unrelated>(this, id); }
};

TEST(CastableTest, IdentifiersAreDistinctPerClass) {
    EXPECT_NE(Readable::ClassId(), Buffer::ClassId());
    EXPECT_NE(Buffer::ClassId(), Sized::ClassId());
    EXPECT_NE(ACastable::ClassId(), Unrelated::ClassId());
    EXPECT_EQ(Buffer::ClassId(), Buffer::ClassId());
}

TEST(CastableTest, CastsToTheExposedSubObjects) {
    Buffer buffer;
    ACastable* object = &buffer;
    EXPECT_EQ(CastTo<Buffer>(object), &buffer);
    EXPECT_EQ(CastTo<Readable>(object), static_cast<Readable*>(&buffer));
    Sized* sized = CastTo<Sized>(object);
    ASSERT_EQ(sized, static_cast<Sized*>(&buffer));
    // Compared as void pointers, because a comparison with &buffer itself would first convert it
    // to Sized* and hide the offset.
    EXPECT_NE(static_cast<void*>(sized), static_cast<void*>(&buffer)) << "the pointer is adjusted";
    EXPECT_EQ(sized->size, 2);
}

TEST(CastableTest, UnlistedAndUnrelatedClassesGiveNull) {
    Buffer buffer;
    ACastable* object = &buffer;
    EXPECT_EQ(CastTo<Unrelated>(object), nullptr);
    EXPECT_EQ(CastTo<ACastable>(object), nullptr) << "Buffer does not list ACastable";
    // Readable does list ACastable, so the request that gives null on Buffer succeeds here.
    Readable readable;
    EXPECT_EQ(CastTo<ACastable>(static_cast<ACastable*>(&readable)), static_cast<ACastable*>(&readable));
    EXPECT_EQ(CastTo<Buffer>(static_cast<ACastable*>(&readable)), nullptr);
}

TEST(CastableTest, NullObjectGivesNull) {
    ACastable* object = nullptr;
    EXPECT_EQ(CastTo<Buffer>(object), nullptr);
    EXPECT_EQ(CastTo<ACastable>(object), nullptr);
}

TEST(CastableTest, RootCastsOnlyToItself) {
    ACastable root;
    EXPECT_EQ(root.CastTo(ACastable::ClassId()), &root);
    EXPECT_EQ(root.CastTo(Buffer::ClassId()), nullptr);
    EXPECT_EQ(root.Reserved(), nullptr);
}

}  // namespace
}  // namespace sorvan
