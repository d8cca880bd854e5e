// HTML mode on the list page: the visitor's markup is kept byte for byte,
// every way of running a script is dropped.
#include <gtest/gtest.h>

#include <string>

#include "cgi_run.h"

using cgitest::Install;

namespace {

const std::string kStamp =
    "time-year=2024\ntime-mon=3\ntime-day=5\ntime-hour=9\ntime-min=7\nremote-addr=10.0.0.1\nremote-host=h\n";

// The Comments row of article 1 as the list page writes it: what stands
// between the row's opening and its end (the page joins the comment's lines
// with blanks and ends it with one).
std::string CommentOf(const std::string& page) {
    const std::string open = "Comments</td><td><font size=2 face='";
    std::size_t start = page.find(open);
    if (start == std::string::npos) return "(no Comments row)";
    start = page.find("'>\n", start + open.size());
    if (start == std::string::npos) return "(no Comments row)";
    start += 3;
    const std::string close = "</font></td></tr>\n  <tr><td><img src='icon/line.gif'";
    std::size_t end = page.find(close, start);
    if (end == std::string::npos) return "(Comments row not closed)";
    return page.substr(start, end - start);
}

// The list page of a board in HTML mode showing one article whose comment
// is the given lines.
class HtmlBoard {
  public:
    HtmlBoard() {
        inst_.configured_board("Guest1", "HTMLMode=true\n");
        inst_.write("data/Guest1/lastnum.conf", "1\n");
    }
    std::string Shown(const std::string& text) {
        std::string lines;
        int n = 0;
        std::size_t pos = 0;
        do {
            std::size_t nl = text.find('\n', pos);
            lines += "query-text" + std::to_string(++n) + "=" + text.substr(pos, nl - pos) + "\n";
            pos = nl == std::string::npos ? nl : nl + 1;
        } while (pos != std::string::npos);
        inst_.write("data/Guest1/1.dat", kStamp + "query-name=A\n" + lines);
        return CommentOf(inst_.get("db=Guest1").page());
    }
    const Install& inst() const { return inst_; }

