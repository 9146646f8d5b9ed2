#pragma once
// The TLS record layer's state: the cipher state of each direction, the
// record being read, the reassembly of handshake messages from as many
// records as carry them, and the records of a flight waiting for their one
// write.

#include <cstdint>

#include "core/base/ZavoraCritSec.h"
#include "core/buffer/DataBuffer.h"
#include "net/tls/TlsInternal.h"

namespace zavora {

class LogBase;
class SocketParams;
class TlsEndpoint;

// What a read of one record (TlsRecordLayer::readRecord) found.
enum class TlsRecordRead : uint8_t {
    // A whole record in record(), its protection removed.
    Record,
    // No record: the read failed or timed out, or the record is refused
    // (then with the alert to send).
    Failed,
    // A server's first record in the SSL 2.0 format: its first 5 bytes are
    // in the parameters' header buffer, for the engine to read on.
    Ssl2Hello,
    // An SSL 2.0 record too short to hold a message (the alert to send).
    Ssl2Refused,
};

// What TlsRecordLayer::nextHandshakeMessage found.
enum class TlsHandshakeNext : uint8_t {
    // A whole message.
    Message,
    // The header of a message whose body has not all arrived: its type and
    // length are known, and can be checked before the rest is gathered.
    Partial,
    // No header: nothing held, or fewer than 4 bytes.
    None,
};

// A handshake message as the record layer hands it out.
struct TlsHandshakeMsg {
    uint8_t type = 0;
    // The body's length from the header.
    uint32_t bodyLen = 0;
    // A whole message: its bytes, header first (4 + bodyLen).
    const uint8_t* bytes = nullptr;
    // The bytes held from the message's first on (its own and any after it).
    uint32_t held = 0;
    // The epoch of the records that carried it (kTlsEpoch...).
    uint8_t epoch = kTlsEpochPlain;
    // A whole message that ends its record: no handshake bytes follow it.
    bool endsRecord = false;
};

// A record that moves nothing on, as the idle-record rule
// (TlsRecordLayer::takeIdleRecord) counts it.
enum class TlsIdleRecord : uint8_t {
    // A warning alert other than close_notify (in TLS 1.3 only
    // user_canceled is one: every other alert is an error).
    WarningAlert,
    // An application-data record of no bytes.
    EmptyData,
    // A handshake record of no bytes.
    EmptyHandshake,
    // An alert record of no bytes (in TLS 1.2 a malformed alert, refused
    // with decode_error by the alert's reader: not counted here).
    EmptyAlert,
    // A TLS 1.3 compatibility ChangeCipherSpec (RFC 8446 5; in TLS 1.2 the
    // ChangeCipherSpec is a message of the handshake: not counted here).
    CompatCcs,
};

// Owned by one TlsProtocol, which decides what is admissible and sends the
// alerts: this object reads, seals and reassembles, and reports.
//
// Locking. The engine's lock guards all of it, with two exceptions. Record
// writes are serialised by a second lock, the send lock (sendLock), held
// from sealing a record until it has been sent, so that records leave in
// the order of their sequence numbers; it is never held while waiting for
// the engine's lock. One thread reads at a time: the record being read and
// the reading parameters are used outside the engine's lock by the reader,
// who pins the parameters (a reference) so that keys installed by another
// thread cannot free them.
class TlsRecordLayer {
    friend class TlsProtocolTestAccess;

public:
    TlsRecordLayer();
    ~TlsRecordLayer();
    TlsRecordLayer(const TlsRecordLayer&) = delete;
    TlsRecordLayer& operator=(const TlsRecordLayer&) = delete;

    // ---- Cipher state of each direction: pending and in force ----

    TlsSecurityParams* pendingRead() const { return m_pendingRead; }
    TlsSecurityParams* pendingWrite() const { return m_pendingWrite; }
    TlsSecurityParams* currentRead() const { return m_currentRead; }
    TlsSecurityParams* currentWrite() const { return m_currentWrite; }
    // Four fresh parameter objects (the former ones released).
    void newParams();
    // Releases the four parameter objects.
    void releaseAllParams();
    // Fresh pending parameters where there are none; true when both exist.
    bool ensurePendingParams();
    // Fresh current parameters where there are none; true when both exist.
    bool ensureCurrentParams();
    // True when the four parameter objects carry their marks.
    bool paramsValid() const;
    // Makes the given parameters (whose reference passes to the layer) the
    // current ones of their direction, sequence number 0; the former current
    // ones are released.
    void installIncoming(TlsSecurityParams* params);
    void installOutgoing(TlsSecurityParams* params);
    // The pending parameters of a direction become its current ones
    // (installIncoming, installOutgoing); fresh pending ones follow.
    void promotePendingRead();
    void promotePendingWrite();
    // Fresh, inactive current parameters in both directions.
    void replaceCurrentParams();
    // The current parameters of both directions, where active, are marked
    // with the epoch.
    void markCurrentEpoch(uint8_t epoch, bool activeOnly);

