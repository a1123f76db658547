#include "toss/mailbox_reader.h"

#include <cstring>

namespace tanvik {

namespace {

constexpr char kSoh = '\x01';

}  // namespace

size_t removeCarriageReturns(char* buffer, size_t length) {
    char* end = buffer + length;
    char* out = static_cast<char*>(memchr(buffer, '\r', length));
    if (out == nullptr) return length;
    for (const char* in = out; in < end; ++in) {
        if (*in != '\r') *out++ = *in;
    }
    return static_cast<size_t>(out - buffer);
}

size_t forEachMailboxMessage(std::string_view contents,
                             const std::function<void(std::string_view)>& message) {
    size_t found = 0;
    size_t pos = 0;
    while (pos < contents.size()) {
        while (pos < contents.size() && contents[pos] == kSoh) ++pos;
        if (pos == contents.size()) break;
        size_t stop = contents.find(kSoh, pos);
        if (stop == std::string_view::npos) stop = contents.size();
        ++found;
        message(contents.substr(pos, stop - pos));
        pos = stop;
    }
    return found;
}

std::string mailboxBackupName(std::string_view fileName, std::string_view extension) {
    if (extension.substr(0, 2) == "*.") extension.remove_prefix(2);
    size_t slash = fileName.rfind('/');
    size_t nameStart = slash == std::string_view::npos ? 0 : slash + 1;
    size_t dot = fileName.rfind('.');
    std::string result;
    if (dot == std::string_view::npos || dot < nameStart) {
        result.assign(fileName);
    } else {
        result.assign(fileName.substr(0, dot));
    }
    result += '.';
    result.append(extension);
    return result;
}

}  // namespace tanvik
