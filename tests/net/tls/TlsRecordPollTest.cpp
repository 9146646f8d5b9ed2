// A record read told not to wait (the poll marker) that finds the head of a
// record whose rest is still on the way: the bytes it took must not be lost,
// a later read has to return that record whole.
#include <gtest/gtest.h>

#include <string>

#include "core/io/SocketParams.h"
#include "net/conn/ConnTestUtil.h"
#include "net/socket/SocketErrors.h"
#include "net/socket/clsTcp.h"
#include "net/tls/TlsEndpoint.h"
#include "net/tls/TlsProtocol.h"
#include "net/tls/TlsProtocolTestAccess.h"
#include "support/RecordingLog.h"

namespace zavora {
namespace {

TEST(TlsRecordPoll, APollThatFindsOnlyPartOfARecordLosesNoByte) {
    struct Row {
        const char* name;
        std::string first;  // sent before the polling read
        std::string rest;   // sent after it
    };
    const std::string record = std::string("\x16\x03\x03\x00\x04", 5) + "abcd";
    const Row rows[] = {
        {"the header only", record.substr(0, 5), record.substr(5)},
        {"part of the header", record.substr(0, 3), record.substr(3)},
        {"the header and part of the body", record.substr(0, 7), record.substr(7)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        zvtest::ScriptedPeer peer;
        ASSERT_TRUE(peer.listener.ok());
        TlsEndpoint ep;
        SocketParams sp(nullptr);
        zvtest::RecordingLog log;
        {
            TlsEndpoint::SocketPin pin = ep.lockSocket();
            _clsTcp tcp;
            ASSERT_TRUE(pin->connectSocket(StringBuffer("127.0.0.1"), peer.port(), tcp, sp, log));
        }
        ASSERT_TRUE(peer.accept());
        TlsProtocol tls;
        peer.sends(row.first);
        // Nothing more is waiting: the poll fails (a time-out)...
        EXPECT_FALSE(tls.readTlsRecord(*TlsProtocolTestAccess::currentRead(tls), ep,
                                       kNoWaitTimeoutMs, sp, log));
        // ...and the record, once whole, is read whole.
        peer.sends(row.rest);
        const bool whole =
            tls.readTlsRecord(*TlsProtocolTestAccess::currentRead(tls), ep, 2000, sp, log);
        EXPECT_TRUE(whole) << log.text();
        const TlsRawRecord& rec = TlsProtocolTestAccess::record(tls);
        EXPECT_EQ(rec.contentType, 0x16);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec.fragment.getData()),
                              rec.fragment.getSize()),
                  "abcd");
        ep.closeConnection(100, nullptr, log, false);
    }
}

}  // namespace
}  // namespace zavora
