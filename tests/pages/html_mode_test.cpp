// HTML mode on the list page: the visitor's markup is kept byte for byte,
// every way of running a script is dropped.
#include <gtest/gtest.h>

#include <gumbo.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
    {"misnested tags", "<b><i>both</b> italic</i> <u>underlined</u>", ""},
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
        many += std::string("<br>") + end;
        shown += std::string("<br>") + (*end ? " " : "");
        escaped += std::string("&lt;br&gt;") + (*end ? " " : "");
    }
    EXPECT_TRUE(board.Shown(many + "x") == shown + "x ") << "4096 tags are parsed";
    EXPECT_TRUE(board.Shown(many + "<i>") == escaped + "&lt;i&gt; ") << "4097 are written escaped";
}

// What a comment leaves open is closed at its end, innermost first, so that
// nothing of it holds the page's own markup.
const Case kClosed[] = {
    {"an unclosed formatting element", "<b><i>both</b> italic</i> <u>to the end",
     "<b><i>both</b> italic</i> <u>to the end </u>"},
    {"an unclosed table", "<table border=1><tr><td>cell", "<table border=1><tr><td>cell </td></tr></tbody></table>"},
    {"a list left open", "<ul><li>one<li>two", "<ul><li>one<li>two </li></ul>"},
    {"a paragraph in a font", "<font color=red><p>para", "<font color=red><p>para </p></font>"},
    {"formatting carried over after a paragraph", "<p><b>x</p>y", "<p><b>x</p>y </b>"},
    {"formatting in a table, outside its cells", "<table><b>x", "<table><b>x </b></table>"},
    {"closed by the comment itself: nothing added", "<ul><li>one</li></ul><p>p</p>", "<ul><li>one</li></ul><p>p</p> "},
};

TEST(HtmlMode, WhatTheCommentOpenedIsClosedAtItsEnd) {
    HtmlBoard board;
    for (const Case& c : kClosed) EXPECT_EQ(cgitest::show(board.Shown(c.posted)), cgitest::show(c.shown)) << c.what;
}

// The list page parsed as a browser parses it.
class PageTree {
  public:
    explicit PageTree(const std::string& page) : page_(page) {
        output_ = gumbo_parse_with_options(&kGumboDefaultOptions, page_.data(), page_.size());
    }
    ~PageTree() { gumbo_destroy_output(&kGumboDefaultOptions, output_); }
    PageTree(const PageTree&) = delete;
    PageTree& operator=(const PageTree&) = delete;

    // Every element of the page with this tag, in document order.
    std::vector<const GumboNode*> all(GumboTag tag) const { return below(output_->root, tag); }
    static std::vector<const GumboNode*> below(const GumboNode* top, GumboTag tag) {
        std::vector<const GumboNode*> found;
        std::vector<const GumboNode*> todo{top};
        while (!todo.empty()) {
            const GumboNode* node = todo.back();
            todo.pop_back();
            if (node->type != GUMBO_NODE_ELEMENT) continue;
            if (node != top && node->v.element.tag == tag) found.push_back(node);
            const GumboVector& kids = node->v.element.children;
            for (unsigned i = kids.length; i > 0; --i) todo.push_back(static_cast<const GumboNode*>(kids.data[i - 1]));
        }
        return found;
    }
    static bool has_attribute(const GumboNode* node, const char* name) {
        return gumbo_get_attribute(&node->v.element.attributes, name) != nullptr;
    }
    // The elements open at the deepest point of the tree.
    int depth() const {
        int deepest = 0;
        std::vector<std::pair<const GumboNode*, int>> todo{{output_->root, 0}};
        while (!todo.empty()) {
            auto [node, d] = todo.back();
            todo.pop_back();
            if (node->type != GUMBO_NODE_ELEMENT) continue;
            deepest = std::max(deepest, d);
            const GumboVector& kids = node->v.element.children;
            for (unsigned i = 0; i < kids.length; ++i) todo.emplace_back(static_cast<const GumboNode*>(kids.data[i]), d + 1);
        }
        return deepest;
    }

  private:
    std::string page_;
    GumboOutput* output_ = nullptr;
};

// One unclosed table in a comment: the page's own tables stay the page's,
// and its background stays in its own cell.
TEST(HtmlMode, AnUnclosedTableHoldsNothingOfThePage) {
    Install inst;
    inst.configured_board("Guest1", "HTMLMode=true\n");
    inst.write("data/Guest1/lastnum.conf", "3\n");
    inst.write("data/Guest1/1.dat", kStamp + "query-name=A\nquery-text1=first\n");
    inst.write("data/Guest1/2.dat",
               kStamp + "query-name=B\nquery-text1=<table background=http://x.example/bg.gif><tr><td>mine\n");
    inst.write("data/Guest1/3.dat", kStamp + "query-name=C\nquery-text1=third\n");
    const std::string page = inst.get("db=Guest1").page();
    PageTree tree(page);
    std::vector<const GumboNode*> theirs;
    for (const GumboNode* table : tree.all(GUMBO_TAG_TABLE))
        if (PageTree::has_attribute(table, "background")) theirs.push_back(table);
    ASSERT_EQ(theirs.size(), 1u) << page;
    EXPECT_TRUE(PageTree::below(theirs[0], GUMBO_TAG_TABLE).empty()) << "a table of the page inside the comment's";
    EXPECT_TRUE(PageTree::below(theirs[0], GUMBO_TAG_IMG).empty()) << "the page's markup inside the comment's table";
    EXPECT_EQ(cgitest::listed_numbers(page), (std::vector<int>{3, 2, 1}));
}

