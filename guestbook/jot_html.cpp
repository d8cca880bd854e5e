// HTML mode: visitors' markup through an allowlist, on the HTML5 parser
// libgumbo.
//
// The comment is parsed as the content of a page's body.  Each piece of the
// tree that is allowed and came from the visitor's text (a start tag, an end
// tag, a run of text) is copied from the source bytes; the pieces are
// written in source order, so that allowed markup comes out exactly as it
// was posted, whatever tree the parser built from it.  What is dropped is
// simply left out: the bytes of a dropped tag, a dropped element's whole
// content where that content is not markup (scripts, styles, text areas) or
// not wanted (frames, objects), tags the parser ignored.
//
// Why copying pieces is safe: the comment is written where the page's own
// markup is in the tokenizer's data state, and every piece is a whole token
// in that state that leaves it there (no raw-text element's tag is ever
// copied), so a browser reading the page splits the copied bytes into the
// same tokens the parser saw here.
#include "jot_html.h"

#include <gumbo.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "hcgi.h"

namespace {

// --- the allowlist -----------------------------------------------------------------

using Names = std::span<const std::string_view>;

constexpr std::string_view kCommon[] = {"title", "lang", "dir"};
constexpr std::string_view kAlign[] = {"align"};
constexpr std::string_view kFont[] = {"color", "face", "size"};
constexpr std::string_view kLink[] = {"href", "target"};
constexpr std::string_view kImage[] = {"src", "alt", "width", "height", "border", "align", "hspace", "vspace"};
constexpr std::string_view kTable[] = {"width", "height", "border", "cellspacing", "cellpadding", "bgcolor",
                                       "align", "background", "bordercolor"};
constexpr std::string_view kRow[] = {"align", "valign", "bgcolor", "height"};
constexpr std::string_view kCell[] = {"align", "valign", "bgcolor", "width", "height", "colspan", "rowspan",
                                      "nowrap", "background"};
constexpr std::string_view kColumn[] = {"span", "width", "align", "valign"};
constexpr std::string_view kRule[] = {"align", "width", "size", "noshade", "color"};
constexpr std::string_view kOrdered[] = {"type", "start"};
constexpr std::string_view kBullets[] = {"type"};
constexpr std::string_view kItem[] = {"type", "value"};
constexpr std::string_view kBreak[] = {"clear"};
constexpr std::string_view kPre[] = {"width"};

// The attributes an allowed element may carry besides kCommon; none for an
// element that is not allowed.
std::optional<Names> allowed_attributes(GumboTag tag) {
    switch (tag) {
        case GUMBO_TAG_B: case GUMBO_TAG_I: case GUMBO_TAG_U: case GUMBO_TAG_S: case GUMBO_TAG_STRIKE:
        case GUMBO_TAG_EM: case GUMBO_TAG_STRONG: case GUMBO_TAG_SMALL: case GUMBO_TAG_BIG:
        case GUMBO_TAG_SUB: case GUMBO_TAG_SUP: case GUMBO_TAG_TT: case GUMBO_TAG_CODE: case GUMBO_TAG_KBD:
        case GUMBO_TAG_SAMP: case GUMBO_TAG_VAR: case GUMBO_TAG_CITE: case GUMBO_TAG_ABBR:
        case GUMBO_TAG_DFN: case GUMBO_TAG_DEL: case GUMBO_TAG_INS: case GUMBO_TAG_MARK: case GUMBO_TAG_Q:
        case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_CENTER: case GUMBO_TAG_SPAN: case GUMBO_TAG_NOBR:
        case GUMBO_TAG_WBR: case GUMBO_TAG_DL: case GUMBO_TAG_DT: case GUMBO_TAG_DD:
            return Names();
        case GUMBO_TAG_P: case GUMBO_TAG_DIV: case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3:
        case GUMBO_TAG_H4: case GUMBO_TAG_H5: case GUMBO_TAG_H6: case GUMBO_TAG_CAPTION:
            return Names(kAlign);
        case GUMBO_TAG_FONT: return Names(kFont);
        case GUMBO_TAG_BR: return Names(kBreak);
        case GUMBO_TAG_PRE: return Names(kPre);
        case GUMBO_TAG_HR: return Names(kRule);
        case GUMBO_TAG_UL: return Names(kBullets);
        case GUMBO_TAG_OL: return Names(kOrdered);
        case GUMBO_TAG_LI: return Names(kItem);
        case GUMBO_TAG_A: return Names(kLink);
        case GUMBO_TAG_IMG: return Names(kImage);
        case GUMBO_TAG_TABLE: return Names(kTable);
        case GUMBO_TAG_THEAD: case GUMBO_TAG_TBODY: case GUMBO_TAG_TFOOT: case GUMBO_TAG_TR:
            return Names(kRow);
        case GUMBO_TAG_TD: case GUMBO_TAG_TH: return Names(kCell);
        case GUMBO_TAG_COL: case GUMBO_TAG_COLGROUP: return Names(kColumn);
        default: return std::nullopt;
    }
}

// Elements dropped together with everything inside them: their content is
// raw text to the parser (a script, a style, a text area's value: copied as
// markup it would become live), or belongs to what is not wanted at all.
bool dropped_with_content(GumboTag tag) {
    switch (tag) {
        case GUMBO_TAG_SCRIPT: case GUMBO_TAG_STYLE: case GUMBO_TAG_TEMPLATE: case GUMBO_TAG_TEXTAREA:
        case GUMBO_TAG_TITLE: case GUMBO_TAG_XMP: case GUMBO_TAG_IFRAME: case GUMBO_TAG_NOEMBED:
        case GUMBO_TAG_NOFRAMES: case GUMBO_TAG_NOSCRIPT: case GUMBO_TAG_PLAINTEXT: case GUMBO_TAG_SVG:
        case GUMBO_TAG_MATH: case GUMBO_TAG_OBJECT: case GUMBO_TAG_APPLET: case GUMBO_TAG_EMBED:
        case GUMBO_TAG_SELECT: case GUMBO_TAG_BUTTON: case GUMBO_TAG_HEAD: case GUMBO_TAG_FRAMESET:
        case GUMBO_TAG_FRAME:
            return true;
        default: return false;
    }
}

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A URL attribute's value (entities already decoded) is kept only with one
// of the allowed schemes.  The scheme is read the way a browser reads it:
// leading and trailing blanks and control characters left out, tabs and
// line feeds anywhere ignored, letters in any case.  A URL without a scheme
// (a relative one) is not kept either.
bool allowed_url(std::string_view value) {
    std::string url;
    for (char c : value)
        if (c != '\t' && c != '\n' && c != '\r') url += c;
    std::size_t start = 0;
    while (start < url.size() && static_cast<unsigned char>(url[start]) <= 0x20) ++start;
    std::string scheme;
    for (std::size_t i = start; i < url.size(); ++i) {
        char c = url[i];
        if (c == ':') {
            static constexpr std::string_view kSchemes[] = {"http", "https", "ftp", "mailto"};
            return std::find(std::begin(kSchemes), std::end(kSchemes), scheme) != std::end(kSchemes);
        }
        bool ok = ascii_alpha(c) || (i > start && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        if (!ok) return false;
        scheme += ascii_lower(c);
    }
    return false;
}

bool url_attribute(std::string_view name) { return name == "href" || name == "src" || name == "background"; }

// The attribute's name as posted, in lower case, is its name in the tree.
// It is not when the tag repeated a name without a value: the parser, which
// records no errors here, then reads the repeated name and the next one as
// one ("bo bo rder" as "border", where a browser reads "rder").
bool read_as_written(const GumboAttribute& attribute) {
    std::string_view written = attribute.original_name.length
                                   ? std::string_view(attribute.original_name.data, attribute.original_name.length)
                                   : std::string_view();
    std::string_view name = attribute.name;
    if (written.size() != name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (ascii_lower(written[i]) != name[i]) return false;
    return true;
}

bool allowed_attribute(Names names, const GumboAttribute& attribute) {
    std::string_view name = attribute.name;
    if (!read_as_written(attribute)) return false;
    bool listed = std::find(std::begin(kCommon), std::end(kCommon), name) != std::end(kCommon) ||
                  std::find(names.begin(), names.end(), name) != names.end();
    if (!listed) return false;
    return !url_attribute(name) || allowed_url(attribute.value);
}

// What a link's start tag gets on a board whose guard makes visitors' links
// nofollow, and the one rel attribute a link may carry.
constexpr std::string_view kNoFollow = " rel='nofollow ugc'";
bool is_nofollow(const GumboAttribute& a) {
    return std::string_view(a.name) == "rel" && std::string_view(a.value) == "nofollow ugc" && read_as_written(a);
}

// The most '<' a comment may hold to be parsed at all (see SanitizeHtml).
constexpr long kMaxTags = 4096;

// --- the parse -----------------------------------------------------------------------

// Gumbo frees its tree recursively, which a deeply nested comment (a
// megabyte of <div>) would take past the stack.  The tree's memory is
// therefore tracked here and released in one sweep; gumbo_destroy_output is
// never called.
class Parse {
  public:
    explicit Parse(std::string_view html) : source_(html) {
        GumboOptions options = kGumboDefaultOptions;
        options.allocator = &Parse::allocate;
        options.deallocator = &Parse::release;
        options.userdata = &blocks_;
        options.fragment_context = GUMBO_TAG_BODY;
        // No parse errors recorded: each would keep a copy of the open
        // elements, and a deeply nested comment makes one per tag (over a
        // hundred megabytes for 4,000 nested lists).  Without them the
        // parser reads a repeated attribute differently (see
        // read_as_written).
        options.max_errors = 0;
        output_ = gumbo_parse_with_options(&options, source_.data(), source_.size());
    }
    Parse(const Parse&) = delete;
    Parse& operator=(const Parse&) = delete;
    ~Parse() {
        for (void* block : blocks_) std::free(block);
    }
    // The fragment's root (the html element the parser makes around it).
    const GumboNode* root() const { return output_ ? output_->root : nullptr; }

  private:
    static void* allocate(void* userdata, std::size_t size) {
        void* block = std::malloc(size ? size : 1);
        if (!block) std::abort();
        static_cast<std::unordered_set<void*>*>(userdata)->insert(block);
        return block;
    }
    static void release(void* userdata, void* block) {
        if (block && static_cast<std::unordered_set<void*>*>(userdata)->erase(block)) std::free(block);
    }
    std::string source_;  // the parser reads up to the length given, but keep a terminator
    std::unordered_set<void*> blocks_;
    GumboOutput* output_ = nullptr;
};

std::span<GumboNode* const> children(const GumboNode* node) {
    const GumboVector& v = node->v.element.children;
    return {reinterpret_cast<GumboNode* const*>(v.data), v.length};
}

std::span<GumboAttribute* const> attributes(const GumboNode* node) {
    const GumboVector& v = node->v.element.attributes;
    return {reinterpret_cast<GumboAttribute* const*>(v.data), v.length};
}

std::string_view piece(const GumboStringPiece& p) { return p.length ? std::string_view(p.data, p.length) : ""; }

// The tag name at the start of a tag's text ("<b ...>", "</b>"), as written.
std::string_view tag_name(std::string_view tag) {
    std::size_t start = tag.size() > 1 && tag[1] == '/' ? 2 : 1;
    std::size_t end = tag.find_first_of("\t\n\f\r />", start);
    if (end == std::string_view::npos) end = tag.size();
    return start < end ? tag.substr(start, end - start) : std::string_view();
}

// The element the tag's own name makes (<image> makes an img, as in a
// browser).
bool names_element(std::string_view tag, const GumboNode* node) {
    std::string_view name = tag_name(tag);
    if (name.empty()) return false;
    GumboTag named = gumbo_tagn_enum(name.data(), static_cast<unsigned>(name.size()));
    if (named == node->v.element.tag) return true;
    return node->v.element.tag == GUMBO_TAG_IMG && named == GUMBO_TAG_IMAGE;
}

// Whether a '<' followed by `c` opens a tag (or a comment, or a bogus one).
bool opens_tag(char c) { return ascii_alpha(c) || c == '/' || c == '!' || c == '?'; }

// A run of text as posted, made to read as the same text in the page: the
// parser may have skipped a tag in the middle of a run (a stray end tag, a
// second <body>), whose '<' is written as "&lt;", so that the tag shows as
// text.  Every other byte stays (the text is not re-encoded: a board's
// comments need not be UTF-8).  A '<' at its end is looked at when the next
// piece is known.
std::string plain_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '<' && i + 1 < text.size() && opens_tag(text[i + 1])) out += "&lt;";
        else out += text[i];
    }
    return out;
}

