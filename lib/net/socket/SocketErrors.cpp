/*
 * Turns numeric failure codes into log text and, for socket errors, into a coarse kind that
 * callers can test. Connect reasons go through a switch of their own. Socket errors are looked up
 * in a table keyed by the Windows numbers, and a second switch then refines the kind and adds
 * hints. The function for the calling thread's last error fetches that code and feeds it through
 * the same path. Nothing is kept between calls: results go to the log and to the SocketParams
 * passed in.
 */
#include "net/socket/SocketErrors.h"

#include "core/io/SocketParams.h"
#include "core/log/LogBase.h"
#include "core/os/Socket.h"
#include "core/text/BufPrintf.h"

namespace zavora {

namespace {

// One row of the lookup table. The text begins with the symbolic name, so the log line shows it
// without a separate field.
struct SocketErrorText {
    uint32_t code;
    const char* text;
};

// Searched from the top until the first match, so each code needs one row and the order has no
// effect on the result. A code handled in the switch of logSocketError must also have a row here,
// because a code without one returns before that switch is reached.
constexpr SocketErrorText kSocketErrorTexts[] = {
    {10013,
     "WSAEACCES An attempt was made to access a socket in a way forbidden by its access "
     "permissions."},
    {10022, "WSAEINVAL An invalid argument was supplied."},
    {10024, "WSAEMFILE No more socket descriptors are available."},
    {10035, "WSAEWOULDBLOCK The socket would block."},
    {10036,
     "WSAEINPROGRESS A blocking Windows Sockets 1.1 call is in progress, or the service provider "
     "is still processing a callback function."},
    {10041, "WSAEPROTOTYPE The specified protocol is the wrong type for this socket."},
    {10043, "WSAEPROTONOSUPPORT The specified protocol is not supported."},
    {10044,
     "WSAESOCKTNOSUPPORT The specified socket type is not supported in this address family."},
    {10047, "WSAEAFNOSUPPORT The specified address family is not supported."},
    {10048,
     "WSAEADDRINUSE Only one usage of each socket address (protocol/network address/port) is "
     "normally permitted."},
    {10049, "WSAEADDRNOTAVAIL Cannot assign requested address."},
    {10050, "WSAENETDOWN The network subsystem or the associated service provider has failed."},
    {10051, "WSAENETUNREACH A socket operation was attempted to an unreachable network."},
    {10053,
     "WSAECONNABORTED An established connection was aborted by the software in your host "
     "machine."},
    {10054, "WSAECONNRESET An existing connection was forcibly closed by the remote host."},
    {10055, "WSAENOBUFS No buffer space is available. The socket cannot be created."},
    {10057,
     "WSAENOTCONN A request to send or receive data was disallowed because the socket is not "
     "connected."},
    {10060,
     "WSAETIMEDOUT A connection attempt failed because the connected party did not properly "
     "respond after a period of time, or established connection failed because connected host "
     "has failed to respond."},
    {10061,
     "WSAECONNREFUSED No connection could be made because the target machine actively refused "
     "it."},
    {10093, "WSANOTINITIALISED A successful WSAStartup must occur before using this function."},
    {10106,
     "WSAEPROVIDERFAILEDINIT The requested service provider could not be loaded or "
     "initialized."},
    {11001, "WSAHOST_NOT_FOUND No such host is known."},
    {11004, "WSANO_DATA The requested name is valid, but no data of the requested type was found."},
};

}  // namespace

// Every case returns by itself, so exactly one "ConnectFailReason" entry is written per call. The
// function reads the code it is given and changes no state, so the caller still has to store the
// reason in SocketParams.
void logConnectFailReason(uint32_t code, LogBase& log) {
    switch (code) {
        case kConnectFailEmptyHost:
            log.logData("ConnectFailReason", "Empty hostname");
            return;
        case kConnectFailDnsFailed:
            log.logData("ConnectFailReason", "DNS lookup failed");
            return;
        case kConnectFailDnsTimeout:
            log.logData("ConnectFailReason", "DNS timeout");
            return;
        case kConnectFailAborted:
            log.logData("ConnectFailReason", "App aborted in event callback");
            return;
        case kConnectFailInternal:
            log.logData("ConnectFailReason", "Internal error");
            return;
        // The reason itself is logged as data and the hints as error lines, so the first entry
        // keeps the same form as for the other reasons.
        case kConnectFailTimeout:
            log.logData("ConnectFailReason", "Timeout");
            log.logError("A few possible causes for a connection timeout are:");
            log.logError(
                "- The remote host is not reachable (perhaps a firewall is blocking the "
                "connection on the remote end).");
            log.logError(
                "- Your ISP is blocking the outbound connection (this is common for SMTP port "
                "25).");
            log.logError(
                "- If your timeout is too short, then maybe the server is just too slow to "
                "accept the connection.");
            return;
        case kConnectFailRejected:
            log.logData("ConnectFailReason", "Connection rejected");
            log.logError("A few possible causes for a connection being rejected are:");
            log.logError(
                "- A firewall (software or hardware), such as Windows Firewall, is blocking the "
                "connection .");
            log.logError("- Nothing is listening at the remote host:port");
            return;
        // This value and the two below have no kConnectFail constant in SocketErrors.h, so they
        // appear as plain numbers. They concern the server's certificate, not the TCP connect.
        case 104:
            log.logData("ConnectFailReason", "No server certificate");
            return;
        case 106:
            log.logData("ConnectFailReason", "Server certificate validation failed");
            return;
        case 108:
            log.logData("ConnectFailReason", "App-defined server certificate requirements failure");
            return;
        // Zero also ends here and is logged as the number 0.
        default:
            log.logDataUint32("ConnectFailReason", code);
            return;
    }
}

// The kind is written before the code is examined, so every path, including the early returns for
// 0 and for an unlisted code, leaves a defined value in sp. The switch at the end then overwrites
// it for three codes: 10054, for example, first sets kind 4 and then 1.
void logSocketError(uint32_t code, SocketParams* sp, LogBase& log) {
    if (sp != nullptr) {
        sp->m_resultCode = kSocketErrorOther;
    }
    // With verbose logging off, a zero code leaves no trace in the log.
    if (code == 0) {
        if (log.m_verboseLogging) {
            log.logInfo("No socket error. (errno=0)");
        }
        return;
    }
    // Stays null when the table has no row for the code, which is the test made after the loop.
    const char* text = nullptr;
    for (const SocketErrorText& e : kSocketErrorTexts) {
        if (e.code == code) {
            text = e.text;
            break;
        }
    }
    // An unlisted code is shown in hexadecimal: 10052 gives "Error 0x2744". The longest result,
    // eight digits after "Error 0x", takes 17 bytes with its terminator and fits the buffer.
    if (text == nullptr) {
        char buf[32];
        bufPrintf1(buf, sizeof(buf), "Error 0x%x", &code);
        log.logData("SocketError", buf);
        log.logError(
            "Check to make sure the connection is not blocked by a firewall or anti-virus port "
            "filtering.");
        return;
    }
    log.logData("SocketError", text);
    // Codes reaching this point have a table row and their text is already logged; what follows
    // adds the narrower kind or a hint.
    switch (code) {
        case os::kWsaEWouldBlock:
            if (sp != nullptr) {
                sp->m_resultCode = kSocketErrorWouldBlock;
            }
            log.logInfo(
                "For more information see this Zavora Blog post: \"Non-blocking sockets and "
                "WSAEWOULDBLOCK\"");
            break;
        case os::kWsaEConnAborted:
            if (sp != nullptr) {
                sp->m_resultCode = kSocketErrorAborted;
            }
            log.logInfo(
                "For more information see this Zavora Blog post: \"Connections aborted by the "
                "local host\"");
            break;
        case os::kWsaEConnReset:
            if (sp != nullptr) {
                sp->m_resultCode = kSocketErrorReset;
            }
            log.logInfo(
                "For more information see this Zavora Blog post: \"Connections reset by the "
                "remote host\"");
            break;
        // Adds a hint but keeps kind 4, since no separate kind exists for a name without data.
        case os::kWsaNoData:
            log.logInfo(
                "WSANO_DATA typically indicates a problem with DNS -- possibly a missing CNAME "
                "record for the host.");
            break;
        default:
            // 10106 would ask for the sockets start-up again; the platform's
            // sockets need none.
            break;
    }
}

// The code is read before anything is logged, because a system call made while logging could
// replace the thread's last error. It is returned so that the caller can decide on the same value
// that was logged. sp may be null when no kind is wanted.
uint32_t logLastSocketError(SocketParams* sp, LogBase& log) {
    uint32_t code = os::lastSocketError();
    logSocketError(code, sp, log);
    return code;
}

}  // namespace zavora