    // ---- Reading ----

    // Reads one record with the given incoming parameters into record() and
    // removes its protection: the rules of TLS 1.3 records apply with tls13,
    // and an SSL 2.0-format first record is looked for with ssl2Possible.
    // What a read that ends inside a record took stays in the parameters'
    // read state for the next read. A refused record is logged and leaves
    // the alert to send; the caller sends it. Called without the engine's
    // lock by the reading thread.
    TlsRecordRead readRecord(TlsSecurityParams& in, bool tls13, bool ssl2Possible, TlsEndpoint& ep,
                             uint32_t timeoutMs, SocketParams& sp, uint8_t& alert, LogBase& log);
    // The record last read (see TlsRawRecord), for tests and logs: the
    // engine learns of it through the calls below.
    const TlsRawRecord& record() const { return m_record; }
    // Its content type and the epoch of the keys it was read with.
    uint32_t recordType() const { return m_record.contentType; }
    uint8_t recordEpoch() const { return m_record.epoch; }
    // The length of its payload (after a TLS 1.1+ CBC explicit IV of the
    // current reading suite).
    uint32_t payloadLen() const {
        const uint32_t skip = payloadSkip(m_record, m_currentRead);
        const uint32_t size = m_record.fragment.getSize();
        return size > skip ? size - skip : 0;
    }
    // The value of the peer's last ChangeCipherSpec, 0 before any.
    uint8_t ccsValue() const { return m_ccsValue; }
    void setCcsValue(uint8_t value) { m_ccsValue = value; }
    // The explicit IV that leads the record's plaintext (a CBC record of TLS
    // 1.1 and later read with in), else 0.
    uint32_t explicitIvLen(const TlsSecurityParams& in) const;
    // The payload of the record (after a TLS 1.1+ CBC explicit IV of the
    // current reading suite), appended to out, or moved into out when out is
    // empty. False when memory runs out, and false with the alert to send
    // (logged) when the record is shorter than its explicit IV.
    bool takeFragmentContent(DataBuffer& out, uint8_t& alert, LogBase& log);
    // The payload of a short record (ChangeCipherSpec, alert): its length,
    // and its first bytes, at most cap, copied to out. Fails as
    // takeFragmentContent does.
    bool copyShortPayload(uint8_t* out, uint32_t cap, uint32_t& len, uint8_t& alert, LogBase& log);

    // ---- Reassembly of handshake messages ----
    //
    // RFC 5246 6.2.1, RFC 8446 5.1: a handshake message may be cut into as
    // many records as its sender likes, and records may carry several
    // messages. The layer gathers the handshake records' payloads and hands
    // out whole messages, each with the epoch of the records that carried
    // it; the bytes of one message all come under one epoch.

    // Takes the handshake payload of the record read, behind the bytes held
    // of a message begun in earlier records (no copy when none are held).
    // False, nothing taken, with acrossKeys set when the held bytes came
    // under other keys (RFC 8446 5.1: a message may not span a change of
    // keys); false with the alert to send when the record is shorter than
    // its explicit IV; false when memory runs out.
    bool takeHandshakeRecord(bool& acrossKeys, uint8_t& alert, LogBase& log);
    // The next message of the bytes taken (see TlsHandshakeNext). A whole
    // message is handed out once; its bytes stay valid until the next call
    // of the reading side.
    TlsHandshakeNext nextHandshakeMessage(TlsHandshakeMsg& out);
    // Bytes of a message whose end has not arrived are held.
    bool hasPartialHandshake() const { return m_handshakeBytes.getSize() > m_handshakePos; }
    // Forgets the held bytes.
    void dropPartialHandshake() {
        m_handshakeBytes.clear();
        m_handshakePos = 0;
    }

    // ---- Records that move nothing on ----
    //
    // CVE-2016-8610: a record that carries nothing costs its sender nothing
    // and moves no handshake on. The idle-record rule (the table in the
    // source, one row per phase and version) holds every bound on what a
    // peer may send for nothing, beside the count it bounds.

