/*
 * Checks htmlToText, which takes the bytes of an HTML document and the charset given by MIME and
 * returns plain UTF-8 text. Tables of HtmlCase rows go through expectRendered and fix the exact
 * output for layout, links, entities, charsets and broken markup. For arbitrary bytes and very
 * deep nesting the tests check properties instead: valid UTF-8, no control characters, bounded
 * size. One test takes its expected text from a python3 process and is skipped when that cannot
 * run. The tests share no state, so their order does not matter.
 */
#include "mime/html_text.h"

#include "mime/charset_conversion.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tanvik {
namespace {

using test::runProgram;

struct HtmlCase {
    const char* name;
    // A std::string and not a char pointer, because the UTF-16 rows hold NUL bytes. Those rows
    // pass their length explicitly, since construction from a bare literal would stop at the first
    // NUL; the length must be changed along with the literal.
    std::string html;
    // The charset from MIME; empty means that none was given, which leaves the choice to a byte
    // order mark, the document's own declaration or the UTF-8 default.
    std::string charset;
    std::string text;
};

// Compares the whole output, so a stray blank or an extra empty line fails the row too. A failed
// row does not stop the ones after it.
void expectRendered(const std::vector<HtmlCase>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(htmlToText(c.html, c.charset), c.text) << c.name;
    }
}