// `depth` nested lists and then "x", on one line.
std::string Nested(int depth, const std::string& tag = "ul") {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "<" + tag + ">";
    return text + "x";
}
std::string Repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Past 100 open elements the markup is cut: what it opened is closed, and
// the rest follows escaped.
TEST(HtmlMode, MarkupNestedPastAHundredIsCut) {
    HtmlBoard board;
    EXPECT_EQ(board.Shown(Nested(100)), Nested(100) + " " + Repeat("</ul>", 100)) << "100 are kept";
    EXPECT_EQ(board.Shown(Nested(150)), Repeat("<ul>", 100) + Repeat("</ul>", 100) + Repeat("&lt;ul&gt;", 50) + "x ")
        << "150 are cut at the 101st";
    // Formatting elements carried over one paragraph after the other (each
    // a different one) nest one level deeper each time, without a start tag
    // that says so.
    std::string carried;
    for (int i = 100; i < 220; ++i) carried += "<p><b title=" + std::to_string(i) + ">x</p>" + (i % 40 ? "" : "\n");
    const std::string shown = board.Shown(carried);
    EXPECT_NE(shown.find("&lt;p&gt;&lt;b title=2"), std::string::npos) << shown;
    EXPECT_LE(PageTree(shown).depth(), 100 + 2) << "html and body around the comment";
    std::string as_shown = carried;  // (the page joins the comment's lines with blanks)
    std::replace(as_shown.begin(), as_shown.end(), '\n', ' ');
    EXPECT_EQ(shown.substr(0, 20 * 80), as_shown.substr(0, 20 * 80)) << "what is kept is as posted";
}

// The attack measured: 15 comments of 4,095 nested lists on one list page.
// Each is cut at 100 (the page's time and memory measured in bench/).
TEST(HtmlMode, AListPageOfDeeplyNestedCommentsIsCutInEach) {
    Install inst;
    inst.configured_board("Guest1", "HTMLMode=true\n");
    inst.write("data/Guest1/lastnum.conf", "15\n");
    std::string lines;
    for (int line = 1; line <= 17; ++line)  // (lines of 240 tags)
        lines += "query-text" + std::to_string(line) + "=" + Repeat("<ul>", line < 17 ? 240 : 4095 - 16 * 240) + "\n";
    for (int n = 1; n <= 15; ++n) inst.write("data/Guest1/" + std::to_string(n) + ".dat", kStamp + "query-name=A\n" + lines);
    const std::string page = inst.get("db=Guest1").page();
    EXPECT_EQ(cgitest::listed_numbers(page).size(), 15u);
    PageTree tree(page);
    EXPECT_LE(tree.depth(), 150);
    EXPECT_EQ(tree.all(GUMBO_TAG_UL).size(), 15u * 100);
    const std::string comment = CommentOf(page);
    EXPECT_EQ(comment.substr(0, 400 + 500), Repeat("<ul>", 100) + Repeat("</ul>", 100));
}

// A post in HTML mode whose markup would be cut is refused, so that no new
// article is; other boards take it.
TEST(HtmlMode, APostThatWouldBeCutIsRefused) {
    const std::string deep = "The comment's markup nests too deeply for HTML mode: at most 100 elements may be open "
                             "at a time.";
    const std::string many = "The comment holds too many tags for HTML mode: at most 4096 are accepted.";
    std::string tags;
    for (int i = 0; i < 4097; ++i) tags += i % 64 == 63 ? "<p>\n" : "<p>";
    // (4,000 tags in 200 lines: with LineBreaks the page puts a <br> between
    // the lines, 4,199 tags in all)
    std::string lines;
    for (int i = 0; i < 200; ++i) lines += Repeat("<p>", 20) + (i < 199 ? "\n" : "");
    const struct {
        const char* what;
        const char* conf;
        std::string text;
        std::optional<std::string> refused;
    } cases[] = {
        {"100 open", "HTMLMode=true\n", Nested(100), std::nullopt},
        {"101 open", "HTMLMode=true\n", Nested(101), deep},
        {"101 open across lines", "HTMLMode=true\n", Repeat("<div>\n", 101), deep},
        {"101 open, escaped", "HTMLMode=false\n", Nested(101), std::nullopt},
        {"4097 tags", "HTMLMode=true\n", tags, many},
        {"4097 tags, escaped", "HTMLMode=false\n", tags, std::nullopt},
        {"4000 tags in lines", "HTMLMode=true\n", lines, std::nullopt},
        {"4000 tags in lines, shown with breaks", "HTMLMode=true\nLineBreaks=yes\n", lines, many},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Install inst;
        inst.configured_board("Guest1", c.conf);
        cgitest::CgiResult r = inst.post("db=Guest1&mode=writesave", cgitest::form({{"Name", "A"}, {"Text", c.text}}),
                                         {{"REMOTE_ADDR", "10.0.0.7"}});
        EXPECT_EQ(r.error(), c.refused);
        EXPECT_EQ(inst.exists("data/Guest1/1.dat"), !c.refused);
    }
}

}  // namespace