struct Piece {
    unsigned offset;      // where its source text starts
    std::size_t length;   // the source text's length
    std::string text;     // what is written for it
};

// The pieces an allowed element contributes: its start tag (as posted, or
// with the attributes that are not allowed left out) and its end tag.
void element_pieces(const GumboNode* node, Names names, bool nofollow, std::vector<Piece>& pieces) {
    const GumboElement& element = node->v.element;
    std::string_view start = piece(element.original_tag);
    const bool started = !start.empty() && start.front() == '<' && start.back() == '>' && start[1] != '/' &&
                         names_element(start, node);
    if (started) {
        bool all = true;
        for (const GumboAttribute* a : attributes(node)) all = all && allowed_attribute(names, *a);
        std::string tag;
        if (all) {
            tag = start;
        } else {
            tag = '<';
            tag += tag_name(start);
            for (const GumboAttribute* a : attributes(node)) {
                if (!allowed_attribute(names, *a)) continue;
                tag += ' ';
                tag += piece(a->original_name);
                if (a->original_value.length) {
                    tag += '=';
                    tag += piece(a->original_value);
                }
            }
            tag += '>';
        }
        // (a visitor's own rel is never kept: it is not in the allowlist)
        if (nofollow && element.tag == GUMBO_TAG_A) tag.insert(tag.size() - 1, kNoFollow);
        pieces.push_back({element.start_pos.offset, start.size(), std::move(tag)});
    }
    // The end tag that closed it, when that is its own end tag (an element
    // closed by another's end tag or by the parser has none to copy), and
    // its start tag was written or was the end tag itself (</p>, </br>).
    std::string_view end = piece(element.original_end_tag);
    const bool converted = node->parse_flags & GUMBO_INSERTION_CONVERTED_FROM_END_TAG;
    if ((started || converted) && end.size() > 2 && end[0] == '<' && end[1] == '/' && end.back() == '>' &&
        gumbo_tagn_enum(tag_name(end).data(), static_cast<unsigned>(tag_name(end).size())) == element.tag)
        pieces.push_back({element.end_pos.offset, end.size(), std::string(end)});
}

}  // namespace

