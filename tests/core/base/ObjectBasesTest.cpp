// Object bases and ownership holders: validity marks, reference counting,
// holders that free on every return path, and the string-buffer comparator.
#include <gtest/gtest.h>

#include <new>

#include "core/base/ByteArrayOwner.h"
#include "core/base/ObjectOwner.h"
#include "core/base/OptThreadSafe.h"
#include "core/base/RefCountedObject.h"
#include "core/base/RefCountedObjectOwner.h"
#include "core/base/ResetToFalse.h"
#include "core/base/UseCountedObject.h"
#include "core/base/ZavoraInt.h"
#include "core/base/ZavoraObject.h"
#include "core/base/ZavoraQSorter.h"
#include "core/base/zvWeakPtr.h"
#include "core/text/StringBuffer.h"
#include "core/text/ZvStr.h"

namespace zavora {
namespace {

// A plain object that counts its destructions.
class Probe : public NonRefCountedObj {
public:
    explicit Probe(int* deaths) : m_deaths(deaths) {}
    ~Probe() override { ++*m_deaths; }
    void breakMark() { m_objMagic = 0; }
    void restoreMark() { m_objMagic = kMark; }

private:
    int* m_deaths;
};

// A shared object that counts its destructions.
class SharedProbe : public RefCountedObject {
public:
    explicit SharedProbe(int* deaths) : m_deaths(deaths) {}
    ~SharedProbe() override { ++*m_deaths; }

private:
    int* m_deaths;
};

TEST(ZavoraObject, DeleteObjectIgnoresNullAndClearedMarks) {
    ZavoraObject::deleteObject(nullptr);

    int deaths = 0;
    ZavoraObject::deleteObject(new Probe(&deaths));
    EXPECT_EQ(deaths, 1);

    // An object whose mark is gone (as after its destructor ran) is neither
    // touched nor freed.
    Probe* p = new Probe(&deaths);
    EXPECT_TRUE(p->isValidObject());
    p->breakMark();
    EXPECT_FALSE(p->isValidObject());
    ZavoraObject::deleteObject(p);
    EXPECT_EQ(deaths, 1);
    p->restoreMark();
    ZavoraObject::deleteObject(p);
    EXPECT_EQ(deaths, 2);
}

TEST(ZavoraObject, BaseHeapCapacityIsZero) {
    ZavoraInt* i = ZavoraInt::createNew(-7);
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(i->getValue(), -7);
    EXPECT_EQ(i->getHeapCapacity(), 0u);
    ZavoraObject::deleteObject(i);
}

TEST(RefCountedObject, DecRefCountTable) {
    // Count before the call, value returned, whether the object was deleted.
    struct Case {
        int start;
        int32_t returned;
        bool deleted;
    };
    const Case cases[] = {{1, 0, true}, {3, 2, false}, {2, 1, false}, {0, 0, false}};
    for (const Case& c : cases) {
        int deaths = 0;
        SharedProbe* obj = new SharedProbe(&deaths);
        EXPECT_EQ(obj->getRefCount(), 0);
        for (int i = 0; i < c.start; ++i) {
            obj->incRefCount();
        }
        EXPECT_EQ(obj->decRefCount(), c.returned) << "start " << c.start;
        EXPECT_EQ(deaths, c.deleted ? 1 : 0) << "start " << c.start;
        if (!c.deleted) {
            EXPECT_EQ(obj->getRefCount(), c.start == 0 ? 0 : c.start - 1);
            // Release what is left so the object goes away.
            while (obj->getRefCount() > 1) {
                obj->decRefCount();
            }
            if (obj->getRefCount() == 0) {
                obj->incRefCount();
            }
            EXPECT_EQ(obj->decRefCount(), 0);
            EXPECT_EQ(deaths, 1);
        }
    }
}

TEST(RefCountedObjectOwner, TakesOverOneReferenceAndReleasesIt) {
    int deaths = 0;
    SharedProbe* obj = new SharedProbe(&deaths);
    obj->incRefCount();
    obj->incRefCount();
    RefCountedObjectOwner* owner = RefCountedObjectOwner::createNew(obj);
    ASSERT_NE(owner, nullptr);
    EXPECT_EQ(obj->getRefCount(), 2);  // createNew adds no reference
    EXPECT_EQ(owner->getHeapCapacity(), 0u);
    ZavoraObject::deleteObject(owner);
    EXPECT_EQ(obj->getRefCount(), 1);
    EXPECT_EQ(deaths, 0);

    // The last holder's release deletes the shared object.
    RefCountedObjectOwner* last = RefCountedObjectOwner::createNew(obj);
    ASSERT_NE(last, nullptr);
    ZavoraObject::deleteObject(last);
    EXPECT_EQ(deaths, 1);
}

TEST(UseCountedObject, CountNeverGoesBelowZero) {
    UseCountedObject u;
    EXPECT_EQ(u.getUseCount(), 0);
    u.decUseCount();
    EXPECT_EQ(u.getUseCount(), 0);
    u.incUseCount();
    u.incUseCount();
    u.decUseCount();
    EXPECT_EQ(u.getUseCount(), 1);
    u.decUseCount();
    u.decUseCount();
    EXPECT_EQ(u.getUseCount(), 0);
}

TEST(WeakPtr, NewPointerHasOneReferenceAndClearsTarget) {
    int target = 5;
    _zvWeakPtr* wp = _zvWeakPtr::createNew(&target);
    ASSERT_NE(wp, nullptr);
    EXPECT_EQ(wp->getRefCount(), 1);
    void* t = wp->lockPtr();
    EXPECT_EQ(t, &target);
    // Recursive: a user may re-enter the weak pointer while holding it.
    EXPECT_EQ(wp->lockPtr(), &target);
    wp->unlockPtr();
    wp->unlockPtr();
    wp->setPtr(nullptr);
    EXPECT_EQ(wp->lockPtr(), nullptr);
    EXPECT_EQ(wp->decRefCount(), 0);
}

// The holder of the last reference may delete the target itself.
TEST(WeakPtr, LastHolderDeletesTarget) {
    int deaths = 0;
    Probe* target = new Probe(&deaths);
    _zvWeakPtr* wp = _zvWeakPtr::createNew(target);
    ASSERT_NE(wp, nullptr);
    wp->incRefCount();                // a second party
    EXPECT_EQ(wp->decRefCount(), 1);  // the owner lets go

    ASSERT_EQ(wp->getRefCount(), 1);
    void* t = wp->lockPtr();
    ASSERT_EQ(t, target);
    wp->setPtr(nullptr);
    ZavoraObject::deleteObject(static_cast<Probe*>(t));
    wp->unlockPtr();
    EXPECT_EQ(wp->decRefCount(), 0);
    EXPECT_EQ(deaths, 1);
}

TEST(Holders, ObjectOwnerFreesOrHandsOn) {
    int deaths = 0;
    {
        ObjectOwner owner;
        owner.m_obj = new Probe(&deaths);
    }
    EXPECT_EQ(deaths, 1);

    Probe* kept = new Probe(&deaths);
    {
        ObjectOwner owner(kept);
        owner.m_obj = nullptr;  // hand the object on
    }
    EXPECT_EQ(deaths, 1);
    ZavoraObject::deleteObject(kept);
    EXPECT_EQ(deaths, 2);
}

TEST(Holders, ByteArrayOwnerAndOptThreadSafeRelease) {
    // Leaks here would be reported by the address sanitizer.
    {
        ByteArrayOwner empty;
        ByteArrayOwner owner(allocBytes(100));
        ASSERT_NE(owner.m_bytes, nullptr);
        ByteArrayOwner later;
        later.m_bytes = allocBytes(10);
    }
    {
        OptThreadSafe unguarded;
        EXPECT_EQ(unguarded.m_critSec, nullptr);
        OptThreadSafe guarded;
        guarded.m_critSec = ZavoraCritSec::createNew();
        ASSERT_NE(guarded.m_critSec, nullptr);
    }
}

// Returns early while the flag is set; the flag must be false afterwards.
bool runWithFlag(bool* flag, bool returnEarly, bool* sawFlag) {
    ResetToFalse guard(flag);
    *sawFlag = *flag;
    if (returnEarly) {
        return false;
    }
    return true;
}

TEST(Holders, ResetToFalseOnEveryReturnPath) {
    for (bool early : {false, true}) {
        bool flag = false;
        bool saw = false;
        runWithFlag(&flag, early, &saw);
        EXPECT_TRUE(saw);
        EXPECT_FALSE(flag);
    }
}

TEST(ZavoraQSorter, CompareStringBuffersModes) {
    StringBuffer a("apple");
    StringBuffer b("banana");
    StringBuffer a2("apple");
    StringBuffer* pa = &a;
    StringBuffer* pb = &b;
    StringBuffer* pa2 = &a2;
    StringBuffer* none = nullptr;
    ZavoraQSorter sorter;

    EXPECT_LT(sorter.compare(1, &pa, &pb), 0);
    EXPECT_GT(sorter.compare(2, &pa, &pb), 0);
    EXPECT_GT(sorter.compare(1, &pb, &pa), 0);
    EXPECT_EQ(sorter.compare(1, &pa, &pa2), 0);
    EXPECT_EQ(sorter.compare(2, &pa, &pa2), 0);
    EXPECT_EQ(sorter.compare(3, &pa, &pb), 0);
    EXPECT_EQ(sorter.compare(0, &pa, &pb), 0);
    EXPECT_EQ(sorter.compare(1, &pa, &none), 0);
    EXPECT_EQ(sorter.compare(1, nullptr, &pb), 0);
    EXPECT_EQ(ZavoraQSorter::compareStringBuffers(1, &pa, nullptr), 0);

    // Sorting StringBuffer cells ascending and descending.
    StringBuffer c("cherry");
    StringBuffer* cells[] = {&c, &a, &b};
    quickSort(cells, 3, sizeof(StringBuffer*), 1, &sorter);
    EXPECT_STREQ(cells[0]->getString(), "apple");
    EXPECT_STREQ(cells[2]->getString(), "cherry");
    quickSort(cells, 3, sizeof(StringBuffer*), 2, &sorter);
    EXPECT_STREQ(cells[0]->getString(), "cherry");
    EXPECT_STREQ(cells[2]->getString(), "apple");
}

}  // namespace
}  // namespace zavora
