#pragma once
// Socket error texts, connect-failure reasons and the time-out conventions
// shared by every socket operation.

#include <cstdint>

namespace zavora {

class LogBase;
class SocketParams;

// Time-out arguments of the socket operations are milliseconds, except:
// kNoWaitTimeoutMs asks a receive not to wait (one poll), and 0 stands for
// kDefaultSendTimeoutMs (connects, sends, writability waits) or
// kDefaultRecvTimeoutMs (receives, readability waits).
constexpr uint32_t kNoWaitTimeoutMs = 0xabcd0123u;
constexpr uint32_t kDefaultSendTimeoutMs = 21600000u;
constexpr uint32_t kDefaultRecvTimeoutMs = 201600000u;

// ConnectFailReason values left in SocketParams::m_connectFailReason.
constexpr uint32_t kConnectFailEmptyHost = 1;
constexpr uint32_t kConnectFailDnsFailed = 2;
constexpr uint32_t kConnectFailDnsTimeout = 3;
constexpr uint32_t kConnectFailAborted = 4;
constexpr uint32_t kConnectFailInternal = 5;
constexpr uint32_t kConnectFailTimeout = 6;
constexpr uint32_t kConnectFailRejected = 7;

// Socket-error kinds left in SocketParams::m_resultCode by logSocketError.
constexpr uint32_t kSocketErrorReset = 1;
constexpr uint32_t kSocketErrorAborted = 2;
constexpr uint32_t kSocketErrorWouldBlock = 3;
constexpr uint32_t kSocketErrorOther = 4;

// Logs "ConnectFailReason" with the text of the code; the time-out (6) and
// rejection (7) reasons add their lists of likely causes; an unknown code is
// logged as its number.
void logConnectFailReason(uint32_t code, LogBase& log);

// Sets the socket-error kind of sp (when given) to 4, then logs the code's
// text under "SocketError" (10035, 10053 and 10054 set their own kinds and
// add a pointer to further reading; 0 is only a verbose note).
void logSocketError(uint32_t code, SocketParams* sp, LogBase& log);

// logSocketError of the calling thread's last socket error; returns that code.
uint32_t logLastSocketError(SocketParams* sp, LogBase& log);

}  // namespace zavora