std::string SanitizeHtmlUnchecked(std::string_view html, bool nofollow) {
    Parse parse(html);
    const GumboNode* root = parse.root();
    if (!root || root->type != GUMBO_NODE_ELEMENT) return {};
    std::vector<Piece> pieces;
    // The tree walked without recursion (a comment may nest deeply).
    std::vector<const GumboNode*> todo(children(root).rbegin(), children(root).rend());
    while (!todo.empty()) {
        const GumboNode* node = todo.back();
        todo.pop_back();
        switch (node->type) {
            case GUMBO_NODE_TEXT:
            case GUMBO_NODE_WHITESPACE: {
                const GumboText& text = node->v.text;
                std::string_view source = piece(text.original_text);
                if (source.empty()) break;
                pieces.push_back({text.start_pos.offset, source.size(), plain_text(source)});
                break;
            }
            case GUMBO_NODE_ELEMENT: {
                const GumboElement& element = node->v.element;
                if (element.tag_namespace != GUMBO_NAMESPACE_HTML || dropped_with_content(element.tag) ||
                    (node->parse_flags & GUMBO_INSERTION_FROM_ISINDEX))
                    break;
                if (std::optional<Names> names = allowed_attributes(element.tag))
                    element_pieces(node, *names, nofollow, pieces);
                auto kids = children(node);
                todo.insert(todo.end(), kids.rbegin(), kids.rend());
                break;
            }
            default:  // comments, CDATA (foreign content only), templates
                break;
        }
    }
    // In source order; an element copied by the parser (formatting carried
    // into a new paragraph) repeats its original's piece, written once.
    std::stable_sort(pieces.begin(), pieces.end(),
                     [](const Piece& a, const Piece& b) { return a.offset < b.offset; });
    std::string out;
    out.reserve(html.size());
    std::size_t done = 0;
    for (const Piece& p : pieces) {
        if (p.offset < done) continue;
        // A '<' ending a run of text, with what followed it dropped, must not
        // open a tag with the next piece.
        if (!out.empty() && out.back() == '<' && !p.text.empty() && opens_tag(p.text.front())) {
            out.pop_back();
            out += "&lt;";
        }
        out += p.text;
        done = p.offset + p.length;
    }
    return out;
}

