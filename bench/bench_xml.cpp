// XML parse throughput: text to a tree, then the tree destroyed, beside
// libxml2 (xmlReadMemory + xmlFreeDoc) and pugixml (load_buffer, then the
// document destroyed) in the same run over the same bytes: the freedesktop
// MIME database of shared-mime-info (about 2.4 MB) and a generated 10 MB
// document. The tables give the median MB/s (thread CPU time) of interleaved
// rounds, the spread of the rounds, and the ratios (>1: ours faster); they are
// printed before the Google Benchmark runs, after the machine's load average.
// Each peer runs in rounds of its own with ours, after an untimed round, on a
// heap that keeps what is freed, and each parser pays for the deferred work
// of its own frees (see benchutil::settleAllocator), so that no parser is timed with
// another's leftovers or on fresh pages.
//
// XML writing: the parsed tree written to memory, indented and compact, beside
// pugixml's save to memory (indented and raw), in MB/s of the source document.
//
// Memory: the heap bytes a parsed document holds (the allocator's count of
// bytes in use, before and after the parse, plus the arena chunks taken from
// the pool of earlier parses) per element, ours beside
// pugixml's (whose count includes its copy of the text, which it parses in
// place).

#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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
#include "doc/xml/XmlArena.h"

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

// Interleaved rounds of several contenders, so that a busy spell of the
// machine hits all of them alike.
constexpr int kRounds = 15;

// Bytes per second over `bytes` from the thread CPU times; zeros when a
// round failed.
benchutil::Stat rate(double bytes, const benchutil::Stat& seconds, bool ok) {
    return ok ? benchutil::perSecond(bytes, seconds) : benchutil::Stat{};
}

void printLoad() {
    std::ifstream f("/proc/loadavg");
    std::string load;
    std::getline(f, load);
    std::printf("load average: %s\n\n", load.c_str());
}

void printRatios() {
    using Table = benchutil::CompareTable;
    const std::string title =
        "Parsing and destroying, MB/s (thread CPU time, " + std::to_string(kRounds) +
        " interleaved rounds)";
    Table vsLibxml2(title, "libxml2", Table::Unit::kMBps, 10);
    Table vsPugixml(title, "pugixml", Table::Unit::kMBps, 10);
    for (const Case& c : cases()) {
        zavora::StringBuffer sb;
        (void)sb.appendN(c.text.data(), static_cast<uint32_t>(c.text.size()));
        bool ok[3] = {true, true, true};
        auto runOurs = [&] {
            ok[0] = ourParse(sb) && ok[0];
            benchutil::settleAllocator();
        };
        auto runLibxml2 = [&] {
            ok[1] = libxml2Parse(c.text) && ok[1];
            benchutil::settleAllocator();
        };
        auto runPugixml = [&] {
            ok[2] = pugixmlParse(c.text) && ok[2];
            benchutil::settleAllocator();
        };
        // Each peer in rounds of its own with ours, after one untimed round.
        runOurs();
        runPugixml();
        const std::vector<benchutil::Stat> tp =
            benchutil::timeInterleaved(kRounds, runOurs, runPugixml);
        runOurs();
        runLibxml2();
        const std::vector<benchutil::Stat> tl =
            benchutil::timeInterleaved(kRounds, runOurs, runLibxml2);
        const double bytes = static_cast<double>(c.text.size());
        char note[32];
        std::snprintf(note, sizeof note, "%.2f MB", bytes / 1e6);
        vsLibxml2.row(c.name, rate(bytes, tl[0], ok[0]), rate(bytes, tl[1], ok[1]), note);
        vsPugixml.row(c.name, rate(bytes, tp[0], ok[0]), rate(bytes, tp[1], ok[2]), note);
    }
    vsLibxml2.print();
    vsPugixml.print();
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
    using Table = benchutil::CompareTable;
    Table table("Writing, MB/s of the source document (thread CPU time, " +
                    std::to_string(kRounds) + " interleaved rounds); ours compact beside pugixml raw",
                "pugixml", Table::Unit::kMBps, 18);
    for (const Case& c : cases()) {
        OurTree ours(c.text);
        pugi::xml_document pdoc;
        if (ours.root == nullptr || !pdoc.load_buffer(c.text.data(), c.text.size())) {
            continue;
        }
        bool ok[4] = {true, true, true, true};
        auto oursIndented = [&] { ok[0] = ourWrite(ours.root, false) && ok[0]; };
        auto pugixmlIndented = [&] { ok[1] = pugixmlWrite(pdoc, false) && ok[1]; };
        auto oursCompact = [&] { ok[2] = ourWrite(ours.root, true) && ok[2]; };
        auto pugixmlRaw = [&] { ok[3] = pugixmlWrite(pdoc, true) && ok[3]; };
        oursIndented();
        pugixmlIndented();
        oursCompact();
        pugixmlRaw();
        const std::vector<benchutil::Stat> t = benchutil::timeInterleaved(
            kRounds, oursIndented, pugixmlIndented, oursCompact, pugixmlRaw);
        const double bytes = static_cast<double>(c.text.size());
        table.row(c.name + " indented", rate(bytes, t[0], ok[0]), rate(bytes, t[1], ok[1]));
        table.row(c.name + " compact", rate(bytes, t[2], ok[2]), rate(bytes, t[3], ok[3]));
    }
    table.print();
    std::fflush(stdout);
}

