/*
 * Translates errno values to Windows error numbers and those numbers to message texts, both from
 * one constant table. A failing call leaves errno, lastWinError or errnoToWinError turns it into a
 * number, and winErrorMessage finds the text for that number. The two lookups are independent
 * linear scans in which the first matching row wins, so row order matters where a key occurs more
 * than once. The table never changes, so concurrent calls need no lock.
 */
#include "core/os/ErrorText.h"

#include <cerrno>

namespace zavora::os {

namespace {

// Several errno values may share a number: EACCES and EPERM both give 5, so a number cannot be
// turned back into one errno. Rows that share a number carry the same text, because a search by
// number returns only the first of them. The row for 10045 takes errno 0 where EOPNOTSUPP equals
// ENOTSUP, as on Linux, which keeps that errno from being listed twice.
struct ErrorEntry {
    int err;  // errno value; 0 for a Windows number that no errno maps to
    // Unsigned because the 0x8009.... codes lie above the signed 32-bit range, and the braces of
    // the table would reject them as a narrowing conversion.
    uint32_t code;
    const char* text;
};

// One table: each errno appears once, with the Windows number the messages
// expect for it and that number's system text. Numbers listed with errno 0
// keep their text for callers that hold a Windows number directly.
constexpr ErrorEntry kErrors[] = {
    {0, 0, "The operation completed successfully."},
    {ENOSYS, 1, "Incorrect function."},
    {ENOENT, 2, "The system cannot find the file specified."},
    {ENOTDIR, 3, "The system cannot find the path specified."},
    {EMFILE, 4, "The system cannot open the file."},
    {EACCES, 5, "Access is denied."},
    {EPERM, 5, "Access is denied."},
    {EROFS, 19, "The media is write protected."},
    {EBADF, 6, "The handle is invalid."},
    {ENOMEM, 8, "Not enough memory resources are available to process this command."},
    {0, 14, "Not enough memory resources are available to complete this operation."},
    {ENODEV, 15, "The system cannot find the drive specified."},
    {EXDEV, 17, "The system cannot move the file to a different disk drive."},
    {0, 18, "There are no more files."},
    {0, 21, "The device is not ready."},
    {EIO, 1117, "The request could not be performed because of an I/O device error."},
    {0, 23, "Data error (cyclic redundancy check)."},
    {0, 29, "The system cannot write to the specified device."},
    {0, 30, "The system cannot read from the specified device."},
    {0, 31, "A device attached to the system is not functioning."},
    {EBUSY, 32, "The process cannot access the file because it is being used by another process."},
    {ETXTBSY, 32,
     "The process cannot access the file because it is being used by another process."},
    {ENOLCK, 33,
     "The process cannot access the file because another process has locked a portion of the "
     "file."},
    {0, 38, "Reached the end of the file."},
    {ENOTSUP, 50, "The request is not supported."},
    {EEXIST, 80, "The file exists."},
    {EINVAL, 87, "The parameter is incorrect."},
    {EPIPE, 109, "The pipe has been ended."},
    {ENOSPC, 112, "There is not enough space on the disk."},
    {EFBIG, 112, "There is not enough space on the disk."},
    {ERANGE, 122, "The data area passed to a system call is too small."},
    {EILSEQ, 123, "The filename, directory name, or volume label syntax is incorrect."},
    {ENOTEMPTY, 145, "The directory is not empty."},
    {0, 183, "Cannot create a file when that file already exists."},
    {ENAMETOOLONG, 206, "The filename or extension is too long."},
    {EISDIR, 267, "The directory name is invalid."},
    {ECANCELED, 995,
     "The I/O operation has been aborted because of either a thread exit or an application "
     "request."},
    {ETIME, 1460, "This operation returned because the timeout period expired."},
    // Socket errors: the WSA numbers.
    {EINTR, 10004, "A blocking operation was interrupted by a call to WSACancelBlockingCall."},
    {0, 10009, "The file handle supplied is not valid."},
    {0, 10013,
     "An attempt was made to access a socket in a way forbidden by its access "
     "permissions."},
    {EFAULT, 10014,
     "The system detected an invalid pointer address in attempting to use a pointer argument in "
     "a call."},
    {0, 10022, "An invalid argument was supplied."},
    {ENFILE, 10024, "Too many open sockets."},
    {EAGAIN, 10035, "A non-blocking socket operation could not be completed immediately."},
    {EINPROGRESS, 10036, "A blocking operation is currently executing."},
    {EALREADY, 10037,
     "An operation was attempted on a non-blocking socket that already had an operation in "
     "progress."},
    {ENOTSOCK, 10038, "An operation was attempted on something that is not a socket."},
    {EDESTADDRREQ, 10039, "A required address was omitted from an operation on a socket."},
    {EMSGSIZE, 10040,
     "A message sent on a datagram socket was larger than the internal message buffer or some "
     "other network limit, or the buffer used to receive a datagram into was smaller than the "
     "datagram itself."},
    {EPROTOTYPE, 10041,
     "A protocol was specified in the socket function call that does not support the semantics "
     "of the socket type requested."},
    {ENOPROTOOPT, 10042,
     "An unknown, invalid, or unsupported option or level was specified in a getsockopt or "
     "setsockopt call."},
    {EPROTONOSUPPORT, 10043,
     "The requested protocol has not been configured into the system, or no implementation for "
     "it exists."},
    {ESOCKTNOSUPPORT, 10044,
     "The support for the specified socket type does not exist in this address family."},
    {EOPNOTSUPP == ENOTSUP ? 0 : EOPNOTSUPP, 10045,
     "The attempted operation is not supported for the type of object referenced."},
    {EAFNOSUPPORT, 10047, "An address incompatible with the requested protocol was used."},
    {EADDRINUSE, 10048,
     "Only one usage of each socket address (protocol/network address/port) is normally "
     "permitted."},
    {EADDRNOTAVAIL, 10049, "The requested address is not valid in its context."},
    {ENETDOWN, 10050, "A socket operation encountered a dead network."},
    {ENETUNREACH, 10051, "A socket operation was attempted to an unreachable network."},
    {ENETRESET, 10052,
     "The connection has been broken due to keep-alive activity detecting a failure while the "
     "operation was in progress."},
    {ECONNABORTED, 10053,
     "An established connection was aborted by the software in your host machine."},
    {ECONNRESET, 10054, "An existing connection was forcibly closed by the remote host."},
    {ENOBUFS, 10055,
     "An operation on a socket could not be performed because the system lacked sufficient "
     "buffer space or because a queue was full."},
    {EISCONN, 10056, "A connect request was made on an already connected socket."},
    {ENOTCONN, 10057,
     "A request to send or receive data was disallowed because the socket is not connected and "
     "(when sending on a datagram socket using a sendto call) no address was supplied."},
    {ESHUTDOWN, 10058,
     "A request to send or receive data was disallowed because the socket had already been "
     "shut down in that direction with a previous shutdown call."},
    {ETIMEDOUT, 10060,
     "A connection attempt failed because the connected party did not properly respond after a "
     "period of time, or established connection failed because connected host has failed to "
     "respond."},
    {ECONNREFUSED, 10061,
     "No connection could be made because the target machine actively refused it."},
    {EHOSTDOWN, 10064, "A socket operation failed because the destination host was down."},
    {EHOSTUNREACH, 10065, "A socket operation was attempted to an unreachable host."},
    {0, 11001, "No such host is known."},
    {0, 11002,
     "This is usually a temporary error during hostname resolution and means that the local "
     "server did not receive a response from an authoritative server."},
    // Codes of the certificate store and key provider services.
    {0, 126, "The specified module could not be found."},
    {0, 234, "More data is available."},
    {0, 259, "No more data is available."},
    {0, 0x80090005, "Bad Data."},
    {0, 0x80090008, "Invalid algorithm specified."},
    {0, 0x8009000B, "Key not valid for use in specified state."},
    {0, 0x8009000D, "Key does not exist."},
    {0, 0x80090016, "Keyset does not exist"},
    {0, 0x80090019, "The keyset is not defined."},
    {0, 0x80090022, "Provider could not perform the action since the context was acquired as silent."},
    {0, 0x80092004, "Cannot find object or property."},
    {0, 0x8009200B, "Cannot find the certificate and private key for decryption."},
    {0, 0x8009310B, "ASN1 bad tag value met."},
};

}  // namespace

// Searches the table by errno and returns the number in the matching row. EAGAIN, which on Linux
// is the same value as EWOULDBLOCK, gives the socket number 10035; openFile therefore changes a
// lock conflict to EBUSY first, so that it comes out as 32.
uint32_t errnoToWinError(int err) {
    // Zero is answered before the scan because in the table it marks rows without an errno;
    // searching for it would depend on which such row comes first.
    if (err == 0) {
        return 0;
    }
    // The rows are not sorted by either key (19 stands between 5 and 6), so a binary search would
    // miss entries.
    for (const ErrorEntry& e : kErrors) {
        if (e.err == err) {
            return e.code;
        }
    }
    // The added bit keeps an unmapped errno from being mistaken for a real Windows number. EDOM is
    // 33 on Linux and has no row: returned bare it would read as the lock violation 33, while
    // 0x20000000 | 33 gives 0x20000021, which matches no row.
    return 0x20000000u | static_cast<uint32_t>(err);
}

// Reads errno at the moment of the call, so call it directly after the failure: a library call in
// between, even a close during clean-up, may overwrite the value. Successful calls do not reset
// errno to 0, so the result means something only after a reported failure.
uint32_t lastWinError() { return errnoToWinError(errno); }

// Searches by number, so it also serves numbers that no errno maps to, such as 18. For 5 the scan
// stops at the EACCES row and never reaches EPERM. A number that errnoToWinError took from the
// table finds a text here, because each row holds both. The result is a string literal, which
// callers must not free.
const char* winErrorMessage(uint32_t code) {
    for (const ErrorEntry& e : kErrors) {
        if (e.code == code) {
            return e.text;
        }
    }
    return nullptr;
}

}  // namespace zavora::os
