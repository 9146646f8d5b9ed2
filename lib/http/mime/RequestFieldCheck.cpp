/*
 * Refuses caller text that would break the lines of a request head, before that text is written.
 * The checkRequestField overloads reduce their arguments to pointer and length and share one
 * routine, which tests the name as a token and then scans the value. Methods pass the same token
 * test, while request targets are scanned for control characters and, in the separate query, for
 * blanks. A refusal is logged as one error and returned as false; nothing is altered or repaired,
 * and no state is kept between calls.
 */
#include "http/mime/RequestFieldCheck.h"

#include <cstring>

#include "core/log/LogBase.h"
#include "core/text/AsciiChar.h"
#include "core/text/StringBuffer.h"

namespace zavora {

namespace {

bool holdsLineBreakOrNul(const char* p, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        if (p[i] == '\r' || p[i] == '\n' || p[i] == '\0') {
            return true;
        }
    }
    return false;
}

// The name as the message shows it: bytes outside printable ASCII as \xHH,
// so that the log line itself is not broken by what it reports.
void appendShownName(const char* p, uint32_t n, StringBuffer& out) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (uint32_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(p[i]);
        // A name made of X and a carriage return is shown as X\x0D. Bytes from 0x80 up are escaped
        // too.
        if (c >= 0x20 && c < 0x7F) {
            out.appendChar(static_cast<char>(c));
        } else {
            out.append("\\x");
            out.appendChar(kHex[c >> 4]);
            out.appendChar(kHex[c & 0x0F]);
        }
    }
}

bool check(const char* name, uint32_t nameLen, const char* value, uint32_t valueLen,
           LogBase& log) {
    StringBuffer msg;
    // The name is tested first because the message for a bad value prints it unescaped, which
    // needs a name already known to be a token.
    if (!isHttpToken(name, nameLen)) {
        msg.append("Refused the request header field name \"");
        appendShownName(name, nameLen, msg);
        msg.append("\": a field name holds token characters only.");
    } else if (holdsLineBreakOrNul(value, valueLen)) {
        msg.append("Refused the ");
        msg.appendN(name, nameLen);
        msg.append(" request header: its value holds a CR, LF or NUL character.");
    } else {
        return true;
    }
    log.logError(msg.getString());
    return false;
}

}  // namespace

bool isHttpToken(const char* text, uint32_t n) {
    if (text == nullptr || n == 0) {
        return false;
    }
    for (uint32_t i = 0; i < n; ++i) {
        // The cast keeps bytes from 0x80 up from being passed as negative numbers where char is
        // signed.
        if (!asciiIsTokenChar(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    return true;
}

// The lengths come from the buffers, so a NUL inside the text is seen. The overloads taking a
// plain C string measure that string with strlen and end at its first NUL.
bool checkRequestField(const StringBuffer& name, const StringBuffer& value, LogBase& log) {
    return check(name.getString(), name.getSize(), value.getString(), value.getSize(), log);
}

bool checkRequestField(const char* name, const StringBuffer& value, LogBase& log) {
    return check(name, static_cast<uint32_t>(strlen(name)), value.getString(), value.getSize(),
                 log);
}

bool checkRequestField(const char* name, const char* value, LogBase& log) {
    // A null value is checked as an empty one and passes; name must not be null, as strlen reads
    // it.
    const char* v = value == nullptr ? "" : value;
    return check(name, static_cast<uint32_t>(strlen(name)), v, static_cast<uint32_t>(strlen(v)),
                 log);
}

namespace {

// What would break the request line in the n bytes: 'c' for a control
// character, 'b' for a blank (when not allowed), 0 for nothing.
char targetFault(const char* p, size_t n, bool blankAllowed) {
    // A blank is only remembered and the scan goes on, so a control character further along still
    // decides the result.
    char fault = 0;
    for (size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(p[i]);
        if (c < 0x20 || c == 0x7F) {
            return 'c';
        }
        if (c == ' ' && !blankAllowed) {
            fault = 'b';
        }
    }
    return fault;
}

bool refuseTarget(const char* part, char fault, LogBase& log) {
    StringBuffer msg("Refused the request target: its ");
    msg.append(part);
    msg.append(fault == 'c' ? " holds a control character." : " holds a blank.");
    log.logError(msg.getString());
    return false;
}

}  // namespace

// For path "/a b?c d" the first 4 bytes are checked as the path and "c d" as its query, and both
// pass. The same "c d" given as query is refused for its blank.
bool checkRequestTarget(const char* path, const char* query, LogBase& log) {
    const char* p = path == nullptr ? "" : path;
    const char* mark = strchr(p, '?');
    const size_t pathLen = mark != nullptr ? static_cast<size_t>(mark - p) : strlen(p);
    if (const char fault = targetFault(p, pathLen, true)) {
        return refuseTarget("path", fault, log);
    }
    if (mark != nullptr) {
        if (const char fault = targetFault(mark + 1, strlen(mark + 1), true)) {
            return refuseTarget("query", fault, log);
        }
    }
    if (query != nullptr) {
        if (const char fault = targetFault(query, strlen(query), false)) {
            return refuseTarget("query", fault, log);
        }
    }
    return true;
}

// A null method is treated as empty, and an empty one is not a token, so both are refused.
bool checkRequestMethod(const char* verb, LogBase& log) {
    const char* v = verb == nullptr ? "" : verb;
    const auto n = static_cast<uint32_t>(strlen(v));
    if (isHttpToken(v, n)) {
        return true;
    }
    StringBuffer msg("Refused the request method \"");
    appendShownName(v, n, msg);
    msg.append("\": a method holds token characters only.");
    log.logError(msg.getString());
    return false;
}

}  // namespace zavora
