#pragma once
// A JSON object: an ordered list of members.

#include <cstdint>

#include "doc/json/JsonList.h"
#include "doc/json/zvJsonBase.h"

namespace zavora {

class LogBase;
class StringBuffer;
struct _zvJsonEmitParams;

// Members keep insertion order; duplicate names are kept (lookups find the
// first). The member list is null until the first member is added, which the
// emitter shows: an object whose list was never made is always written "{}".
class _zvJsonObject : public _zvJsonBase {
public:
    _zvJsonObject() : _zvJsonBase(kJsonNodeObject) {}
    ~_zvJsonObject();

    // Null when memory runs out.
    static _zvJsonObject* createNew(_zvJsonDoc* doc);

    // Deletes the member list with its members and puts a new empty list in
    // its place; true (the list needs no allocation).
    bool clearMembers();
    // Makes the member list when missing; true.
    bool ensureMembers();
    // Appends a member (taking it); false for null or when the list cannot grow.
    bool appendMember(class _zvJsonMember* member);
    // Index of the first member whose stored name equals `name` byte for
    // byte; -1 when none or there is no member list.
    int32_t findMember(const StringBuffer& name) const;
    int32_t findMemberN(const char* name, uint32_t n) const;
    int32_t getNumMembers() const;
    class _zvJsonMember* getMember(int32_t index) const;

    // Resolves a JSON path from this object (see zvJsonObject_Path.cpp).
    // createKind says what a missing last member becomes (0 empty string,
    // 1 empty array, 2 empty object); mode: 0 get (the last member's value,
    // or the object when that value is an object), 1 the value, 2 remove the
    // member (null returned). Null on failure, the reason in the log.
    _zvJsonBase* navigatePath(const char* path, char delim, bool create, int createKind, int mode,
                              int32_t i, int32_t j, int32_t k, LogBase& log);

    // Appends the object as JSON text; false when a write fails or the tree
    // is incomplete (what this call wrote is then cut off again).
    bool emitObject(StringBuffer& out, _zvJsonEmitParams& params) const;

    // The member list, made on first use (an object whose list was never made
    // is written "{}" even indented); never fails.
    JsonList* memberList() {
        if (m_members == nullptr) {
            m_list = JsonList{nullptr, 0, 0};
            m_members = &m_list;
        }
        return m_members;
    }
    // Deletes the members and frees the slots; the object is then without
    // member list. `dropping` as for listFreeSlots.
    void dropMemberList(const JsonArena* dropping = nullptr);

    // Owns its members: null until the list is made, then the object's own
    // list below (kept beside the pointer, so that reading the members of an
    // object touches no other block).
    JsonList* m_members = nullptr;
    JsonList m_list = {nullptr, 0, 0};
};

// Appends the element list as a JSON array (null list: "[]").
bool emitJsonArray(const JsonList* elements, StringBuffer& out, _zvJsonEmitParams& params);

}  // namespace zavora
