#pragma once
// The TLS record layer's state: the cipher state of each direction, the
// record being read, the reassembly of handshake messages and the records
// of a flight waiting for their one write.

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
    // The record last read (see TlsRawRecord).
    TlsRawRecord& record() { return m_record; }
    const TlsRawRecord& record() const { return m_record; }
    // The payload of the record being dispatched (ChangeCipherSpec, alert).
    DataBuffer& payload() { return m_payload; }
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

    // ---- Reassembly of handshake messages ----

    // Bytes of a handshake message whose end has not arrived are held.
    bool hasPartialHandshake() const { return m_partialHandshake.getSize() != 0; }
    // Forgets the held bytes.
    void dropPartialHandshake() {
        m_partialHandshake.clear();
        m_partialAdmitted = false;
    }
    // Starts the handshake bytes of a record read under epoch: the work
    // buffer (handshakeWork) is emptied and the held bytes go first;
    // headerAdmitted tells whether the held message's header was admitted.
    // False when memory runs out, and false with acrossKeys set, nothing
    // taken, when the held bytes came under other keys (RFC 8446 5.1: a
    // message may not span a change of keys).
    bool beginHandshakeBytes(uint8_t epoch, bool& headerAdmitted, bool& acrossKeys);
    // The bytes being reassembled: the held ones, then the record's.
    DataBuffer& handshakeWork() { return m_handshakeWork; }
    // Holds the bytes of a message whose end has not arrived, with the epoch
    // they came under and whether its header was admitted. False when memory
    // runs out.
    bool holdPartialHandshake(const uint8_t* data, uint32_t len, uint8_t epoch, bool admitted);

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
    // flight, the last ChangeCipherSpec.
    void resetConnection();

private:
    // Logs the length, leaves record_overflow to send and fails.
    TlsRecordRead refuseOverflow(uint32_t len, uint32_t maxLen, uint8_t& alert, LogBase& log);

    TlsSecurityParams* m_pendingRead = nullptr;
    TlsSecurityParams* m_pendingWrite = nullptr;
    TlsSecurityParams* m_currentRead = nullptr;
    TlsSecurityParams* m_currentWrite = nullptr;

    TlsRawRecord m_record;
    // The payload of the record being dispatched.
    DataBuffer m_payload;
    uint8_t m_ccsValue = 0;

    // Bytes of a handshake message whose end has not arrived, the epoch
    // they came in, and whether their header was admitted already.
    DataBuffer m_partialHandshake;
    uint8_t m_partialEpoch = kTlsEpochPlain;
    bool m_partialAdmitted = false;
    // Handshake bytes being reassembled.
    DataBuffer m_handshakeWork;

    // A flight being gathered (beginFlight): its sealed records wait in
    // m_flightOut and leave in one socket write (endFlight), so that no
    // record of a flight waits for the peer's acknowledgement of another.
    bool m_flightOpen = false;
    DataBuffer m_flightOut;
    uint32_t m_socketWrites = 0;
    ZavoraCritSec m_sendLock;
};

}  // namespace zavora
