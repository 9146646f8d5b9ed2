// Charset conversion beside the C library's iconv: UTF-8 to UTF-16LE,
// Shift_JIS (windows-932) to UTF-8 and windows-1252 to UTF-8, over texts from
// tools/gen_json_bench.py (markup with Japanese and accented Latin text), and
// UTF-8 to UTF-16LE over four generated texts: ASCII, Latin, CJK and
// emoji-heavy.
// Speeds are MB/s of the input, median thread CPU time over interleaved
// rounds; the outputs of both sides are compared once before timing.

#include <benchmark/benchmark.h>
#include <iconv.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BenchUtil.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "encoding/charset/EncodingConvert.h"

namespace {

struct Case {
    const char* label;
    const char* file;
    uint32_t fromPage;
    uint32_t toPage;
    const char* iconvFrom;
    const char* iconvTo;
    std::string text;
};

// About 4 MB of UTF-8 made of words drawn from `words` (xorshift32, fixed
// seed), separated by spaces and now and then a line break.
std::string wordText(const std::vector<std::string>& words, const char* gap) {
    std::string t;
    benchutil::XorShift32 r;
    while (t.size() < (4u << 20)) {
        t += words[r.next() % words.size()];
        t += r.next() % 12 == 0 ? "\n" : gap;
    }
    return t;
}

// Generated UTF-8 corpora: plain English words; French and German words
// (about one letter in ten accented); Japanese text (kanji and kana, three
// bytes each, with ideographic punctuation and a few ASCII digits); chat
// lines where about every third word is an emoji (four bytes).
std::string generatedText(const std::string& kind) {
    if (kind == "ascii") {
        return wordText({"the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog", "and",
                         "runs", "into", "a", "forest", "where", "nobody", "has", "seen", "it",
                         "before,", "said", "Alice."},
                        " ");
    }
    if (kind == "latin") {
        return wordText({"caf\u00e9", "na\u00efve", "Stra\u00dfe", "\u00fcber", "gr\u00fcn",
                         "d\u00e9j\u00e0", "le", "la", "des", "und", "der", "M\u00e4dchen",
                         "fen\u00eatre", "gar\u00e7on", "Fr\u00fchst\u00fcck", "et", "mit",
                         "\u00e9t\u00e9", "Haus", "maison", "sch\u00f6n"},
                        " ");
    }
    if (kind == "cjk") {
        return wordText({"\u65e5\u672c\u8a9e", "\u6587\u5b57\u5217", "\u5909\u63db",
                         "\u3053\u308c\u306f", "\u30c6\u30b9\u30c8", "\u3067\u3059",
                         "\u6771\u4eac\u90fd", "\u5927\u5b66", "2026\u5e74",
                         "\u7814\u7a76\u6240", "\u3001", "\u3002", "\u306e",
                         "\u60c5\u5831", "\u6280\u8853"},
                        "");
    }
    return wordText({"ok", "\U0001F600", "see", "you", "\U0001F44D", "soon", "\U0001F389",
                     "lol", "\U0001F602", "\u2764\ufe0f", "party", "\U0001F680", "now"},
                    " ");
}

std::vector<Case>& cases() {
    static std::vector<Case> c = {
        {"utf-8 -> utf-16le", "text_utf8.txt", 65001, 1200, "UTF-8", "UTF-16LE", {}},
        {"ascii utf-8 -> utf-16le", "ascii", 65001, 1200, "UTF-8", "UTF-16LE", {}},
        {"latin utf-8 -> utf-16le", "latin", 65001, 1200, "UTF-8", "UTF-16LE", {}},
        {"cjk utf-8 -> utf-16le", "cjk", 65001, 1200, "UTF-8", "UTF-16LE", {}},
        {"emoji utf-8 -> utf-16le", "emoji", 65001, 1200, "UTF-8", "UTF-16LE", {}},
        {"shift_jis -> utf-8", "text_sjis.txt", 932, 65001, "CP932", "UTF-8", {}},
        {"windows-1252 -> utf-8", "text_1252.txt", 1252, 65001, "CP1252", "UTF-8", {}},
    };
    return c;
}

bool ourConvert(const Case& c, zavora::DataBuffer& out) {
    zavora::LogNull log;
    zavora::EncodingConvert conv;
    out.clear();
    return conv.EncConvert(c.fromPage, c.toPage, c.text.data(), static_cast<uint32_t>(c.text.size()),
                           out, log);
}

// iconv's output: a block made once, large enough for any of the texts,
// and the length of the last result.
struct PeerOut {
    std::vector<char> block;
    size_t size = 0;
};

// The whole text through one iconv descriptor into `out`.
bool iconvConvert(iconv_t cd, const std::string& in, PeerOut& out) {
    (void)iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (out.block.size() < in.size() * 4 + 16) {
        out.block.resize(in.size() * 4 + 16);
    }
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char* dst = out.block.data();
    size_t dstLeft = out.block.size();
    if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) == static_cast<size_t>(-1)) {
        return false;
    }
    out.size = out.block.size() - dstLeft;
    return true;
}

void printTable() {
    const int kRounds = 9;
    char title[128];
    std::snprintf(title, sizeof title,
                  "Charset conversion, MB/s of the input (thread CPU time, %d interleaved rounds)",
                  kRounds);
    benchutil::CompareTable table(title, "iconv", benchutil::CompareTable::Unit::kMBps, 24);
    for (Case& c : cases()) {
        if (c.text.empty()) {
            continue;
        }
        iconv_t cd = iconv_open(c.iconvTo, c.iconvFrom);
        if (cd == reinterpret_cast<iconv_t>(-1)) {
            std::printf("%-24s iconv cannot convert %s to %s\n", c.label, c.iconvFrom, c.iconvTo);
            continue;
        }
        zavora::DataBuffer ours;
        PeerOut peer;
        bool okOurs = ourConvert(c, ours);
        bool okPeer = iconvConvert(cd, c.text, peer);
        bool same = okOurs && okPeer && peer.size == ours.getSize() &&
                    std::memcmp(peer.block.data(), ours.getData(), peer.size) == 0;
        std::vector<benchutil::Stat> t = benchutil::timeInterleaved(
            kRounds, [&] { (void)ourConvert(c, ours); },
            [&] { (void)iconvConvert(cd, c.text, peer); });
        const double bytes = static_cast<double>(c.text.size());
        char note[64];
        std::snprintf(note, sizeof note, "%.2f MB, same output: %s", bytes / 1e6,
                      same ? "yes" : "NO");
        table.row(c.label, benchutil::perSecond(bytes, t[0]), benchutil::perSecond(bytes, t[1]),
                  note);
        iconv_close(cd);
    }
    table.print();
}

void BM_Convert(benchmark::State& state) {
    const Case& c = cases()[static_cast<size_t>(state.range(0))];
    state.SetLabel(c.label);
    zavora::DataBuffer out;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ourConvert(c, out));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(c.text.size()));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::string dir = benchutil::benchDataDir();
    if (dir.empty()) {
        std::fprintf(stderr, "bench_charset: cannot make the benchmark texts\n");
        return 1;
    }
    for (Case& c : cases()) {
        c.text = std::strchr(c.file, '.') != nullptr ? benchutil::readFile(dir + "/" + c.file)
                                                     : generatedText(c.file);
    }
    printTable();
    std::fflush(stdout);
    for (int i = 0; i < static_cast<int>(cases().size()); ++i) {
        benchmark::RegisterBenchmark("BM_Convert", BM_Convert)->Arg(i)->Unit(
            benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
