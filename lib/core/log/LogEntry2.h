#pragma once
// One node of the recording log's tree.

#include <cstdint>

#include "core/base/ZavoraObject.h"
#include "core/text/StringBuffer.h"

namespace zavora {

class ExtPtrArray;
class StringBuffer;

// A context (with children), an error, an information line, a named value or
// a raw XML line. Every operation first tests the object mark and the alive
// byte and does nothing (false, no output) when either fails.
class LogEntry2 : public ZavoraObject {
public:
    // A context holds at most this many children; more are dropped.
    static constexpr int32_t kMaxChildren = 10000;

    LogEntry2() = default;
    // Marks every child detached and deletes it, then the list, tag and text.
    ~LogEntry2() override;
    LogEntry2(const LogEntry2&) = delete;
    LogEntry2& operator=(const LogEntry2&) = delete;

    // A new information entry without text; null when memory runs out.
    static LogEntry2* createNew();

    // Makes this a context named `name`: empties (or creates) the child list,
    // copies the name, drops the text; when timed, records the tick count.
    // True when both the tag and the list exist.
    bool initContext(const char* name, bool timed);
    bool initError(const char* text);
    bool initInfo(const char* text);
    bool initXml(const char* text);
    bool initNameValue(const char* name, const char* value);

    // True for a context with fewer than kMaxChildren children.
    bool canAddChild() const;
    // Appends a detached valid entry and marks it attached; false otherwise.
    bool addChild(LogEntry2* entry);
    // For a timed context: the elapsed milliseconds since entry (0 when the
    // tick count is not above the start), which replace the start time and
    // become final. Untimed: 0, nothing changes.
    uint32_t finishElapsed();
    // Removes and deletes the last child when it is a context without children.
    void pruneEmptyLastChild();

    // Renderings appended to out.
    void renderText(StringBuffer& out, int32_t depth) const;
    void renderHtml(StringBuffer& out) const;
    void renderXml(StringBuffer& out, int32_t depth) const;

    bool isAlive() const { return isValidObject() && m_alive == 'i'; }
    char getKind() const { return m_kind; }
    char getAttached() const { return m_attached; }
    void setAttached(char a) { m_attached = a; }
    int32_t numChildren() const;
    // The child at the index, or null.
    LogEntry2* childAt(int32_t index) const;
    const StringBuffer* getTag() const { return m_hasTag ? &m_tag : nullptr; }
    const StringBuffer* getText() const { return m_hasText ? &m_text : nullptr; }
    uint32_t getTime() const { return m_time; }
    bool isTimeFinal() const { return m_timeFinal; }

    // Deletes an entry: marks it detached first.
    static void deleteEntry(LogEntry2* entry);

private:
    void dropStrings();
    void deleteChildren();
    // The elapsed time shown after a context name, or 0 when none is shown.
    uint32_t shownMs() const;
    // The one walk of the three renderings: which entries are shown, in
    // which order and at which depth; Format (LogEntry2.cpp) writes each.
    template <class Format>
    void render(StringBuffer& out, int32_t depth) const;

    ExtPtrArray* m_children = nullptr;
    uint32_t m_time = 0;
    bool m_timeFinal = false;
    char m_attached = 'o';
    char m_alive = 'i';
    char m_kind = 'I';
    // The tag and text live in the entry (one allocation per entry, most
    // texts fitting the inline buffer); the flags tell whether each is set.
    bool m_hasTag = false;
    bool m_hasText = false;
    StringBuffer m_tag;
    StringBuffer m_text;
};

}  // namespace zavora
