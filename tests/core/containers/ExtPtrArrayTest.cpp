/*
 * Checks how the pointer and integer arrays grow, treat bad indexes, sort and give up their items,
 * and then how StringPair and _zvParamSet behave. Ownership is made visible by counting: Tracked
 * and Shared add one to an int of the test when they are destroyed, and the test compares that
 * number with what the array should have deleted. In the plain array two flags decide this,
 * m_deleteItems and m_borrowed, while the reference-counted array takes over one reference for
 * each item. A stack object must therefore never be left in an array that deletes its items.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/base/RefCountedObject.h"
#include "core/base/ZavoraInt.h"
#include "core/base/ZavoraQSorter.h"
#include "core/containers/ExtIntArray.h"
#include "core/containers/ExtPtrArray.h"
#include "core/containers/ExtPtrArrayRc.h"
#include "core/containers/ExtPtrArraySb.h"
#include "core/containers/StringPair.h"
#include "core/containers/zvParamSet.h"
#include "core/text/StringBuffer.h"
#include "support/RecordingLog.h"

namespace {

using zavora::ExtIntArray;
using zavora::ExtPtrArray;
using zavora::ExtPtrArrayRc;
using zavora::ExtPtrArraySb;
using zavora::StringBuffer;
using zavora::ZavoraObject;

// Counts its destructions so tests can tell which items an array deleted.
struct Tracked : zavora::NonRefCountedObj {
    explicit Tracked(int v, int* counter) : value(v), deaths(counter) {}
    // Writes through a pointer to the test's counter, so the counter has to outlive the object;
    // the tests declare it first for that reason.
    ~Tracked() override { ++*deaths; }
    // Clears the validity mark, as a destroyed object would have it.
    void breakMark() { m_objMagic = 0; }
    // Called before a broken object is destroyed, so that its destructor runs with a valid mark.
    void restoreMark() { m_objMagic = kMark; }
    int value;
    int* deaths;
};

// The cast is right only because these tests store nothing but Tracked items. A null slot, an
// index out of range and an item without its mark all give -1, which no test uses as a value.
int valueAt(const ExtPtrArray& a, int32_t i) {
    auto* t = static_cast<Tracked*>(a.elementAt(i));
    return t != nullptr ? t->value : -1;
}

// A full array grows by its step, and the step then becomes the new capacity, so the size doubles.
// The 6th item makes 5 + 5 = 10 with step 10, and the 11th makes 10 + 10 = 20 with step 20.
TEST(ExtPtrArray, GrowthStepFollowsCapacity) {
    int deaths = 0;
    ExtPtrArray a;
    a.m_deleteItems = true;
    EXPECT_EQ(a.getCapacity(), 0u);
    EXPECT_EQ(a.getGrowBy(), 5u);
    // (items appended, capacity, step) after each append.
    struct Step {
        int items;
        uint32_t capacity;
        uint32_t step;
    };
    const Step steps[] = {{1, 5, 5},    {5, 5, 5},    {6, 10, 10},  {10, 10, 10},
                          {11, 20, 20}, {21, 40, 40}, {41, 80, 80}, {81, 160, 160}};
    int appended = 0;
    for (const Step& s : steps) {
        while (appended < s.items) {
            ASSERT_TRUE(a.appendObject(new Tracked(appended, &deaths)));
            ++appended;
        }
        EXPECT_EQ(a.getSize(), s.items);
        EXPECT_EQ(a.getCapacity(), s.capacity) << s.items << " items";
        EXPECT_EQ(a.getGrowBy(), s.step) << s.items << " items";
    }
    for (int i = 0; i < appended; ++i) {
        EXPECT_EQ(valueAt(a, i), i);
    }
    a.removeAllObjects();
    EXPECT_EQ(deaths, appended);
    EXPECT_EQ(a.getSize(), 0);
    EXPECT_EQ(a.getCapacity(), 160u);  // the slots stay allocated
}

TEST(ExtPtrArray, InsertAtClampsTheIndex) {
    int deaths = 0;
    ExtPtrArray a;
    a.m_deleteItems = true;
    // (index, value) inserted in order, then the expected order.
    const std::pair<int32_t, int> inserts[] = {{0, 1}, {-3, 0}, {99, 3}, {2, 2}, {1, 9}};
    // A negative index inserts at the front and one past the end appends. The array goes from 1 to
    // 0 1, then 0 1 3, then 0 1 2 3, and the last insert at 1 gives 0 9 1 2 3.
    for (const auto& [index, value] : inserts) {
        ASSERT_TRUE(a.insertAt(index, new Tracked(value, &deaths)));
    }
    std::vector<int> got;
    for (int32_t i = 0; i < a.getSize(); ++i) {
        got.push_back(valueAt(a, i));
    }
    EXPECT_EQ(got, (std::vector<int>{0, 9, 1, 2, 3}));
}

TEST(ExtPtrArray, SetAtFillsWithNullSlots) {
    int deaths = 0;
    ExtPtrArray a;
    a.m_deleteItems = true;
    auto* t = new Tracked(7, &deaths);
    // Setting past the end extends the array to index + 1 items, and the gap of seven slots must
    // be null rather than uninitialised.
    ASSERT_TRUE(a.setAt(7, t));
    EXPECT_EQ(a.getSize(), 8);
    for (int32_t i = 0; i < 7; ++i) {
        EXPECT_EQ(a.elementAt(i), nullptr);
    }
    EXPECT_EQ(a.elementAt(7), t);
    EXPECT_FALSE(a.setAt(-1, t));
    // Replacing does not delete the previous item.
    Tracked keep(1, &deaths);
    ASSERT_TRUE(a.setAt(7, &keep));
    EXPECT_EQ(deaths, 0);
    // The array deletes its items, so the stack object has to leave it again before the array is
    // cleared or destroyed.
    a.setAt(7, t);
    // Slots left behind by removeAllNoDelete read as null once reused.
    a.removeAllNoDelete();
    // The size is 0 again, but the slots are still allocated. Extending to 3 must null slots 0 and
    // 1 afresh instead of trusting what they held before.
    ASSERT_TRUE(a.setAt(2, nullptr));
    EXPECT_EQ(a.elementAt(0), nullptr);
    EXPECT_EQ(a.elementAt(1), nullptr);
    // removeAllNoDelete gave up the item without destroying it, so the test owns it again.
    delete t;
}

TEST(ExtPtrArray, RemoveAndAccessors) {
    int deaths = 0;
    ExtPtrArray a;
    a.m_deleteItems = true;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(a.appendObject(new Tracked(i, &deaths)));
    }
    EXPECT_EQ(a.elementAt(-1), nullptr);
    EXPECT_EQ(a.elementAt(4), nullptr);
    EXPECT_EQ(a.removeAt(4), nullptr);
    EXPECT_EQ(static_cast<Tracked*>(a.lastElement())->value, 3);

    // Removal passes ownership to the caller even when the array deletes its items, hence the
    // unique_ptr. The items 0 1 2 3 become 0 2 3, and pop then takes the 3.
    std::unique_ptr<ZavoraObject> taken(a.removeAt(1));
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(static_cast<Tracked*>(taken.get())->value, 1);
    EXPECT_EQ(a.getSize(), 3);
    EXPECT_EQ(valueAt(a, 1), 2);
    std::unique_ptr<ZavoraObject> popped(a.pop());
    EXPECT_EQ(static_cast<Tracked*>(popped.get())->value, 3);
    EXPECT_EQ(a.getSize(), 2);
    // Still zero because both removed objects are alive in their unique_ptrs; the array must not
    // have deleted them on the way out.
    EXPECT_EQ(deaths, 0);

    ExtPtrArray empty;
    EXPECT_EQ(empty.pop(), nullptr);
    EXPECT_EQ(empty.lastElement(), nullptr);
}

TEST(ExtPtrArray, ObjectsWithoutTheMarkAreRefusedAndHidden) {
    int deaths = 0;
    ExtPtrArray a;
    Tracked ok(1, &deaths);
    Tracked broken(2, &deaths);
    broken.breakMark();
    // A refused object is not stored and stays with the caller, whichever of the three ways in was
    // tried.
    EXPECT_FALSE(a.appendObject(&broken));
    EXPECT_FALSE(a.insertAt(0, &broken));
    EXPECT_FALSE(a.setAt(0, &broken));
    EXPECT_EQ(a.getSize(), 0);
    ASSERT_TRUE(a.appendObject(nullptr));  // null items are allowed
    ASSERT_TRUE(a.appendObject(&ok));
    ok.breakMark();
    // A stored item that lost its mark reads as null and is removed as null.
    EXPECT_EQ(a.elementAt(1), nullptr);
    EXPECT_EQ(a.lastElement(), nullptr);
    // The slot goes away although null is returned, as the size falling from 2 to 1 shows. Null
    // alone therefore does not tell a caller that nothing was removed.
    EXPECT_EQ(a.removeAt(1), nullptr);
    EXPECT_EQ(a.getSize(), 1);
    ok.restoreMark();
    broken.restoreMark();
}

TEST(ExtPtrArray, FlagsDecideWhatIsDeleted) {
    int deaths = 0;
    {
        ExtPtrArray plain;  // a new array owns nothing
        Tracked t(0, &deaths);
        ASSERT_TRUE(plain.appendObject(&t));
    }
    EXPECT_EQ(deaths, 1);  // only t's own destruction
    deaths = 0;
    {
        ExtPtrArray owning;
        owning.m_deleteItems = true;
        ASSERT_TRUE(owning.appendObject(new Tracked(0, &deaths)));
        ASSERT_TRUE(owning.appendObject(new Tracked(1, &deaths)));
    }
    EXPECT_EQ(deaths, 2);
    deaths = 0;
    Tracked b1(0, &deaths);
    {
        ExtPtrArray borrowed;
        borrowed.m_deleteItems = true;
        // m_borrowed overrides m_deleteItems. The item is added twice so that both
        // removeAllObjects and the destructor are shown to spare it.
        borrowed.m_borrowed = true;
        ASSERT_TRUE(borrowed.appendObject(&b1));
        borrowed.removeAllObjects();
        EXPECT_EQ(borrowed.getSize(), 0);
        ASSERT_TRUE(borrowed.appendObject(&b1));
    }
    EXPECT_EQ(deaths, 0);
}

TEST(ExtPtrArray, TransferFromMovesMarkedItemsAndBorrowedFlag) {
    int deaths = 0;
    ExtPtrArray src;
    src.m_borrowed = true;
    Tracked a0(0, &deaths);
    Tracked a1(1, &deaths);
    Tracked bad(2, &deaths);
    ASSERT_TRUE(src.appendObject(&a0));
    ASSERT_TRUE(src.appendObject(&bad));
    ASSERT_TRUE(src.appendObject(&a1));
    // The mark is cleared only after the append, since appendObject would have refused the object.
    bad.breakMark();
    ExtPtrArray dst;
    Tracked d(9, &deaths);
    ASSERT_TRUE(dst.appendObject(&d));
    // Items are added after those already in dst, in source order, and the unmarked one is
    // dropped: 9, then 0 and 1. The source ends empty even so, and its borrowed flag comes along,
    // so dst will not delete these stack objects.
    ASSERT_TRUE(dst.transferFrom(src));
    EXPECT_EQ(src.getSize(), 0);
    EXPECT_TRUE(dst.m_borrowed);
    ASSERT_EQ(dst.getSize(), 3);
    EXPECT_EQ(valueAt(dst, 0), 9);
    EXPECT_EQ(valueAt(dst, 1), 0);
    EXPECT_EQ(valueAt(dst, 2), 1);
    EXPECT_EQ(deaths, 0);
    bad.restoreMark();
}

TEST(ExtPtrArraySb, SortLogAndRemoveAll) {
    ExtPtrArraySb a;
    for (const char* s : {"pear", "apple", "Zebra", "fig"}) {
        ASSERT_TRUE(a.appendSb(StringBuffer::createNewSbStr(s)));
    }
    // True sorts ascending by byte value, so the capital Z (0x5A) comes before every lower-case
    // letter.
    a.sortSb(true);
    std::vector<std::string> got;
    for (int32_t i = 0; i < a.getSize(); ++i) {
        got.emplace_back(a.sbAt(i)->getString());
    }
    EXPECT_EQ(got, (std::vector<std::string>{"Zebra", "apple", "fig", "pear"}));
    a.sortSb(false);
    EXPECT_STREQ(a.sbAt(0)->getString(), "pear");
    EXPECT_EQ(a.sbAt(4), nullptr);

    // The null entry must be skipped when logging: five items, four lines.
    ASSERT_TRUE(a.appendSb(nullptr));
    zvtest::RecordingLog log;
    a.logStrings(log, "name");
    EXPECT_EQ(log.text(),
              "data: name = pear\ndata: name = fig\ndata: name = apple\ndata: name = Zebra");
    a.removeAllSbs();  // ASan reports any buffer left behind
    EXPECT_EQ(a.getSize(), 0);
}

// A shared object whose destruction is observable.
struct Shared : zavora::RefCountedObject {
    explicit Shared(int* counter) : deaths(counter) {}
    // Runs when the last reference is released, which is how the tests see that a release really
    // took place.
    ~Shared() override { ++*deaths; }
    int* deaths;
};

TEST(ExtPtrArrayRc, ReferencesPassInAndOutUnchanged) {
    int deaths = 0;
    auto* s = new Shared(&deaths);
    // A new object starts with a count of zero, so each holder has to be counted explicitly.
    s->incRefCount();  // the creator's reference
    s->incRefCount();  // one for the array
    {
        ExtPtrArrayRc a;
        EXPECT_FALSE(a.appendRc(nullptr));
        ASSERT_TRUE(a.appendRc(s));
        // appendRc does not add a reference but takes over the one the caller made for it. A
        // caller that wants to keep using the object needs its own.
        EXPECT_EQ(s->getRefCount(), 2);
        EXPECT_EQ(a.getSize(), 1);
        EXPECT_EQ(a.elementAtRc(0), s);
        EXPECT_EQ(a.elementAtRc(1), nullptr);
        EXPECT_EQ(s->getRefCount(), 2);
        // Removal hands the array's reference to the caller: no change.
        EXPECT_EQ(a.removeAtRc(0), s);
        EXPECT_EQ(s->getRefCount(), 2);
        EXPECT_EQ(a.removeAtRc(0), nullptr);
        // Put it back; the array's destruction releases that reference.
        ASSERT_TRUE(a.appendRc(s));
    }
    // The array's destructor released one reference, 2 to 1, and the creator's remaining one keeps
    // the object alive.
    EXPECT_EQ(s->getRefCount(), 1);
    EXPECT_EQ(deaths, 0);
    s->decRefCount();
    EXPECT_EQ(deaths, 1);
}

TEST(ExtPtrArrayRc, LockedRemoveAllReleasesEveryReference) {
    int deaths = 0;
    ExtPtrArrayRc a;
    a.m_critSec = zavora::ZavoraCritSec::createNew();
    ASSERT_NE(a.m_critSec, nullptr);
    for (int i = 0; i < 7; ++i) {
        auto* s = new Shared(&deaths);
        // This single reference goes to the array, so the test must not use the object after
        // removeAllObjects takes the count to zero.
        s->incRefCount();
        ASSERT_TRUE(a.appendRc(s));
    }
    a.removeAllObjects();
    EXPECT_EQ(a.getSize(), 0);
    EXPECT_EQ(deaths, 7);
}

TEST(StringPair, MembersAreMadeOnDemand) {
    std::unique_ptr<zavora::StringPair> p(zavora::StringPair::createNew("name", ""));
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->getKey(), "name");
    EXPECT_STREQ(p->getValue(), "");
    // An empty value still yields a buffer. It is the pair's own storage, so text appended to it
    // shows in getValue, and later calls return the same pointer.
    StringBuffer* v = p->getValueBuf();
    ASSERT_NE(v, nullptr);
    ASSERT_TRUE(v->append("value"));
    EXPECT_STREQ(p->getValue(), "value");
    EXPECT_EQ(p->getValueBuf(), v);
    std::unique_ptr<zavora::StringPair> n(zavora::StringPair::createNew(nullptr, nullptr));
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(n->getKey(), "");
}

TEST(ParamSet, AddFindRemoveAndSort) {
    zavora::_zvParamSet ps;
    EXPECT_FALSE(ps.addParam(nullptr, "v", false));
    ASSERT_TRUE(ps.addParam("b", "1", false));
    ASSERT_TRUE(ps.addParam("a", "2", false));
    ASSERT_TRUE(ps.addParam("b", "3", false));  // replaces
    EXPECT_EQ(ps.getNumParams(), 2);
    EXPECT_STREQ(ps.paramAt(ps.findParam("b"))->getValue(), "3");
    ASSERT_TRUE(ps.addParam("a", "4", true));  // duplicate kept
    EXPECT_EQ(ps.getNumParams(), 3);
    // Replacing removes the old entry and appends the new one, so b moved behind a. The list is
    // now a=2, b=3, a=4, and findParam returns the first match.
    EXPECT_EQ(ps.findParam("a"), 0);
    EXPECT_STREQ(ps.paramAt(0)->getValue(), "2");
    EXPECT_EQ(ps.findParam("c"), -1);
    EXPECT_EQ(ps.findParam(nullptr), -1);

    ASSERT_TRUE(ps.addParam("c", "5", true));
    // The set itself is the comparer, and the number selects the order: 11 sorts keys descending
    // and 10 ascending.
    ps.m_params.sortWith(11, &ps);
    std::string order;
    for (int32_t i = 0; i < ps.getNumParams(); ++i) {
        order += ps.paramAt(i)->getKey();
    }
    EXPECT_EQ(order, "cbaa");
    ps.m_params.sortWith(10, &ps);
    EXPECT_STREQ(ps.paramAt(0)->getKey(), "a");
    EXPECT_STREQ(ps.paramAt(3)->getKey(), "c");
    // Null items must give 0 here and not be dereferenced.
    EXPECT_EQ(ps.compare(12, nullptr, nullptr), 0);

    EXPECT_FALSE(ps.removeParam(nullptr, true));
    // With false only the first match goes, so the second a is still found; with true all matches
    // go. An absent name counts as success, and only a null name fails.
    EXPECT_TRUE(ps.removeParam("a", false));
    EXPECT_EQ(ps.findParam("a"), 0);
    EXPECT_TRUE(ps.removeParam("a", true));
    EXPECT_EQ(ps.findParam("a"), -1);
    EXPECT_TRUE(ps.removeParam("zz", true));
    ps.removeAllParams();
    EXPECT_EQ(ps.getNumParams(), 0);
}

TEST(ExtIntArray, GrowthAndAccess) {
    ExtIntArray a;
    EXPECT_EQ(a.getGrowBy(), 50);
    ASSERT_TRUE(a.append(0));
    EXPECT_EQ(a.getCapacity(), 50);
    for (int32_t i = 1; i < 50; ++i) {
        ASSERT_TRUE(a.append(i));
    }
    EXPECT_EQ(a.getCapacity(), 50);
    // Growth adds the step and then sets the step to the new capacity: 50 + 50 = 100 for the 51st
    // value, and 100 + 100 = 200 for the 101st.
    ASSERT_TRUE(a.append(50));
    EXPECT_EQ(a.getCapacity(), 100);
    EXPECT_EQ(a.getGrowBy(), 100);
    for (int32_t i = 51; i <= 100; ++i) {
        ASSERT_TRUE(a.append(i));
    }
    EXPECT_EQ(a.getCapacity(), 200);
    for (int32_t i = 0; i <= 100; ++i) {
        ASSERT_EQ(a.elementAt(i), i);
    }
    // An index out of range reads as 0, which is also a valid stored value, so callers have to
    // compare with getSize() to tell them apart. The same holds for pop on an empty array.
    EXPECT_EQ(a.elementAt(-1), 0);
    EXPECT_EQ(a.elementAt(101), 0);
    EXPECT_EQ(a.firstIndexOf(42), 42);
    EXPECT_EQ(a.firstIndexOf(-5), -1);
    a.removeAt(0);
    EXPECT_EQ(a.elementAt(0), 1);
    // An index past the end is ignored; only the removal at 0 took the size from 101 to 100.
    a.removeAt(1000);
    EXPECT_EQ(a.getSize(), 100);
    EXPECT_EQ(a.pop(), 100);
    EXPECT_EQ(a.getSize(), 99);
    a.clear();
    EXPECT_EQ(a.getSize(), 0);
    EXPECT_EQ(a.getCapacity(), 200);
    EXPECT_EQ(a.pop(), 0);

    ExtIntArray b;
    EXPECT_EQ(b.pop(), 0);
    EXPECT_EQ(b.elementAt(0), 0);
    ASSERT_TRUE(b.initialize(0, 3));
    // The requested capacity of 0 is raised to 2, so the third append is the first to grow the
    // array: 2 + 4 = 6.
    EXPECT_EQ(b.getCapacity(), 2);
    ASSERT_TRUE(b.append(1));
    ASSERT_TRUE(b.append(2));
    ASSERT_TRUE(b.append(3));  // the step of 3 is raised to 4
    EXPECT_EQ(b.getCapacity(), 6);
}

}  // namespace