    // Counts one more record of the kind in a row, in the phase (the
    // handshake completed or not) and version (TLS 1.3 or earlier) in force,
    // and says whether it is taken. False, with the log line of the refusal,
    // for one more than the row allows in a row (a bound of 0: none at
    // all); the engine refuses it with unexpected_message. A kind the row
    // does not count (an empty TLS 1.2 alert, a TLS 1.2 ChangeCipherSpec) is
    // taken uncounted.
    bool takeIdleRecord(TlsIdleRecord kind, bool established, bool tls13, const char*& refusal);
    // A record that moved something on (a whole handshake message,
    // application data, a TLS 1.2 ChangeCipherSpec): every count starts
    // again.
    void clearIdleRecords() {
        for (uint32_t& count : m_idleCounts) {
            count = 0;
        }
    }
    // The count the kind adds to in the phase and version, for logs and
    // tests.
    uint32_t idleCount(TlsIdleRecord kind, bool established, bool tls13) const;

    // ---- Writing ----

    // Seals one record with the newest successor of out and writes it, or
    // keeps it for the open flight (an alert ends the flight there and then,
    // behind the records sealed before it). Takes the send lock.
    bool sealAndWrite(TlsSecurityParams& out, const uint8_t* data, uint32_t len, uint8_t type,
                      uint8_t major, uint8_t minor, TlsEndpoint& ep, uint32_t timeoutMs,
                      SocketParams& sp, LogBase& log);
    // From beginFlight to endFlight, records are sealed in order and kept;
    // endFlight (which takes the send lock) writes them all at once (true
    // when nothing waited). beginFlight on an open flight changes nothing.
    void beginFlight();
    bool endFlight(TlsEndpoint& ep, uint32_t timeoutMs, SocketParams& sp, LogBase& log);
    bool flightOpen() const { return m_flightOpen; }
    // Writes sealed records to the socket in one send; false (logged) unless
    // all of them went (sent: how many did).
    bool writeSealed(const DataBuffer& wire, TlsEndpoint& ep, uint32_t timeoutMs, SocketParams& sp,
                     uint32_t& sent, LogBase& log);
    // Serialises record writes (see the class comment).
    ZavoraCritSec& sendLock() { return m_sendLock; }
    // Socket writes made, for tests of how records leave.
    uint32_t socketWrites() const { return m_socketWrites; }

    // Forgets what the last connection left: held handshake bytes, an open
    // flight, the last ChangeCipherSpec, the count of records that carried
    // nothing.
    void resetConnection();

private:
    // The explicit IV to skip at the head of a decrypted record's fragment:
    // a CBC record of TLS 1.1 and later under the reading suite in.
    static uint32_t payloadSkip(const TlsRawRecord& rec, const TlsSecurityParams* in) {
        if (rec.decrypted && rec.majorVersion == 3 && rec.minorVersion >= tls::kTls11 &&
            in != nullptr && in->m_suite.recordIvLen != 0 &&
            in->m_suite.cipherMode != tls::kModeGcm &&
            in->m_suite.cipherMode != tls::kModeChaChaPoly) {
            return in->m_suite.recordIvLen;
        }
        return 0;
    }
    // Logs the length, leaves record_overflow to send and fails.
    TlsRecordRead refuseOverflow(uint32_t len, uint32_t maxLen, uint8_t& alert, LogBase& log);

    TlsSecurityParams* m_pendingRead = nullptr;
    TlsSecurityParams* m_pendingWrite = nullptr;
    TlsSecurityParams* m_currentRead = nullptr;
    TlsSecurityParams* m_currentWrite = nullptr;

    TlsRawRecord m_record;
    uint8_t m_ccsValue = 0;

    // Handshake bytes taken and not yet handed out start at m_handshakePos:
    // whole messages, then the start of one whose end has not arrived, all
    // under m_handshakeEpoch.
    DataBuffer m_handshakeBytes;
    uint32_t m_handshakePos = 0;
    uint8_t m_handshakeEpoch = kTlsEpochPlain;
    // Records in a row that carried nothing (takeIdleRecord): warning alerts
    // (and empty records, during a handshake), empty records, TLS 1.3
    // compatibility ChangeCipherSpec records.
    uint32_t m_idleCounts[3] = {0, 0, 0};

    // A flight being gathered (beginFlight): its sealed records wait in
    // m_flightOut and leave in one socket write (endFlight), so that no
    // record of a flight waits for the peer's acknowledgement of another.
    bool m_flightOpen = false;
    DataBuffer m_flightOut;
    uint32_t m_socketWrites = 0;
    ZavoraCritSec m_sendLock;
};

}  // namespace zavora