  private:
    Install inst_;
};

struct Case {
    const char* what;
    std::string posted;
    std::string shown;  // without the blank the page adds
};

// Markup made only of allowed elements and attributes: written as posted.
const Case kBenign[] = {
    {"text formatting",
     "<b>bold</b> <i>it</i> <u>u</u> <s>s</s> <strike>k</strike> <em>e</em> <strong>st</strong> "
     "<small>sm</small> <big>bg</big> H<sub>2</sub>O x<sup>2</sup> <tt>tt</tt> <code>c</code> "
     "<blockquote>q</blockquote> <pre>  pre</pre>", ""},
    {"font and colour", "<font color=red face=\"Arial\" size=+1>x</font> <FONT COLOR='#00ff00'>g</FONT>", ""},
    {"breaks and paragraphs", "one<br>two<br/>three<BR />four<p>para<p align=center>centered</p>"
                              "<center>c</center><hr noshade size=1><div align=right>d</div>", ""},
    {"lists", "<ul><li>one<li>two</ul><ol type=a start=3><li>c</li></ol><dl><dt>t<dd>d</dl>", ""},
    {"a table", "<table border=1 cellspacing=0 cellpadding=2 width=\"100%\" bgcolor=#ffffee><tr><th>h"
                "<td colspan=2 align=right valign=top>x</td></tr></table>", ""},
    {"an image", "<img src=\"http://example.org/smile.gif\" alt=\":-)\" width=20 height=20 border=0>", ""},
    {"links of the four schemes",
     "<a href=\"https://example.org/\" target=\"_blank\">site</a> <a href='mailto:kim@example.org'>mail</a> "
     "<a href=ftp://ftp.example.org/pub/>ftp</a> <A HREF=\"HTTP://EXAMPLE.ORG/\" title=\"up &amp; down\">U</A>", ""},
    {"misnested and unclosed tags", "<b><i>both</b> italic</i> <u>to the end", ""},
    {"markup characters in text", "a < b && c > d, 1<2, &amp; &lt;tag&gt; &copy; 100%", ""},
    {"UTF-8 text", "<font color=blue>\xEC\x95\x88\xEB\x85\x95 \xF0\x9F\x91\x8B</font>", ""},
    {"EUC-KR text (a board without a declared set)", "<b>\xC7\xD1\xB1\xDB</b> \xB1\xBC\xB8\xB2", ""},
    {"lines of a comment", "<b>first\nsecond</b>", "<b>first second</b>"},
};

// Each script vector dropped; what was allowed around it stays.  The
// expected texts end with the blank the page adds, unless the blank itself
// falls into what is dropped.
const Case kHostile[] = {
    {"event handler on an image", "<img src=x onerror=alert(1)>", "<img> "},
    {"event handler kept out of a kept tag", "<a href=\"http://ok.example/\" onclick=\"steal()\" target=_top>ok</a>",
     "<a href=\"http://ok.example/\" target=_top>ok</a> "},
    {"event handler on formatting", "<b onmouseover=alert(1)>b</b><font color=red ONLOAD=x>f</font>",
     "<b>b</b><font color=red>f</font> "},
    {"javascript: URL", "<a href=\"javascript:alert(1)\">x</a>", "<a>x</a> "},
    {"javascript: URL in capitals after blanks", "<a href=\"  JaVaScRiPt:alert(1)\">x</a>", "<a>x</a> "},
    {"javascript: URL with a tab reference", "<a href=\"jav&#x09;ascript:alert(1)\">x</a>", "<a>x</a> "},
    {"javascript: URL with a named tab", "<a href=\"java&Tab;script:alert(1)\">x</a>", "<a>x</a> "},
    {"javascript: URL with a line feed", "<a href=\"java&#10;script:alert(1)\">x</a>", "<a>x</a> "},
    {"javascript: URL as character references",
     "<a href=\"&#106;&#x61;vascript&#58;alert(1)\">x</a><img src=&#x6A&#x61&#x76&#x61&#x73&#x63&#x72&#x69&#x70&#x74&#x3A;a>",
     "<a>x</a><img> "},
    {"javascript: URL behind a control character", "<a href=\"&#1;javascript:alert(1)\">x</a>", "<a>x</a> "},
    {"data: and vbscript: URLs",
     "<img src=\"data:image/svg+xml;base64,PHN2Zz4=\"><a href=\"DATA:text/html,x\">d</a>"
     "<a href=\"vbscript:msgbox(1)\">v</a><table background=\"javascript:x\"><tr><td>t</table>",
     "<img><a>d</a><a>v</a><table><tr><td>t</table> "},
    {"URL without a scheme", "<a href=\"//evil.example/\">p</a><img src=\"smile.gif\">", "<a>p</a><img> "},
    {"script element", "<script>alert(1)</script>after<SCRIPT SRC=http://x.example/x.js></SCRIPT>", "after "},
    {"style element and attribute", "<style>body{display:none}</style>t<b style=\"position:fixed\">s</b>",
     "t<b>s</b> "},
    {"SVG", "<svg onload=alert(1)><circle/></svg>s", "s "},
    {"MathML hiding a style", "s<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>", "s"},
    {"an inline frame", "<iframe src=\"http://x.example/\">i</iframe>f", "f "},
    {"a frameset (skipped by the parser after text, shown as text)", "f<frameset><frame src=x></frameset>",
     "f&lt;frameset>&lt;frame src=x>&lt;/frameset> "},
    {"objects", "<object data=x.swf><param name=a value=b></object><embed src=x.swf><applet code=x></applet>o",
     "o "},
    // (the parser takes the form's end tag into the text after the form)
    {"a form", "<form action=http://x.example/><input name=a><button>go</button><select><option>1</select>"
               "label</form>", "label&lt;/form> "},
    {"meta, base and link", "<meta http-equiv=refresh content=\"0;url=http://x.example/\"><base href=http://x.example/>"
                            "<link rel=stylesheet href=http://x.example/>m", "m "},
    {"a text area's value", "<textarea><img src=x onerror=alert(1)></textarea>r", "r "},
    {"raw text elements", "<xmp><img src=x onerror=alert(1)></xmp><title><img src=x onerror=alert(1)></title>r",
     "r "},
    {"a template", "<template><img src=x onerror=alert(1)></template>r", "r "},
    // (read without scripts, the rest of the comment is inside the noscript)
    {"noscript", "r<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\"></noscript>", "r"},
    {"a comment", "<!-- <img src=x onerror=alert(1)> -->c", "c "},
    {"tags the parser skips, shown as text", "a</div>b<body onload=alert(1)>c",
     "a&lt;/div>b&lt;body onload=alert(1)>c "},
    {"the page's table cannot be closed", "</font></td></tr></table><td onclick=x>x", "x "},
    {"ids, classes and names", "<div id=x class=guard-hp>d</div><a name=top href=http://ok.example/>a</a>",
     "<div>d</div><a href=http://ok.example/>a</a> "},
    {"image tag spelled image", "<image src=http://x.example/a.gif onerror=alert(1)>",
     "<image src=http://x.example/a.gif> "},
    {"unknown elements", "<x-frame onclick=x>u</x-frame><blink>b</blink>", "ub "},
    // (a browser reads "lor" and "rder", never "color" and "border")
    {"a repeated attribute name", "<font co co lor=red>x</font><table bo bo rder=1><tr><td>t</table>",
     "<font>x</font><table><tr><td>t</table> "},
};

TEST(HtmlMode, AllowedMarkupIsWrittenAsPosted) {
    HtmlBoard board;
    for (const Case& c : kBenign) {
        const std::string want = (c.shown.empty() ? c.posted : c.shown) + " ";
        EXPECT_EQ(cgitest::show(board.Shown(c.posted)), cgitest::show(want)) << c.what;
    }
}

TEST(HtmlMode, ScriptVectorsAreDropped) {
    HtmlBoard board;
    for (const Case& c : kHostile)
        EXPECT_EQ(cgitest::show(board.Shown(c.posted)), cgitest::show(c.shown)) << c.what;
}

// The article keeps what was posted; the allowlist applies when a page is
// written, so comments stored before HTML mode was turned on get it too.
TEST(HtmlMode, SignedCommentIsStoredAsPostedAndShownSanitized) {
    Install inst;
    inst.configured_board("Guest1", "HTMLMode=true\n");
    const std::string text = "<b>hi</b><img src=x onerror=alert(1)>";
    cgitest::CgiResult r = inst.post("db=Guest1&mode=writesave",
                                     cgitest::form({{"Name", "A"}, {"Text", text}}),
                                     {{"REMOTE_ADDR", "10.0.0.7"}, {"REMOTE_HOST", "v"}});
    ASSERT_EQ(r.status, 0) << cgitest::show(r.out);
    EXPECT_NE(inst.read("data/Guest1/1.dat").value_or("").find("query-text1=" + text + "\n"), std::string::npos);
    EXPECT_EQ(cgitest::show(CommentOf(r.page())), cgitest::show("<b>hi</b><img> "));
}

// Past 4096 '<' a comment is not parsed (the parser's time grows with the
// square of the nesting): it is written escaped.
TEST(HtmlMode, CommentOfTooManyTagsIsWrittenEscaped) {
    HtmlBoard board;
    // (lines of 64 tags: an article's line holds at most 1000 bytes)
    std::string many, shown, escaped;
    for (int i = 1; i <= 4096; ++i) {
        const char* end = i % 64 == 0 ? "\n" : "";
        many += std::string("<b>") + end;
        shown += std::string("<b>") + (*end ? " " : "");
        escaped += std::string("&lt;b&gt;") + (*end ? " " : "");
    }
    EXPECT_TRUE(board.Shown(many + "x") == shown + "x ") << "4096 tags are parsed";
    EXPECT_TRUE(board.Shown(many + "<i>") == escaped + "&lt;i&gt; ") << "4097 are written escaped";
}

}  // namespace
