// Fuzz target: the downloader's files. The first byte picks:
//  0: "manifest.dat" as the download dialog reads it (BOMs, line ends, the
//     "Files=" line, entries, sizes, names);
//  1: a downloaded file un-gzipped in place.
//
// Checked: every entry the manifest reader keeps names a file directly in
// the destination folder and has a size; a file un-gzips in place only when
// the whole member and its trailer are there (the same bytes less the last
// one do not), and to what the in-memory decoder makes of it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "FuzzSupport.h"
#include "app/src/App.h"
#include "app/src/DownloadDlg.h"
#include "app/ui/FakeUi.h"
#include "app/ui/WideText.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "encoding/compress/Gzip.h"

namespace {

// A scratch folder of this process, made once.
const std::string& scratch() {
    static const std::string dir = [] {
        char name[] = "/tmp/zv_fuzz_manifest_XXXXXX";
        const char* made = ::mkdtemp(name);
        return std::string(made != nullptr ? made : "/tmp");
    }();
    return dir;
}

void writeFile(const std::string& path, const uint8_t* p, size_t n) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(p), static_cast<std::streamsize>(n));
}

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

bool safeName(const std::wstring& name) {
    if (name.empty() || name == L"." || name == L"..") {
        return false;
    }
    for (wchar_t c : name) {
        if (c == L'/' || c == L'\\' || c < 0x20 || c == 0x7f) {
            return false;
        }
    }
    return true;
}

void manifest(const uint8_t* p, size_t n) {
    const std::string path = scratch() + "/manifest.dat";
    writeFile(path, p, n);
    zavora::ui::FakeUiScope fake;
    zavora::App app;
    app.MakeCurrent();
    const std::wstring dest = zavora::ui::fromUtf8(scratch() + "/dest/");
    zavora::DownloadDlg dlg(dest, L"https://files.fuzz.test/base/", L"Fuzz", 0xFFFFFF);
    dlg.ParseManifest(zavora::ui::fromUtf8(path));
    for (const zavora::FileEntry& e : dlg.m_files) {
        ZV_FUZZ_CHECK(safeName(e.name), "a manifest entry names a file in the folder");
        ZV_FUZZ_CHECK(e.size != 0, "a manifest entry has a size");
        ZV_FUZZ_CHECK(e.localPath == dest + e.name, "an entry's local path is in the folder");
    }
}

void gunzip(const uint8_t* p, size_t n) {
    zavora::LogNull log;
    const std::string path = scratch() + "/download.gz";
    writeFile(path, p, n);
    const bool whole = zavora::inPlaceUnGzipFile(path.c_str(), 0, log, nullptr);
    if (!whole) {
        ZV_FUZZ_CHECK(readFile(path).size() == n, "a failed un-gzip leaves the file as it was");
        return;
    }
    const std::string out = readFile(path);
    zavora::DataBuffer in;
    in.borrowData(p, static_cast<uint32_t>(n));
    zavora::DataBuffer mem;
    ZV_FUZZ_CHECK(zavora::unGzipSource(in, mem, log, nullptr), "the in-memory decoder agrees");
    ZV_FUZZ_CHECK(mem.equalsBytes(out.data(), static_cast<uint32_t>(out.size())),
                  "both decoders give the same bytes");
    in.dropData();
    writeFile(path, p, n - 1);
    ZV_FUZZ_CHECK(!zavora::inPlaceUnGzipFile(path.c_str(), 0, log, nullptr) ||
                      // A member followed by bytes it ignores may lose one of them.
                      readFile(path) == out,
                  "a gzip member cut short does not un-gzip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1u << 17) {
        return 0;
    }
    zvfuzz::resetDeterminism();
    zvfuzz::ExactCopy in(data + 1, size - 1);
    if (data[0] % 2 == 0) {
        manifest(in.data(), in.size());
    } else {
        gunzip(in.data(), in.size());
    }
    return 0;
}
