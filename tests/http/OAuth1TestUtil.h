#pragma once
// Reading an OAuth 1.0a Authorization value back, for the OAuth tests.

#include <map>
#include <string>

namespace zvtest {

// The name="value" parameters of an Authorization value ("OAuth ..."),
// values percent-decoded. Items may be separated by ',' and blanks in any
// number, so values written by other signers read the same.
inline std::map<std::string, std::string> oauthParamsOf(const std::string& value) {
    std::map<std::string, std::string> out;
    size_t pos = value.find(' ');
    while (pos != std::string::npos && pos < value.size()) {
        while (pos < value.size() && (value[pos] == ' ' || value[pos] == ',')) {
            ++pos;
        }
        size_t eq = value.find("=\"", pos);
        if (eq == std::string::npos) {
            break;
        }
        size_t close = value.find('"', eq + 2);
        if (close == std::string::npos) {
            break;
        }
        std::string raw = value.substr(eq + 2, close - eq - 2);
        std::string dec;
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '%' && i + 2 < raw.size()) {
                dec.push_back(static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16)));
                i += 2;
            } else {
                dec.push_back(raw[i]);
            }
        }
        out[value.substr(pos, eq - pos)] = dec;
        pos = close + 1;
    }
    return out;
}

// The value of the first "data: name = value" line of a RecordingLog text.
inline std::string loggedValue(const std::string& logText, const std::string& name) {
    const std::string tag = "data: " + name + " = ";
    size_t at = logText.find(tag);
    if (at == std::string::npos) {
        return "";
    }
    size_t end = logText.find('\n', at);
    return logText.substr(at + tag.size(), end == std::string::npos ? end : end - at - tag.size());
}

}  // namespace zvtest
