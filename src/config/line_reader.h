// Reading the gateway's text files (configuration, Squish configuration,
// list files) line by line, and the word helpers their parsers share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tanvik {

// Reads a text file in pieces of at most kMaxPiece characters, the line end
// counted as one character. A longer line goes on in the next piece as if it
// were a new line. CR LF and LF both end a line; the last line needs no line
// end. A piece is cut at its first NUL byte; other bytes pass unchanged.
class LineReader {
  public:
    static constexpr size_t kMaxPiece = 257;

    LineReader() = default;
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // Opens the file for reading; false when it cannot be opened.
    bool open(const std::string& fileName);
    // Reads the next piece into `piece` (without its line end): 1 a piece
    // was read, 0 end of file, -1 read error.
    int next(std::string& piece);
    // Number of pieces read so far (the number of the last one).
    int lineNumber() const { return lineNumber_; }
    // The system's error code of the failed open or read, for the reason
    // line under the message that reports it.
    int error() const { return error_; }
    void close();

  private:
    int fill();  // 1 bytes available, 0 end of file, -1 error

    int fd_ = -1;
    char buffer_[65536];
    size_t pos_ = 0;
    size_t end_ = 0;
    bool eof_ = false;
    int lineNumber_ = 0;
    int error_ = 0;
};

// Space, tab, LF, VT, FF or CR: what separates words.
inline bool isWhiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Skips white space, then takes the word that follows from `text` (empty
// when nothing but white space is left); `text` keeps what stands after it.
std::string_view takeWord(std::string_view& text);

// `text` without the white space at its start.
std::string_view skipWhiteSpace(std::string_view text);

// True when `text` holds nothing but white space.
bool onlyWhiteSpace(std::string_view text);

// Compares ASCII letters without regard to case.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// An unsigned decimal number of digits only that fits 32 bits.
bool parseUnsigned32(std::string_view digits, uint32_t& value);

// `text` up to its first ';'.
std::string_view cutComment(std::string_view text);

}  // namespace tanvik