// Heap bytes in use, by the allocator's count (blocks of the heap and blocks
// mapped on their own).
size_t heapInUse() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

size_t countOurElements(const zavora::TreeNode* root) {
    size_t n = 0;
    const zavora::TreeNode* node = root;
    while (node != nullptr) {
        ++n;
        if (node->getFirstChild() != nullptr) {
            node = node->getFirstChild();
            continue;
        }
        while (node != nullptr && node != root && node->getNextSibling() == nullptr) {
            node = node->getParent();
        }
        node = node == nullptr || node == root ? nullptr : node->getNextSibling();
    }
    return n;
}

size_t countPugiElements(const pugi::xml_node& root) {
    struct Counter : pugi::xml_tree_walker {
        size_t n = 0;
        bool for_each(pugi::xml_node& node) override {
            n += node.type() == pugi::node_element ? 1 : 0;
            return true;
        }
    } counter;
    pugi::xml_node copy = root;
    (void)copy.traverse(counter);
    return counter.n;
}

void printMemory() {
    std::printf("\nmemory per element (heap bytes held by the parsed document)\n");
    std::printf("ratio: pugixml's bytes over ours, above 1: ours holds less\n");
    std::printf("%-10s %10s %10s %12s %12s\n", "document", "elements", "ours", "pugixml",
                "pugixml/ours");
    for (const Case& c : cases()) {
        // Chunks the arena takes from the pool of earlier parses count as
        // held as well.
        size_t before = heapInUse();
        size_t pooledBefore = zavora::XmlArena::pooledBytes();
        auto* ours = new OurTree(c.text);
        size_t oursBytes =
            heapInUse() - before + (pooledBefore - zavora::XmlArena::pooledBytes());
        size_t oursElements = ours->root != nullptr ? countOurElements(ours->root) : 0;
        delete ours;
        before = heapInUse();
        auto* pdoc = new pugi::xml_document();
        (void)pdoc->load_buffer(c.text.data(), c.text.size());
        size_t pugiBytes = heapInUse() - before;
        size_t pugiElements = countPugiElements(*pdoc);
        delete pdoc;
        if (oursElements == 0 || pugiElements == 0) {
            continue;
        }
        double o = static_cast<double>(oursBytes) / static_cast<double>(oursElements);
        double p = static_cast<double>(pugiBytes) / static_cast<double>(pugiElements);
        std::printf("%-10s %10zu %10.0f %12.0f %11.2fx\n", c.name.c_str(), oursElements, o, p,
                    o > 0 ? p / o : 0.0);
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
    // Every contender on a warm heap (pugixml copies the text into a block
    // of its own for each parse; the arena's pool of chunks spares ours the
    // same page faults).
    benchutil::warmHeap();
    xmlInitParser();
    printLoad();
    printRatios();
    printWriteRatios();
    printMemory();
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
