// The channel operations of the tunnel interface. Channels (opening, data,
// window, closing and the channel pool) are not part of the transport core
// yet: every operation fails with a message and touches nothing.

#include "core/log/LogBase.h"
#include "ssh/SshTransport.h"

namespace zavora {

namespace {

constexpr const char* kNoChannels = "SSH channels are not available in this build.";

}  // namespace

SshTunnelChannel* SshTransport::createDirectTcpipChannel(const StringBuffer& /*host*/,
                                                         int32_t /*port*/,
                                                         uint32_t /*localWindow*/,
                                                         uint32_t /*maxPacket*/) {
    return nullptr;
}

bool SshTransport::sshTransportOpenChannel(SshTunnelChannel* channel, int32_t& clientChannelNum,
                                           uint32_t& failCode, StringBuffer& failReason,
                                           SshReadParams& /*rp*/, SocketParams& /*sp*/,
                                           LogBase& log, bool& disconnected) {
    // The caller handed the channel over: it is not kept.
    delete channel;
    clientChannelNum = -1;
    failCode = 0;
    failReason.setString(kNoChannels);
    disconnected = false;
    log.logError(kNoChannels);
    return false;
}

bool SshTransport::readChannelDataWait(int32_t /*channelNum*/, SshReadParams& /*rp*/,
                                       SocketParams& /*sp*/, LogBase& log) {
    log.logError(kNoChannels);
    return false;
}

bool SshTransport::channelSendData2(int32_t /*channelNum*/, const uint8_t* /*data*/,
                                    uint32_t /*len*/, uint32_t /*chunkSize*/,
                                    SshReadParams& /*rp*/, SocketParams& /*sp*/, LogBase& log) {
    log.logError(kNoChannels);
    return false;
}

bool SshTransport::closeChannel(int32_t /*channelNum*/, bool& disconnected, SshReadParams& /*rp*/,
                                SocketParams& /*sp*/, LogBase& log) {
    disconnected = false;
    log.logError(kNoChannels);
    return false;
}

SshTunnelChannel* SshTransport::checkoutChannel(int32_t /*channelNum*/) { return nullptr; }

void SshTransport::returnChannel(SshTunnelChannel* /*channel*/) {}

void SshTransport::releaseChannel(int32_t /*channelNum*/) {}

void SshTransport::releaseClosedChannels(LogBase& /*log*/) {}

}  // namespace zavora
