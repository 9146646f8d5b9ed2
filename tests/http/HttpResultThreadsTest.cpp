// A result's header is reloaded by one thread while others read it through
// its accessors: every read sees one whole header, never a mix.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/base/CritSecExitor.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "http/conn/HttpResult.h"

namespace zavora {
namespace {

TEST(HttpResultThreads, ReadersSeeWholeHeadersWhileOneThreadReloads) {
    HttpResult result;
    std::atomic<bool> stop{false};
    std::atomic<int> mixed{0};
    std::thread writer([&] {
        LogNull log;
        for (int i = 0; i < 2000; ++i) {
            const std::string code = (i % 2) != 0 ? "404" : "200";
            const std::string text = "HTTP/1.1 " + code + " X\r\nX-Code: " + code +
                                     "\r\nContent-Length: " + code + "\r\n\r\n";
            (void)result.m_responseHeader.loadResponseHeader(text.c_str(), log);
        }
        stop = true;
    });
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!stop) {
                // The result's lock, then the header's, held over the reads.
                CritSecExitor lock(&result);
                CritSecExitor headerLock(&result.m_responseHeader);
                const int32_t code = result.m_responseHeader.getStatusCode();
                if (code == 0) {
                    continue;
                }
                StringBuffer v;
                (void)result.m_responseHeader.getFieldValue("X-Code", v);
                if (v.intValue() != code || result.m_responseHeader.getContentLength() != code) {
                    ++mixed;
                }
                (void)result.isConnectionClose();
            }
        });
    }
    writer.join();
    for (std::thread& r : readers) {
        r.join();
    }
    EXPECT_EQ(mixed.load(), 0);
}

}  // namespace
}  // namespace zavora
