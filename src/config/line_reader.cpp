/*
 * Turns a file into numbered text pieces and supplies helpers that split and check them. A
 * successful open() comes first; next() then builds each piece byte by byte, calling fill()
 * whenever it needs a byte, and fill() reads the file again only once the shared buffer is used
 * up. The word helpers return views into the caller's text, so that text must outlive them.
 */
#include "config/line_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tanvik {

LineReader::~LineReader() {
    close();
}

bool LineReader::open(const std::string& fileName) {
    // Lets one object read several files in turn without leaking the earlier descriptor.
    close();
    do {
        fd_ = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
    error_ = fd_ < 0 ? errno : 0;
    pos_ = end_ = 0;
    eof_ = false;
    lineNumber_ = 0;
    return fd_ >= 0;
}

void LineReader::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

int LineReader::fill() {
    if (pos_ < end_) return 1;
    if (eof_ || fd_ < 0) return 0;
    ssize_t n;
    do {
        n = ::read(fd_, buffer_, sizeof buffer_);
    } while (n < 0 && errno == EINTR);
    // eof_ stays false here, so a later call tries the read again.
    if (n < 0) {
        error_ = errno;
        return -1;
    }
    if (n == 0) {
        eof_ = true;
        return 0;
    }
    pos_ = 0;
    end_ = static_cast<size_t>(n);
    return 1;
}

int LineReader::next(std::string& piece) {
    piece.clear();
    size_t count = 0;  // characters taken for this piece, line end included
    bool any = false;
    bool sawNul = false;
    // With 257 text characters before the LF, the first piece takes them all and the LF alone then
    // gives an empty piece; 256 characters and their line end fit in one.
    while (count < kMaxPiece) {
        int f = fill();
        if (f < 0) return -1;
        if (f == 0) break;
        char c = buffer_[pos_];
        if (c == '\r') {
            // CR LF is one line end; a CR that is not followed by LF is text.
            ++pos_;
            any = true;
            // The LF may lie in the next buffer load, so the CR is consumed before looking.
            int g = fill();
            if (g < 0) return -1;
            if (g > 0 && buffer_[pos_] == '\n') {
                ++pos_;
                ++lineNumber_;
                return 1;
            }
            if (!sawNul) piece.push_back('\r');
            ++count;
            continue;
        }
        ++pos_;
        any = true;
        ++count;
        if (c == '\n') {
            ++lineNumber_;
            return 1;
        }
        // Bytes after a NUL are still consumed and counted, so the next piece starts in the right
        // place.
        if (c == '\0') sawNul = true;
        if (!sawNul) piece.push_back(c);
    }
    // Tells end of file from a last piece that is empty because it began with NUL.
    if (!any) return 0;
    ++lineNumber_;
    return 1;
}

std::string_view skipWhiteSpace(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && isWhiteSpace(text[i])) ++i;
    return text.substr(i);
}

std::string_view takeWord(std::string_view& text) {
    text = skipWhiteSpace(text);
    size_t i = 0;
    while (i < text.size() && !isWhiteSpace(text[i])) ++i;
    std::string_view word = text.substr(0, i);
    text = text.substr(i);
    return word;
}

bool onlyWhiteSpace(std::string_view text) {
    return skipWhiteSpace(text).empty();
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

bool parseUnsigned32(std::string_view digits, uint32_t& value) {
    if (digits.empty()) return false;
    uint64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        // Checking after each digit keeps v far from 64-bit overflow: 4294967295 passes,
        // 4294967296 fails, and value is then left untouched.
        if (v > 0xFFFFFFFFull) return false;
    }
    value = static_cast<uint32_t>(v);
    return true;
}

std::string_view cutComment(std::string_view text) {
    size_t semi = text.find(';');
    return semi == std::string_view::npos ? text : text.substr(0, semi);
}

}  // namespace tanvik
