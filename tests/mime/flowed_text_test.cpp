/*
 * Checks joinFlowedText, which turns format=flowed text into text with one line per paragraph,
 * against literal expected output. Both tests walk a table of cases, passing the text and the
 * DelSp flag. EXPECT_EQ lets the remaining rows run after a mismatch, and the row's name in the
 * message tells which one failed.
 */
#include "mime/flowed_text.h"

#include <gtest/gtest.h>

#include <string>

namespace tanvik {
namespace {

TEST(FlowedText, SoftBreaksJoinedHardBreaksKept) {
    const struct {
        const char* name;
        std::string text;
        // With true, the blank that marks a soft break is removed at the join, so "and \nmore"
        // gives "andmore"; with false it stays as the gap between the words.
        bool delSp;
        // Line ends come out as a bare LF even for CR LF input, and a last line without one gets
        // it: "a \nb" gives "a b\n". Empty text stays empty.
        std::string joined;
    } cases[] = {
        {"soft breaks joined into one paragraph",
         "This is a long \nparagraph split \nover three lines.\nA hard line.\n", false,
         "This is a long paragraph split over three lines.\nA hard line.\n"},
        {"hard lines stay lines", "one\ntwo\n\nthree\n", false, "one\ntwo\n\nthree\n"},
        {"DelSp=yes: the blank of a soft break goes", "Donaudampfschiff \nfahrt and \nmore\n", true,
         "Donaudampfschifffahrt andmore\n"},
        {"DelSp=no: the blank stays", "Donaudampfschiff \nfahrt\n", false,
         "Donaudampfschiff fahrt\n"},
        {"an empty line ends a paragraph", "first \npara\n\nsecond \npara\n", false,
         "first para\n\nsecond para\n"},
        {"a soft break before an empty line joins it: no line left of it", "a \n\nb\n", false,
         "a \nb\n"},
        {"a last line without line end", "a \nb", false, "a b\n"},
        {"a soft break at the end of the text", "a \nb \n", false, "a b \n"},
        {"CR LF line ends", "a \r\nb\r\nc\r\n", false, "a b\nc\n"},
        {"nothing", "", false, ""},
        {"one empty line", "\n", false, "\n"},
        {"only blanks: a soft break joining nothing", "  \n", false, " \n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(joinFlowedText(c.text, c.delSp), c.joined) << c.name;
    }
}

// Quote marks are counted before a stuffing blank is removed, so " >not a quote" is text at depth
// zero. Lines join only at equal depth, even after a trailing blank.
TEST(FlowedText, QuotesStuffingAndSignature) {
    const struct {
        const char* name;
        std::string text;
        bool delSp;
        // "-- " ends in a blank like a soft break, yet it neither joins the next line nor is
        // joined to the one before, and DelSp leaves its blank alone.
        std::string joined;
    } cases[] = {
        {"a quoted paragraph joined, the reply after it",
         "> Quoted text that \n> goes on.\nMy reply \nhere.\n", false,
         "> Quoted text that goes on.\nMy reply here.\n"},
        {"quote marks without stuffing blank", ">>Deep \n>>quote\n", false, ">> Deep quote\n"},
        {"lines of another quote depth are not joined", ">> level two \n> level one \nlevel zero\n",
         false, ">> level two \n> level one \nlevel zero\n"},
        {"a quoted empty line keeps its mark", "> a\n>\n> b\n", false, "> a\n>\n> b\n"},
        {"DelSp in a quote", "> Super \n> cali\n", true, "> Supercali\n"},
        {"stuffing taken off: From, a blank, a >", " From the start\n  indented\n >not a quote\n",
         false, "From the start\n indented\n>not a quote\n"},
        {"a stuffed From line in a joined paragraph", "see \n From here\n", false,
         "see From here\n"},
        {"the signature separator is a hard line and begins its own",
         "Regards, \n-- \nAlice \nSmith\n", false, "Regards, \n-- \nAlice Smith\n"},
        {"the separator keeps its blank with DelSp=yes", "text\n-- \nBob\n", true,
         "text\n-- \nBob\n"},
        {"a quoted signature separator", "> -- \n> Carol\n", false, "> -- \n> Carol\n"},
        {"a stuffed separator is still one", " -- \nDan\n", false, "-- \nDan\n"},
        {"\"--\" without its blank is text", "--\nx\n", false, "--\nx\n"},
        {"a FidoNet tear line is text like any other", "--- snip \n---\n", false, "--- snip ---\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(joinFlowedText(c.text, c.delSp), c.joined) << c.name;
    }
}

}  // namespace
}  // namespace tanvik
