// XML parse throughput: text to a tree, then the tree destroyed, beside
// libxml2 (xmlReadMemory + xmlFreeDoc) and pugixml (load_buffer, then the
// document destroyed) in the same run over the same bytes: the freedesktop
// MIME database of shared-mime-info (about 2.4 MB) and a generated 10 MB
// document. The table of MB/s (best thread CPU time over interleaved rounds)
// and ratios is printed before the Google Benchmark runs.
//
// XML writing: the parsed tree written to memory, indented and compact, beside
// pugixml's save to memory (indented and raw), in MB/s of the source document.

#include <benchmark/benchmark.h>
#include <libxml/parser.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "BenchUtil.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "doc/xml/TreeInfo.h"
#include "doc/xml/TreeNode.h"

namespace {

const char* const kMimeDatabase = "/usr/share/mime/packages/freedesktop.org.xml";

// About 10 MB shaped like what the library keeps as XML: certificate fields
// (nested elements with short attributes and base64 or hex content), cookie
// records (attribute-heavy), text with entity references, CDATA and comments.
std::string generatedDocument() {
    benchutil::XorShift32 r;
    std::string s = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<store version=\"3\">\n";
    static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    char buf[512];
    for (int i = 0; s.size() < 10u * 1024 * 1024; ++i) {
        switch (r.next() % 4) {
            case 0: {
                s += "  <cert id=\"" + std::to_string(i) + "\">\n    <sequence>\n";
                for (int k = 0; k < 4; ++k) {
                    s += "      <sequence><oid>1.2.840.113549.1.1." + std::to_string(k + 1) +
                         "</oid><int>";
                    for (int j = 0; j < 32; ++j) {
                        s += kB64[r.next() % 16];
                    }
                    s += "</int><contextSpecific tag=\"" + std::to_string(k) +
                         "\" constructed=\"1\"><bits n=\"" + std::to_string(r.next() % 8) + "\">";
                    for (int j = 0; j < 88; ++j) {
                        s += kB64[r.next() % 64];
                    }
                    s += "</bits></contextSpecific></sequence>\n";
                }
                s += "    </sequence>\n  </cert>\n";
                break;
            }
            case 1:
                std::snprintf(buf, sizeof(buf),
                              "  <cookie key=\"/path%u,session%d\" v=\"1\" expire=\"%u\" "
                              "secure=\"yes\" domain=\".example%u.com\" path=\"/a/b\"><name>sid%d"
                              "</name><value>%08x%08x%08x</value></cookie>\n",
                              r.next() % 100, i, r.next(), r.next() % 1000, i, r.next(), r.next(),
                              r.next());
                s += buf;
                break;
            case 2:
                std::snprintf(buf, sizeof(buf),
                              "  <note lang=\"en\" from=\"a &amp; b\">Text %d with &lt;markup&gt; "
                              "&amp; entities, caf\xc3\xa9 and &#169; references<br/>second line"
                              "</note>\n  <!-- comment %d -->\n",
                              i, i);
                s += buf;
                break;
            default:
                std::snprintf(buf, sizeof(buf),
                              "  <script type=\"text/plain\"><![CDATA[if (a < b && c > d) { "
                              "x[%d] = \"]\"; }]]></script>\n",
                              i);
                s += buf;
                break;
        }
    }
    s += "</store>\n";
    return s;
}

std::string readFile(const char* path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

struct Case {
    std::string name;
    std::string text;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> all = [] {
        std::vector<Case> v;
        std::string mime = readFile(kMimeDatabase);
        if (mime.empty()) {
            std::printf("%s not found (install shared-mime-info); skipped\n", kMimeDatabase);
        } else {
            v.push_back({"mime-db", mime});
        }
        v.push_back({"generated", generatedDocument()});
        return v;
    }();
    return all;
}

// One parse and destruction each; true when a tree was built.
bool ourParse(const zavora::StringBuffer& text) {
    zavora::LogNull log;
    zavora::TreeNode* root = zavora::TreeNode::parseXmlSb(text, log, false, false, false);
    if (root == nullptr) {
        return false;
    }
    zavora::ZavoraObject::deleteObject(root->m_treeInfo);
    return true;
}

bool libxml2Parse(const std::string& text) {
    xmlDocPtr doc =
        xmlReadMemory(text.data(), static_cast<int>(text.size()), "bench.xml", nullptr, 0);
    if (doc == nullptr) {
        return false;
    }
    xmlFreeDoc(doc);
    return true;
}

bool pugixmlParse(const std::string& text) {
    pugi::xml_document doc;
    return static_cast<bool>(doc.load_buffer(text.data(), text.size()));
}

// CPU time of the calling thread: on a shared machine it is far steadier
// than the wall clock.
double threadSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Best of `rounds` parses, in MB/s of thread CPU time.
template <typename Fn>
double bestMBps(const std::string& text, int rounds, Fn fn) {
    double best = 1e30;
    for (int i = 0; i < rounds; ++i) {
        double t0 = threadSeconds();
        bool ok = fn();
        double t1 = threadSeconds();
        if (!ok) {
            return 0;
        }
        best = std::min(best, t1 - t0);
    }
    return static_cast<double>(text.size()) / best / 1e6;
}

void printRatios() {
    std::printf("%-10s %8s %12s %12s %12s %10s %10s\n", "document", "MB", "ours MB/s", "libxml2",
                "pugixml", "/libxml2", "/pugixml");
    for (const Case& c : cases()) {
        zavora::StringBuffer sb;
        (void)sb.appendN(c.text.data(), static_cast<uint32_t>(c.text.size()));
        // Interleaved rounds, so that a busy spell of the machine hits all
        // three alike.
        double ours = 0;
        double lx = 0;
        double pg = 0;
        for (int round = 0; round < 8; ++round) {
            ours = std::max(ours, bestMBps(c.text, 3, [&] { return ourParse(sb); }));
            lx = std::max(lx, bestMBps(c.text, 3, [&] { return libxml2Parse(c.text); }));
            pg = std::max(pg, bestMBps(c.text, 3, [&] { return pugixmlParse(c.text); }));
        }
        std::printf("%-10s %8.2f %12.1f %12.1f %12.1f %9.2fx %9.2fx\n", c.name.c_str(),
                    static_cast<double>(c.text.size()) / 1e6, ours, lx, pg,
                    lx > 0 ? ours / lx : 0.0, pg > 0 ? ours / pg : 0.0);
    }
    std::fflush(stdout);
}

// ---- Writing ----

// A parsed document kept for the writing rounds.
struct OurTree {
    explicit OurTree(const std::string& text) {
        zavora::StringBuffer sb;
        (void)sb.appendN(text.data(), static_cast<uint32_t>(text.size()));
        zavora::LogNull log;
        root = zavora::TreeNode::parseXmlSb(sb, log, false, false, false);
    }
    ~OurTree() {
        if (root != nullptr) {
            zavora::ZavoraObject::deleteObject(root->m_treeInfo);
        }
    }
    OurTree(const OurTree&) = delete;
    OurTree& operator=(const OurTree&) = delete;
    zavora::TreeNode* root = nullptr;
};

bool ourWrite(zavora::TreeNode* root, bool compact) {
    zavora::StringBuffer out;
    bool ok = root->serialize(compact, out, 0, 0, false);
    benchmark::DoNotOptimize(out.getString());
    return ok && out.getSize() != 0;
}

// pugixml's save into a memory string.
struct StringWriter : pugi::xml_writer {
    std::string out;
    void write(const void* data, size_t size) override {
        out.append(static_cast<const char*>(data), size);
    }
};

bool pugixmlWrite(const pugi::xml_document& doc, bool raw) {
    StringWriter w;
    doc.save(w, "    ", raw ? pugi::format_raw : pugi::format_default);
    benchmark::DoNotOptimize(w.out.data());
    return !w.out.empty();
}

void printWriteRatios() {
    std::printf("\nwriting (MB/s of the source document)\n");
    std::printf("%-10s %12s %12s %12s %12s %10s %10s\n", "document", "ours indent",
                "pugi indent", "ours compact", "pugi raw", "/indent", "/raw");
    for (const Case& c : cases()) {
        OurTree ours(c.text);
        pugi::xml_document pdoc;
        if (ours.root == nullptr || !pdoc.load_buffer(c.text.data(), c.text.size())) {
            continue;
        }
        double oi = 0;
        double pi = 0;
        double oc = 0;
        double pr = 0;
        for (int round = 0; round < 8; ++round) {
            oi = std::max(oi, bestMBps(c.text, 3, [&] { return ourWrite(ours.root, false); }));
            pi = std::max(pi, bestMBps(c.text, 3, [&] { return pugixmlWrite(pdoc, false); }));
            oc = std::max(oc, bestMBps(c.text, 3, [&] { return ourWrite(ours.root, true); }));
            pr = std::max(pr, bestMBps(c.text, 3, [&] { return pugixmlWrite(pdoc, true); }));
        }
        std::printf("%-10s %12.1f %12.1f %12.1f %12.1f %9.2fx %9.2fx\n", c.name.c_str(), oi, pi,
                    oc, pr, pi > 0 ? oi / pi : 0.0, pr > 0 ? oc / pr : 0.0);
    }
    std::fflush(stdout);
}

void BM_XmlWriteOurs(benchmark::State& state, size_t idx, bool compact) {
    const Case& c = cases()[idx];
    OurTree tree(c.text);
    for (auto _ : state) {
        benchmark::DoNotOptimize(ourWrite(tree.root, compact));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(c.text.size()));
}

void BM_XmlWritePugixml(benchmark::State& state, size_t idx, bool raw) {
    const Case& c = cases()[idx];
    pugi::xml_document doc;
    (void)doc.load_buffer(c.text.data(), c.text.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(pugixmlWrite(doc, raw));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(c.text.size()));
}

enum class Parser { kOurs, kLibxml2, kPugixml };

void BM_XmlParse(benchmark::State& state, size_t idx, Parser parser) {
    const Case& c = cases()[idx];
    zavora::StringBuffer sb;
    (void)sb.appendN(c.text.data(), static_cast<uint32_t>(c.text.size()));
    for (auto _ : state) {
        bool ok = parser == Parser::kOurs      ? ourParse(sb)
                  : parser == Parser::kLibxml2 ? libxml2Parse(c.text)
                                               : pugixmlParse(c.text);
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(c.text.size()));
}

}  // namespace

int main(int argc, char** argv) {
    xmlInitParser();
    printRatios();
    printWriteRatios();
    for (size_t i = 0; i < cases().size(); ++i) {
        const std::string& n = cases()[i].name;
        benchmark::RegisterBenchmark(("xml-write/ours-indent/" + n).c_str(), BM_XmlWriteOurs, i,
                                     false)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("xml-write/pugixml-indent/" + n).c_str(),
                                     BM_XmlWritePugixml, i, false)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("xml/ours/" + n).c_str(), BM_XmlParse, i, Parser::kOurs)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("xml/libxml2/" + n).c_str(), BM_XmlParse, i, Parser::kLibxml2)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("xml/pugixml/" + n).c_str(), BM_XmlParse, i, Parser::kPugixml)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    xmlCleanupParser();
    return 0;
}