bool HtmlIsAllowed(std::string_view html) {
    Parse parse(html);
    const GumboNode* root = parse.root();
    if (!root || root->type != GUMBO_NODE_ELEMENT) return false;
    std::vector<const GumboNode*> todo(children(root).begin(), children(root).end());
    while (!todo.empty()) {
        const GumboNode* node = todo.back();
        todo.pop_back();
        if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE) continue;
        if (node->type != GUMBO_NODE_ELEMENT) return false;
        const GumboElement& element = node->v.element;
        std::optional<Names> names = allowed_attributes(element.tag);
        if (!names || element.tag_namespace != GUMBO_NAMESPACE_HTML ||
            (node->parse_flags & GUMBO_INSERTION_FROM_ISINDEX))
            return false;
        for (const GumboAttribute* a : attributes(node))
            if (!allowed_attribute(*names, *a) && !(element.tag == GUMBO_TAG_A && is_nofollow(*a))) return false;
        auto kids = children(node);
        todo.insert(todo.end(), kids.begin(), kids.end());
    }
    return true;
}

std::string SanitizeHtml(std::string_view html, bool nofollow) {
    // The parser's time grows with the square of the nesting depth (each
    // start tag looks through the open elements; 200000 nested <div> take
    // minutes), and a list page parses every comment it shows: a comment of
    // more tags than any guestbook entry needs is written escaped.
    if (std::count(html.begin(), html.end(), '<') > kMaxTags) return hEscape(html);
    std::string out = SanitizeHtmlUnchecked(html, nofollow);
    if (!HtmlIsAllowed(out)) return hEscape(html);
    return out;
}