std::string repeated(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// A paragraph holding just a no-break space counts as empty, so it leaves one empty line and not
// two or three. The signature separator keeps its trailing blank, although blanks at a line end
// are dropped elsewhere, as after "x = 1;" in the preformatted case further down.
TEST(HtmlText, MailsAsTheirClientsWriteThem) {
    expectRendered({
        {"an Outlook mail: Word paragraphs, empty paragraphs of a no-break space, the "
         "reply header with line breaks, a style sheet in a comment",
         "<html xmlns:o=\"urn:schemas-microsoft-com:office:office\"><head>"
         "<meta http-equiv=Content-Type content=\"text/html; charset=utf-8\">"
         "<style><!-- p.MsoNormal {margin:0cm;} --></style></head>\n"
         "<body lang=EN-US><div class=WordSection1>"
         "<p class=MsoNormal>Hi John,<o:p></o:p></p>\n"
         "<p class=MsoNormal><o:p>&nbsp;</o:p></p>\n"
         "<p class=MsoNormal>Please see the <a href=\"https://example.com/q3\">quarterly\n"
         "report</a> and   call me.<o:p></o:p></p>\n"
         "<p class=MsoNormal><o:p>&nbsp;</o:p></p>\n"
         "<p class=MsoNormal>Thanks,<o:p></o:p></p>\n"
         "<div><div style='border:none;border-top:solid #E1E1E1 1.0pt'>"
         "<p class=MsoNormal><b>From:</b> John &lt;john@example.com&gt;<br>"
         "<b>Sent:</b> Monday<br><b>Subject:</b> Re: Q3<o:p></o:p></p></div></div>"
         "</div></body></html>\n",
         "",
         "Hi John,\n\nPlease see the quarterly report <https://example.com/q3> and call me.\n\n"
         "Thanks,\n\nFrom: John <john@example.com>\nSent: Monday\nSubject: Re: Q3\n"},
        {"a Thunderbird reply: the cite prefix, a quoted pre, the signature separator",
         "<html>\n  <head>\n    <meta http-equiv=\"Content-Type\" content=\"text/html; "
         "charset=UTF-8\">\n  </head>\n  <body>\n    <p>Hello Bob,</p>\n"
         "    <p>thanks for the patch \xE2\x80\x93 it works.<br>\n      One more thing:</p>\n"
         "    <div class=\"moz-cite-prefix\">On 01.02.24 10:00, Bob wrote:<br>\n    </div>\n"
         "    <blockquote type=\"cite\" cite=\"mid:abc@example.org\">\n"
         "      <pre class=\"moz-quote-pre\" wrap=\"\">Did it build?\nIt should.\n</pre>\n"
         "    </blockquote>\n    <br>\n"
         "    <div class=\"moz-signature\">-- <br>\n      Alice</div>\n  </body>\n</html>\n",
         "",
         "Hello Bob,\n\nthanks for the patch \xE2\x80\x93 it works.\nOne more thing:\n\n"
         "On 01.02.24 10:00, Bob wrote:\n\n> Did it build?\n> It should.\n\n-- \nAlice\n"},
        {"a fragment without html, head or body",
         "plain <b>bold</b> text &amp; <i>it</i>\n<p>a<br>b</p>", "",
         "plain bold text & it\n\na\nb\n"},
    });
}

TEST(HtmlText, LinksImagesAndRules) {
    expectRendered({
        {"a link followed by its target", "<a href=\"http://a.example/x\">the page</a>", "",
         "the page <http://a.example/x>\n"},
        {"a link whose text is its target", "see <a href=\"http://a.example/\">a.example</a>.", "",
         "see a.example.\n"},
        {"a link whose text is its whole target",
         "<a href=\" https://a.example/x \">https://a.example/x</a>", "", "https://a.example/x\n"},
        {"mailto shown as the address, its query left off",
         "<a href=\"mailto:bob@b.example?subject=Hi\">write to Bob</a> or "
         "<a href=\"MAILTO:bob@b.example\">bob@b.example</a>",
         "", "write to Bob <bob@b.example> or bob@b.example\n"},
        {"no target for a script or a place in the document",
         "<a href=\"javascript:alert(1)\">run</a> <a href=\" JavaScript:x\">this</a> "
         "<a href=\"#top\">top</a> <a name=\"x\">anchor</a>",
         "", "run this top anchor\n"},
        {"a link around an image with alternative text and one around an image without",
         "<a href=\"http://a.example/\"><img src=\"logo.png\" alt=\"ACME\"></a> "
         "<a href=\"http://b.example/\"><img src=\"x.png\"></a>",
         "", "ACME <http://a.example/> <http://b.example/>\n"},
        {"a rule between paragraphs", "<p>above</p><hr><p>below</p>", "",
         "above\n\n----------------------------------------\n\nbelow\n"},
    });
}

// Paragraphs and headings are set off by one empty line, while divisions, table rows and list
// items just begin a new line. The empty line between a quote and a deeper one carries the outer
// depth's marks. A second line in a list item is indented by the width of its marker. The limit of
// one empty line holds inside <pre> as well: four line feeds before "end" leave one.
TEST(HtmlText, BlocksListsQuotesAndTables) {
    expectRendered({
        {"a list, a nested list and an ordered one with a start",
         "<p>Items:</p><ul><li>one</li><li>two<ul><li>inner</li></ul></li><li>three</ul>"
         "<ol start=\"3\"><li>third<li>fourth</ol><p>end</p>",
         "", "Items:\n\n* one\n* two\n  * inner\n* three\n\n3. third\n4. fourth\n\nend\n"},
        {"a list item over two lines", "<ul><li>first<br>second</li></ul>", "",
         "* first\n  second\n"},
        {"quotes and a quote in a quote",
         "<p>before</p><blockquote><p>a</p><p>b</p><blockquote>deeper</blockquote></blockquote>"
         "<p>after</p>",
         "", "before\n\n> a\n>\n> b\n>\n> > deeper\n\nafter\n"},
        {"table rows on lines of their own, cells apart",
         "<table><tr><th>Name</th><th>Age</th></tr><tr><td>Ann</td><td>42</td></tr></table>"
         "<p>next</p>",
         "", "Name Age\nAnn 42\n\nnext\n"},
        {"headings and divisions",
         "<h1>Title</h1><div>line one</div><div>line two</div><h2>Part</h2>text", "",
         "Title\n\nline one\nline two\n\nPart\n\ntext\n"},
        {"preformatted text keeps its blanks, tabs and lines; the newline after <pre> goes",
         "<p>code:</p><pre>\n  int x;\n\tx = 1;  \n\n\n\nend</pre>", "",
         "code:\n\n  int x;\n\tx = 1;\n\nend\n"},
        {"whitespace collapsed; empty blocks, breaks and no-break spaces make at most one "
         "empty line; none at the start or the end",
         "\n<br><p>&nbsp;</p><p>a \n\t b</p>\n<div>   </div><p>&nbsp;</p><p></p><br><br>"
         "<p>c&nbsp;&nbsp;d</p><br><br><p>&nbsp;</p>",
         "", "a b\n\nc  d\n"},
    });
}

// In a paragraph "&#13;" counts as whitespace and gives a blank, while 0x01 and 0x7f vanish
// without one; in <pre> a raw CR vanishes too. The literals are split after "\x01" and "\x7f"
// because a hex escape takes in each hex digit that follows, and "b" and "e" are such digits.
TEST(HtmlText, WhatIsNoTextIsLeftOut) {
    expectRendered({
        {"script, style, head and title",
         "<html><head><title>Subject line</title><style>p{color:red}</style>"
         "<script>var a = '<p>x</p>';</script></head><body><p>shown</p>"
         "<script type=\"text/javascript\">document.write('hidden')</script>"
         "<style>.x{}</style>text</body></html>",
         "", "shown\n\ntext\n"},
        {"comments and a processing instruction", "a<!-- hidden -->b<?php echo 1; ?>c", "",
         "abc\n"},
        {"control characters, written or as references, which would end a FidoNet line or "
         "begin a kludge",
         "<p>a\x01"
         "b&#1;c&#13;d\x7f"
         "e</p><pre>x\ry\x01z</pre>",
         "", "abc de\n\nxyz\n"},
    });
}

// References are decoded after the markup is parsed, so "&lt;tag&gt;" comes out as the text
// "<tag>" and does not open an element.
TEST(HtmlText, EntitiesDecoded) {
    expectRendered({
        {"named, decimal and hexadecimal references",
         "<p>&lt;tag&gt; &amp; &quot;q&quot; caf&eacute; &#8212; &#x263A; &euro;5</p>", "",
         "<tag> & \"q\" caf\xC3\xA9 \xE2\x80\x94 \xE2\x98\xBA \xE2\x82\xAC"
         "5\n"},
        {"a bare ampersand and an unknown name stay text", "<p>A & B &nosuch; C</p>", "",
         "A & B &nosuch; C\n"},
    });
}

// Every named character reference of HTML 4, decoded as Python's html
// module decodes it; but for the angle brackets lang and rang, which HTML 4
// made U+2329 and U+232A and Python takes from HTML 5.
TEST(HtmlText, EntitiesAsPythonDecodesThem) {
    // Prints one record per name: the name, a tab, the decoded character, a line feed. Writing
    // encoded bytes to sys.stdout.buffer keeps the output UTF-8 whatever the locale. nbsp is left
    // out because htmlToText gives a plain blank for it, where Python gives U+00A0.
    test::RunResult r = runProgram(
        {"python3", "-c",
         "import html, html.entities, sys\n"
         "for name in sorted(html.entities.name2codepoint):\n"
         "    if name not in ('nbsp', 'lang', 'rang'):\n"
         "        sys.stdout.buffer.write((name + '\\t' + html.unescape('&' + name + ';') + "
         "'\\n').encode('utf-8'))\n"},
        "/");
    // A machine without a working python3 skips the test instead of failing it. GTEST_SKIP returns
    // from the function, so the records below are parsed only after exit code 0.
    if (r.exitCode != 0) GTEST_SKIP() << "python3 cannot run: " << r.err;
    std::string html = "<p>";
    std::string expected;
    size_t start = 0;
    int count = 0;
    while (start < r.out.size()) {
        // For a first record "amp\t&\n", tab is 3 and end is 5: html gains "&amp; ", expected
        // gains "& ", and the next record starts at 6.
        size_t tab = r.out.find('\t', start);
        size_t end = r.out.find('\n', start);
        ASSERT_NE(tab, std::string::npos);
        // The blank after each reference keeps the characters apart as words, so a mismatch can be
        // traced to its name; expected gets the same blank.
        html += "&" + r.out.substr(start, tab - start) + "; ";
        expected += r.out.substr(tab + 1, end - tab - 1) + " ";
        start = end + 1;
        ++count;
    }
    // HTML 4 names 252 characters, and 249 remain without the three left out. The bound catches a
    // run that exits with 0 but prints too little, which would otherwise pass with hardly anything
    // compared.
    EXPECT_GT(count, 240);
    // The blank after the last character becomes the line end, as htmlToText drops blanks at the
    // end of a line and closes its text with one LF.
    expected.back() = '\n';
    EXPECT_EQ(htmlToText(html + "</p>", ""), expected);
}

// The rows fix an order of precedence: a byte order mark, then the MIME charset, then the
// document's meta declaration, then UTF-8. A charset that is unknown passes the choice on to the
// next in line.
TEST(HtmlText, CharsetOfTheMessageOrTheDocument) {
    // Neither 0xE9 before a blank nor 0xEF before "v" is valid UTF-8, so falling back to the
    // default would show as "?" in the output.
    const std::string latin1Meta =
        "<html><head><meta charset=\"iso-8859-1\"></head><body>caf\xE9 na\xEFve</body></html>";
    // Upper-case names, a lower-case header value and no blank before "charset=" check that the
    // declaration is found regardless of such spelling.
    const std::string cp1251Meta =
        "<html><head><META HTTP-EQUIV=\"content-type\" CONTENT=\"text/html;charset=windows-1251\">"
        "</head><body><p>\xCF\xF0\xE8\xE2\xE5\xF2, \xEC\xE8\xF0!</p></body></html>";
    const std::string privet =
        "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, "
        "\xD0\xBC\xD0\xB8\xD1\x80!\n";
    expectRendered({
        {"<meta charset> in ISO-8859-1, no MIME charset", latin1Meta, "",
         "caf\xC3\xA9 na\xC3\xAFve\n"},
        {"an http-equiv meta in windows-1251, no MIME charset", cp1251Meta, "", privet},
        {"the MIME charset the same as the meta", cp1251Meta, "windows-1251", privet},
        {"the MIME charset before the document's: KOI8-R bytes in a document that says "
         "windows-1251",
         "<html><head><meta charset=\"windows-1251\"></head><body>\xF0\xD2\xC9\xD7\xC5\xD4"
         "</body></html>",
         "KOI8-R", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\n"},
        {"a MIME charset iconv does not know: the document's", cp1251Meta, "x-no-such-set", privet},
        {"UTF-8 by default",
         "<p>\xC3\xBC"
         "ber</p>",
         "",
         "\xC3\xBC"
         "ber\n"},
        {"a declared UTF-16 over ASCII markup reads as UTF-8",
         "<meta charset=\"utf-16\"><p>hello \xC3\xA9</p>", "", "hello \xC3\xA9\n"},
        {"a declared charset nobody knows: UTF-8",
         "<meta charset=\"x-bogus\"><p>\xC3\xA9t\xC3\xA9</p>", "", "\xC3\xA9t\xC3\xA9\n"},
        {"invalid UTF-8 without a declaration: each bad byte one \"?\", the rest still UTF-8",
         "<p>ok \xE9 bad, then caf\xC3\xA9</p>", "", "ok ? bad, then caf\xC3\xA9\n"},
        {"invalid bytes in the MIME charset", "<p>a\xFF\xC3(b</p>", "UTF-8",
         "a?"
         "?(b\n"},
        {"a UTF-16 byte order mark before a MIME charset that says otherwise",
         std::string("\xFF\xFE<\0p\0>\0\x1F\x04<\0/\0p\0>\0", 18), "ISO-8859-1", "\xD0\x9F\n"},
        {"a UTF-8 byte order mark, no charset", "\xEF\xBB\xBF<p>\xC3\xA9</p>", "", "\xC3\xA9\n"},
        {"the text of a UTF-16 part", std::string("<\0p\0>\0\xE9\0<\0/\0p\0>\0", 16), "UTF-16LE",
         "\xC3\xA9\n"},
    });
    // The declaration near the start holds for text far after it.
    const std::string words(100000, 'a');
    // The letter "a" is the same byte in both charsets, so the last byte decides: 0xCF is a
    // Cyrillic letter in windows-1251 and would be "?" in UTF-8. The expected text also holds the
    // long word in one piece, so lines are not wrapped.
    EXPECT_EQ(htmlToText("<html><head><meta charset=\"windows-1251\"></head><body><p>" + words +
                             "</p><p>\xCF</p></body></html>",
                         ""),
              words + "\n\n\xD0\x9F\n");
}

// An element still open at the end of input is closed as usual, so the unfinished link gets its
// target. An unquoted attribute value ends at the first ">", which leaves "b>t" as the link text.
// Where no text is left, the result is empty and not a lone line end.
TEST(HtmlText, BrokenMarkupStillGivesItsText) {
    expectRendered({
        {"unclosed and crossed elements",
         "<p>unclosed <b>bold <i>both</p><p>next</b> para <a href=\"http://x.example\">link", "",
         "unclosed bold both\n\nnext para link <http://x.example>\n"},
        {"a tag cut off at the end", "<p>text</p><div class=\"x", "", "text\n"},
        {"stray end tags and a lone <: a stray </p> makes an empty paragraph",
         "</div>a < b</span> c</p> d", "", "a < b c\n\nd\n"},
        {"an unterminated comment hides what follows", "<p>a</p><!-- b <p>c</p>", "", "a\n"},
        {"an attribute without quotes holding a >", "<a href=http://x.example/?a>b>t</a>", "",
         "b>t <http://x.example/?a>\n"},
        {"nothing at all", "", "", ""},
        {"only markup", "<html><head></head><body><div></div></body></html>", "", ""},
    });
}

TEST(HtmlText, AnyBytesGiveValidUtf8WithoutControls) {
    std::string allBytes;
    // The counter is an int because it has to reach 256 to end the loop; the string starts with a
    // NUL byte.
    for (int i = 0; i < 256; ++i) allBytes += static_cast<char>(i);
    // The row with NUL bytes gives its length, 19, so that the bytes after the first NUL are part
    // of the input.
    const std::vector<std::string> inputs = {
        allBytes,
        "<p>" + allBytes + "</p><pre>" + allBytes + "</pre>",
        std::string("<p>a\0b</p>\0<p>c</p>", 19),
        "<p>\xF0\x9F\x98",  // a character cut off at the end
        "<meta charset=\"shift_jis\"><p>\x82\xA0\x82\xFF\x81</p>",
        "<a href=\"\x01\n\xFF\">x</a>",
    };
    // Each input runs under each charset, so bytes are also read in a charset they were not
    // written in. The empty one lets the shift_jis declaration in the fifth input take effect.
    for (const char* charset : {"", "UTF-8", "ISO-8859-1", "SHIFT_JIS"}) {
        for (size_t i = 0; i < inputs.size(); ++i) {
            std::string text = htmlToText(inputs[i], charset);
            EXPECT_TRUE(isValidUtf8(text)) << "input " << i << " in " << charset;
            for (char c : text) {
                // Without the cast, bytes from 0x80 up would be negative where char is signed, and
                // the lead byte of a valid character would count as below 0x20. Line feed and tab
                // are allowed, since preformatted text keeps its tabs.
                bool control =
                    (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') || c == 0x7f;
                EXPECT_FALSE(control) << "input " << i << " in " << charset;
            }
        }
    }
}

// Markup nested far deeper than any mail: no stack overflow (the test
// would crash), the text before it kept, and lines that do not grow with
// the depth.
TEST(HtmlText, DeepNestingStaysBounded) {
    const int depth = 10000;
    // The checks below ask for the text before the nesting but not for the "x" at the bottom, so
    // it may be lost at this depth.
    std::string divs = "<p>before</p>" + repeated("<div>", depth) + "x" + repeated("</div>", depth);
    std::string text = htmlToText(divs, "");
    EXPECT_EQ(text.substr(0, 7), "before\n");
    EXPECT_LE(text.size(), divs.size());

    // The elements stay unclosed and each level adds a word. If each level also added a quote mark
    // and an indentation of two bytes each, the prefixes alone would come to about 200 million
    // bytes, against some 360,000 of input.
    std::string mixed = "<p>top</p>" + repeated("<blockquote><ul><li><table><tr><td>w", depth);
    text = htmlToText(mixed, "");
    EXPECT_EQ(text.substr(0, 4), "top\n");
    EXPECT_TRUE(isValidUtf8(text));
    EXPECT_LE(text.size(), mixed.size());

    // As deep as the parser builds the tree, a word at each level: the
    // quote marks and the indentation stop growing.
    const int levels = 120;
    // This makes 120 * 26 = 3120 bytes, so the limit below is 6240. Marks growing through all
    // levels would take 2 * (1 + ... + 120) = 14520 bytes and break it.
    std::string quotes = repeated("<blockquote>w", levels) + repeated("</blockquote>", levels);
    text = htmlToText(quotes, "");
    EXPECT_EQ(text.substr(0, 2), "> ");
    EXPECT_NE(text.find("> > > > > > > > w\n"), std::string::npos) << text.substr(0, 400);
    // The search above would also match the tail of a longer prefix; this one rules out a ninth
    // mark, so eight is the most a line gets.
    EXPECT_EQ(text.find("> > > > > > > > > "), std::string::npos);
    EXPECT_LE(text.size(), 2 * quotes.size());

    std::string lists = repeated("<ul><li>w", levels);
    text = htmlToText(lists, "");
    // Each list level indents by two blanks and eight levels count, so 16 blanks in a row are
    // allowed and 17 would mean that the indentation went on growing.
    EXPECT_EQ(text.find(std::string(2 * 8 + 1, ' ')), std::string::npos);
    EXPECT_LE(text.size(), 2 * lists.size());
}

}  // namespace
}  // namespace tanvik
