// HTML bodies rendered as text and format=flowed text joined: the first
// byte picks the MIME charset the body comes in (and DelSp), the rest is
// the body. Whatever the bytes, the text is valid UTF-8 without control
// characters, and no larger than a fixed multiple of the input.
#include <iterator>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "mime/charset_conversion.h"
#include "mime/flowed_text.h"
#include "mime/html_text.h"

namespace {

// A blank line, a rule or a list item with its quote marks and indentation
// is the most text a few bytes of markup make.
constexpr size_t kGrowth = 32;
constexpr size_t kSlack = 64;

void checkText(const std::string& text, size_t inputSize) {
    if (!tanvik::isValidUtf8(text)) tanvik::fuzz::fuzzFailure("text that is not UTF-8");
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\n' && c != '\t') || u == 0x7f)
            tanvik::fuzz::fuzzFailure("a control character in the text");
    }
    if (text.size() > kGrowth * inputSize + kSlack)
        tanvik::fuzz::fuzzFailure("text out of proportion to the input");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tanvik::fuzz::fuzzSetUp();
    static constexpr const char* kCharsets[] = {
        "", "UTF-8", "ISO-8859-1", "windows-1251", "UTF-16LE", "Shift_JIS", "x-bogus", "KOI8-R"};
    if (size == 0) return 0;
    const char* charset = kCharsets[data[0] % std::size(kCharsets)];
    bool delSp = (data[0] & 0x80) != 0;
    std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

    checkText(tanvik::htmlToText(body, charset), body.size());

    std::string flowed = tanvik::joinFlowedText(body, delSp);
    // Joining takes away line ends, stuffing and blanks, and adds one blank
    // after the quote marks of each paragraph and a last line end.
    if (flowed.size() > 2 * body.size() + 1)
        tanvik::fuzz::fuzzFailure("joined text longer than the text");
    return 0;
}