HtmlFollowed HtmlLinksOf(std::string_view html) {
    HtmlFollowed found;
    Parse parse(html);
    const GumboNode* root = parse.root();
    if (!root || root->type != GUMBO_NODE_ELEMENT) return found;
    std::vector<const GumboNode*> todo(children(root).rbegin(), children(root).rend());
    while (!todo.empty()) {
        const GumboNode* node = todo.back();
        todo.pop_back();
        if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE) {
            found.text += node->v.text.text;
            found.text += ' ';
            continue;
        }
        if (node->type != GUMBO_NODE_ELEMENT) continue;
        if (node->v.element.tag == GUMBO_TAG_A)
            for (const GumboAttribute* a : attributes(node))
                if (std::string_view(a->name) == "href") found.hrefs.emplace_back(a->value);
        auto kids = children(node);
        todo.insert(todo.end(), kids.rbegin(), kids.rend());
    }
    return found;
}

std::string HtmlText(std::string_view html) {
    std::string text;
    Parse parse(html);
    const GumboNode* root = parse.root();
    if (!root || root->type != GUMBO_NODE_ELEMENT) return text;
    std::vector<const GumboNode*> todo(children(root).rbegin(), children(root).rend());
    while (!todo.empty()) {
        const GumboNode* node = todo.back();
        todo.pop_back();
        if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE ||
            node->type == GUMBO_NODE_CDATA) {
            text += node->v.text.text;
        } else if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) {
            auto kids = children(node);
            todo.insert(todo.end(), kids.rbegin(), kids.rend());
        }
    }
    return text;
}
