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
#include <array>
#include <initializer_list>
#include <iterator>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <span>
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
        for (Block* b = blocks_.next; b != &blocks_;) {
            Block* next = b->next;
            std::free(b);
            b = next;
        }
    }
    // The fragment's root (the html element the parser makes around it).
    const GumboNode* root() const { return output_ ? output_->root : nullptr; }

  private:
    // Each block the parser takes is linked into a ring behind a header of
    // its own, so that it is let go of in constant time and all that are
    // left in one sweep.
    struct alignas(std::max_align_t) Block {
        Block* prev;
        Block* next;
        std::size_t mark;
    };
    static constexpr std::size_t kMark = 0x6a6f742d68746d6cULL;
    static void* allocate(void* userdata, std::size_t size) {
        auto* ring = static_cast<Block*>(userdata);
        auto* b = static_cast<Block*>(std::malloc(sizeof(Block) + size));
        if (!b) std::abort();
        *b = {ring, ring->next, kMark};
        ring->next->prev = b;
        ring->next = b;
        return b + 1;
    }
    static void release(void*, void* block) {
        if (!block) return;
        Block* b = static_cast<Block*>(block) - 1;
        if (b->mark != kMark) return;  // (never one of the parser's own)
        b->mark = 0;
        b->prev->next = b->next;
        b->next->prev = b->prev;
        std::free(b);
    }
    std::string source_;  // the parser reads up to the length given, but keep a terminator
    Block blocks_{&blocks_, &blocks_, 0};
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

// --- the nesting cut ----------------------------------------------------------------

// The most elements a comment may hold open at once.  The parser's time for
// each tag grows with the elements open (4,000 nested lists take it some
// hundred times longer than 4,000 tags side by side), and a browser's does
// too: what lies deeper is not parsed but written escaped.
constexpr std::size_t kMaxDepth = 100;
constexpr std::size_t kNone = std::string_view::npos;

// What the quick reading below needs to know of a tag, by its number.
enum TagKind : unsigned {
    kFormatting = 1,  // kept to open again when closed by another's end tag
    kTablePart = 2,   // ignored outside a table
    kIgnored = 4,     // ignored in a body
    kClosesP = 8,     // closes an open paragraph
    kHeading = 16,
    kVoid = 32,       // never open
    kRawText = 64,    // its content is text up to its own end tag
    kScope = 128,     // the edge of the scope in which a start tag looks for a paragraph
};

unsigned tag_kind(GumboTag tag) {
    static const std::array<unsigned, GUMBO_TAG_LAST + 1> kinds = [] {
        std::array<unsigned, GUMBO_TAG_LAST + 1> k{};
        auto mark = [&k](unsigned kind, std::initializer_list<GumboTag> tags) {
            for (GumboTag t : tags) k[t] |= kind;
        };
        mark(kFormatting, {GUMBO_TAG_A, GUMBO_TAG_B, GUMBO_TAG_BIG, GUMBO_TAG_CODE, GUMBO_TAG_EM, GUMBO_TAG_FONT,
                           GUMBO_TAG_I, GUMBO_TAG_NOBR, GUMBO_TAG_S, GUMBO_TAG_SMALL, GUMBO_TAG_STRIKE,
                           GUMBO_TAG_STRONG, GUMBO_TAG_TT, GUMBO_TAG_U});
        mark(kTablePart, {GUMBO_TAG_CAPTION, GUMBO_TAG_COL, GUMBO_TAG_COLGROUP, GUMBO_TAG_TBODY, GUMBO_TAG_TD,
                          GUMBO_TAG_TFOOT, GUMBO_TAG_TH, GUMBO_TAG_THEAD, GUMBO_TAG_TR});
        mark(kIgnored, {GUMBO_TAG_HTML, GUMBO_TAG_BODY, GUMBO_TAG_HEAD, GUMBO_TAG_FRAMESET, GUMBO_TAG_FRAME});
        mark(kClosesP,
             {GUMBO_TAG_ADDRESS, GUMBO_TAG_ARTICLE, GUMBO_TAG_ASIDE, GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_CENTER,
              GUMBO_TAG_DETAILS, GUMBO_TAG_DIR, GUMBO_TAG_DIV, GUMBO_TAG_DL, GUMBO_TAG_FIELDSET,
              GUMBO_TAG_FIGCAPTION, GUMBO_TAG_FIGURE, GUMBO_TAG_FOOTER, GUMBO_TAG_HEADER, GUMBO_TAG_HGROUP,
              GUMBO_TAG_MAIN, GUMBO_TAG_MENU, GUMBO_TAG_NAV, GUMBO_TAG_OL, GUMBO_TAG_P, GUMBO_TAG_SECTION,
              GUMBO_TAG_SUMMARY, GUMBO_TAG_UL, GUMBO_TAG_H1, GUMBO_TAG_H2, GUMBO_TAG_H3, GUMBO_TAG_H4, GUMBO_TAG_H5,
              GUMBO_TAG_H6, GUMBO_TAG_PRE, GUMBO_TAG_LISTING, GUMBO_TAG_FORM, GUMBO_TAG_HR, GUMBO_TAG_LI,
              GUMBO_TAG_DD, GUMBO_TAG_DT, GUMBO_TAG_XMP});
        mark(kHeading, {GUMBO_TAG_H1, GUMBO_TAG_H2, GUMBO_TAG_H3, GUMBO_TAG_H4, GUMBO_TAG_H5, GUMBO_TAG_H6});
        mark(kVoid, {GUMBO_TAG_AREA, GUMBO_TAG_BASE, GUMBO_TAG_BR, GUMBO_TAG_COL, GUMBO_TAG_EMBED, GUMBO_TAG_HR,
                     GUMBO_TAG_IMG, GUMBO_TAG_IMAGE, GUMBO_TAG_INPUT, GUMBO_TAG_KEYGEN, GUMBO_TAG_LINK,
                     GUMBO_TAG_META, GUMBO_TAG_PARAM, GUMBO_TAG_SOURCE, GUMBO_TAG_TRACK, GUMBO_TAG_WBR,
                     GUMBO_TAG_BASEFONT, GUMBO_TAG_BGSOUND});
        mark(kRawText, {GUMBO_TAG_SCRIPT, GUMBO_TAG_STYLE, GUMBO_TAG_TEXTAREA, GUMBO_TAG_TITLE, GUMBO_TAG_XMP,
                        GUMBO_TAG_IFRAME, GUMBO_TAG_NOEMBED, GUMBO_TAG_NOFRAMES, GUMBO_TAG_NOSCRIPT});
        mark(kScope, {GUMBO_TAG_TABLE, GUMBO_TAG_TD, GUMBO_TAG_TH, GUMBO_TAG_CAPTION, GUMBO_TAG_BUTTON,
                      GUMBO_TAG_MARQUEE, GUMBO_TAG_OBJECT, GUMBO_TAG_APPLET, GUMBO_TAG_TEMPLATE});
        return k;
    }();
    return tag <= GUMBO_TAG_LAST ? kinds[tag] : 0;
}

// The open elements of the quick reading, with a count of each tag so that
// looking for one that is not open costs nothing.
class OpenElements {
  public:
    std::size_t size() const { return tags_.size(); }
    bool empty() const { return tags_.empty(); }
    GumboTag back() const { return tags_.back(); }
    void push(GumboTag t) {
        tags_.push_back(t);
        ++count_[index(t)];
    }
    // The index of the nearest open element of `tags` with no element of
    // `bounds` (tags), nor of `bound_kinds`, above it; -1 when none.
    long find(std::initializer_list<GumboTag> tags, std::initializer_list<GumboTag> bounds,
              unsigned bound_kinds = 0) const {
        bool any = false;
        for (GumboTag t : tags) any = any || count_[index(t)] > 0;
        if (!any) return -1;
        for (long i = static_cast<long>(tags_.size()) - 1; i >= 0; --i) {
            const GumboTag t = tags_[static_cast<std::size_t>(i)];
            for (GumboTag w : tags)
                if (t == w) return i;
            for (GumboTag b : bounds)
                if (t == b) return -1;
            if (tag_kind(t) & bound_kinds) return -1;
        }
        return -1;
    }
    // Closes the elements from index i on; the formatting elements above it
    // go to `reopen` (the parser keeps at most three alike of them to open
    // again; alike here is by name only, which may read too few).
    void close_from(long i, std::vector<GumboTag>& reopen) {
        for (std::size_t k = static_cast<std::size_t>(i); k < tags_.size(); ++k) {
            const GumboTag t = tags_[k];
            --count_[index(t)];
            if (k == static_cast<std::size_t>(i) || !(tag_kind(t) & kFormatting)) continue;
            if (std::count(reopen.begin(), reopen.end(), t) >= 3) reopen.erase(std::find(reopen.begin(), reopen.end(), t));
            reopen.push_back(t);
        }
        tags_.resize(static_cast<std::size_t>(i));
    }
    void erase(long i) {
        --count_[index(tags_[static_cast<std::size_t>(i)])];
        tags_.erase(tags_.begin() + i);
    }

  private:
    static std::size_t index(GumboTag t) { return t <= GUMBO_TAG_LAST ? t : GUMBO_TAG_LAST; }
    std::vector<GumboTag> tags_;
    std::array<unsigned, GUMBO_TAG_LAST + 1> count_{};
};

// The end of a tag that starts before `i`: its first '>' outside a quoted
// attribute value, or kNone.
std::size_t tag_end(std::string_view html, std::size_t i) {
    char quote = 0, last = 0;
    for (; i < html.size(); ++i) {
        const char c = html[i];
        if (quote) {
            if (c == quote) quote = 0;
            continue;
        }
        if ((c == '"' || c == '\'') && last == '=') {
            quote = c;
            last = c;
            continue;
        }
        if (c == '>') return i;
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f') last = c;
    }
    return kNone;
}

// Where, by a quick reading without the parser, the comment first holds more
// than kMaxDepth elements open (kNone: nowhere).  The reading follows the
// parser's common rules (void elements, the elements a start tag closes, end
// tags closing what they name, formatting elements opened again after an
// end tag that closed them); the parse of what it keeps is looked at again.
std::size_t estimated_cut(std::string_view html) {
    OpenElements open;
    std::vector<GumboTag> reopen;
    auto reconstruct = [&] {
        for (GumboTag t : reopen) open.push(t);
        reopen.clear();
    };
    std::size_t pos = 0;
    while (pos < html.size()) {
        const std::size_t lt = html.find('<', pos);
        const std::size_t text_end = lt == kNone ? html.size() : lt;
        if (!reopen.empty() && html.substr(pos, text_end - pos).find_first_not_of(" \t\n\f\r") != kNone) {
            reconstruct();
            if (open.size() > kMaxDepth) return pos;
        }
        if (lt == kNone || lt + 1 >= html.size()) break;
        std::size_t i = lt + 1;
        if (html[i] == '!' || html[i] == '?') {
            const bool comment = html.compare(i, 3, "!--") == 0;
            const std::size_t e = comment ? html.find("-->", i + 3) : html.find('>', i);
            pos = e == kNone ? html.size() : e + (comment ? 3 : 1);
            continue;
        }
        const bool end = html[i] == '/';
        if (end) ++i;
        if (i >= html.size() || !ascii_alpha(html[i])) {
            pos = lt + 1;  // a '<' of the text
            continue;
        }
        std::size_t name_end = html.find_first_of("\t\n\f\r />", i);
        if (name_end == kNone) name_end = html.size();
        const GumboTag tag = gumbo_tagn_enum(html.data() + i, static_cast<unsigned>(name_end - i));
        const unsigned kind = tag_kind(tag);
        const std::size_t gt = tag_end(html, name_end);
        pos = gt == kNone ? html.size() : gt + 1;
        if (end) {
            if (tag == GUMBO_TAG_P || tag == GUMBO_TAG_BR) {
                if (long k = open.find({GUMBO_TAG_P}, {}, kScope); tag == GUMBO_TAG_P && k >= 0)
                    open.close_from(k, reopen);
                continue;
            }
            long k = tag == GUMBO_TAG_TABLE    ? open.find({tag}, {})
                     : (kind & kTablePart) ? open.find({tag}, {GUMBO_TAG_TABLE})
                                           : open.find({tag}, {}, kScope);
            if (k >= 0) open.close_from(k, reopen);
            if (auto r = std::find(reopen.rbegin(), reopen.rend(), tag); r != reopen.rend())
                reopen.erase(std::next(r).base());
            continue;
        }
        if (kind & kIgnored) continue;
        if ((kind & kTablePart) && open.find({GUMBO_TAG_TABLE}, {}) < 0) continue;  // ignored outside a table
        if (tag == GUMBO_TAG_PLAINTEXT) return open.size() + 1 > kMaxDepth ? lt : kNone;
        if (tag == GUMBO_TAG_LI) {
            if (long k = open.find({GUMBO_TAG_LI}, {GUMBO_TAG_UL, GUMBO_TAG_OL, GUMBO_TAG_TABLE, GUMBO_TAG_TD,
                                                     GUMBO_TAG_TH, GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_CENTER});
                k >= 0)
                open.close_from(k, reopen);
        } else if (tag == GUMBO_TAG_DD || tag == GUMBO_TAG_DT) {
            if (long k = open.find({GUMBO_TAG_DD, GUMBO_TAG_DT},
                                   {GUMBO_TAG_DL, GUMBO_TAG_TABLE, GUMBO_TAG_TD, GUMBO_TAG_TH});
                k >= 0)
                open.close_from(k, reopen);
        } else if (tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH) {
            if (long k = open.find({GUMBO_TAG_TD, GUMBO_TAG_TH}, {GUMBO_TAG_TABLE}); k >= 0) open.close_from(k, reopen);
        } else if (tag == GUMBO_TAG_TR) {
            if (long k = open.find({GUMBO_TAG_TR}, {GUMBO_TAG_TABLE}); k >= 0) open.close_from(k, reopen);
        } else if (tag == GUMBO_TAG_TBODY || tag == GUMBO_TAG_THEAD || tag == GUMBO_TAG_TFOOT) {
            if (long k = open.find({GUMBO_TAG_TBODY, GUMBO_TAG_THEAD, GUMBO_TAG_TFOOT}, {GUMBO_TAG_TABLE}); k >= 0)
                open.close_from(k, reopen);
        } else if (tag == GUMBO_TAG_A || tag == GUMBO_TAG_NOBR) {
            // (the parser closes an open one first)
            if (long k = open.find({tag}, {}, kScope); k >= 0) open.erase(k);
        } else if (tag == GUMBO_TAG_BUTTON) {
            if (long k = open.find({GUMBO_TAG_BUTTON}, {}); k >= 0) open.close_from(k, reopen);
        } else if (tag == GUMBO_TAG_OPTION || tag == GUMBO_TAG_OPTGROUP) {
            if (!open.empty() && open.back() == GUMBO_TAG_OPTION) open.close_from(static_cast<long>(open.size()) - 1, reopen);
        }
        if (kind & kClosesP)
            if (long k = open.find({GUMBO_TAG_P}, {}, kScope); k >= 0) open.close_from(k, reopen);
        if ((kind & kHeading) && !open.empty() && (tag_kind(open.back()) & kHeading))
            open.close_from(static_cast<long>(open.size()) - 1, reopen);
        if (!(kind & (kClosesP | kTablePart))) reconstruct();
        if (tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH || tag == GUMBO_TAG_TR) {
            // the row group and the row the parser makes around them
            if (open.find({GUMBO_TAG_TBODY, GUMBO_TAG_THEAD, GUMBO_TAG_TFOOT}, {GUMBO_TAG_TABLE}) < 0)
                open.push(GUMBO_TAG_TBODY);
            if (tag != GUMBO_TAG_TR && open.find({GUMBO_TAG_TR}, {GUMBO_TAG_TABLE}) < 0) open.push(GUMBO_TAG_TR);
        }
        // (a void element or raw text is no more than one level deeper)
        if (open.size() + 1 > kMaxDepth) return lt;
        if (kind & kRawText) {
            // Raw text up to its own end tag.
            const std::string_view name = html.substr(i, name_end - i);
            std::size_t at = pos;
            for (;;) {
                at = html.find("</", at);
                if (at == kNone) return kNone;
                std::size_t k = 0;
                while (k < name.size() && at + 2 + k < html.size() &&
                       ascii_lower(html[at + 2 + k]) == ascii_lower(name[k]))
                    ++k;
                if (k == name.size()) break;
                at += 2;
            }
            const std::size_t e = tag_end(html, at + 2 + name.size());
            pos = e == kNone ? html.size() : e + 1;
            continue;
        }
        if (!(kind & kVoid)) open.push(tag);
    }
    return kNone;
}

// The offset of the first element of the parse that lies deeper than
// kMaxDepth (of its start tag, or of the tag that made it), or kNone.
std::size_t too_deep(const GumboNode* root) {
    std::size_t first = kNone;
    if (!root || root->type != GUMBO_NODE_ELEMENT) return first;
    std::vector<std::pair<const GumboNode*, std::size_t>> todo;
    for (const GumboNode* kid : children(root)) todo.emplace_back(kid, 1);
    while (!todo.empty()) {
        const auto [node, depth] = todo.back();
        todo.pop_back();
        if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) continue;
        if (depth > kMaxDepth) {
            first = std::min<std::size_t>(first, node->v.element.start_pos.offset);
            continue;
        }
        for (const GumboNode* kid : children(node)) todo.emplace_back(kid, depth + 1);
    }
    return first;
}

// --- the comment's end ------------------------------------------------------------

// The end tags that close, innermost first, what the markup of `root` (parsed
// from `size` bytes) leaves open at its end, so that nothing a comment opens
// holds the page's own markup; none when an element open there cannot be
// named.  The parser closed those elements at the end of the input; they are
// closed in the order they were opened, which for an element the parser
// made again (a formatting element carried over) is where its content
// starts.
std::optional<std::string> closers(const GumboNode* root, std::size_t size, bool* formatting_only = nullptr) {
    if (formatting_only) *formatting_only = true;
    struct Open {
        std::size_t opened, depth;
        GumboTag tag;
    };
    std::vector<Open> open;
    std::vector<std::pair<const GumboNode*, std::size_t>> todo;
    for (const GumboNode* kid : children(root)) todo.emplace_back(kid, 1);
    constexpr unsigned kRemade = GUMBO_INSERTION_RECONSTRUCTED_FORMATTING_ELEMENT | GUMBO_INSERTION_ADOPTION_AGENCY_CLONED;
    while (!todo.empty()) {
        const auto [node, depth] = todo.back();
        todo.pop_back();
        if (node->type != GUMBO_NODE_ELEMENT) continue;
        const GumboElement& element = node->v.element;
        if ((node->parse_flags & GUMBO_INSERTION_IMPLICIT_END_TAG) && element.end_pos.offset >= size) {
            std::size_t opened = element.start_pos.offset;
            if (node->parse_flags & kRemade) {
                opened = size;
                for (const GumboNode* n = node; n;) {
                    auto kids = children(n);
                    if (kids.empty()) break;
                    const GumboNode* first = kids.front();
                    if (first->type == GUMBO_NODE_ELEMENT && (first->parse_flags & kRemade)) {
                        n = first;
                        continue;
                    }
                    opened = first->type == GUMBO_NODE_ELEMENT ? first->v.element.start_pos.offset
                             : first->type == GUMBO_NODE_TEXT || first->type == GUMBO_NODE_WHITESPACE
                                 ? first->v.text.start_pos.offset
                                 : size;
                    break;
                }
            }
            if (element.tag == GUMBO_TAG_UNKNOWN || element.tag >= GUMBO_TAG_LAST) return std::nullopt;
            if (formatting_only && !(tag_kind(element.tag) & kFormatting)) *formatting_only = false;
            open.push_back({opened, depth, element.tag});
        }
        for (const GumboNode* kid : children(node)) todo.emplace_back(kid, depth + 1);
    }
    std::stable_sort(open.begin(), open.end(), [](const Open& a, const Open& b) {
        return a.opened != b.opened ? a.opened < b.opened : a.depth < b.depth;
    });
    std::string out;
    for (auto e = open.rbegin(); e != open.rend(); ++e) {
        out += "</";
        out += gumbo_normalized_tagname(e->tag);
        out += '>';
    }
    return out;
}

// Whether the tree under `root` holds only allowed elements and attributes.
bool allowed_tree(const GumboNode* root) {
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

// --- the allowlist's pieces ---------------------------------------------------------

// The allowed pieces of a parse of `source`, in source order.
std::string markup_of(const GumboNode* root, bool nofollow) {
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

// A comment through the allowlist: the markup kept, the end tags that close
// it, and where the markup was cut (kNone: nowhere); `allowed` tells whether
// the markup and its end tags, parsed again, hold only what is allowed and
// leave nothing open.
struct Sanitized {
    std::string markup, closers;
    std::size_t cut = kNone;
    bool allowed = false;
};

Sanitized sanitize(std::string_view html, bool nofollow) {
    Sanitized s;
    std::size_t cut = estimated_cut(html);
    std::optional<Parse> parse;
    // Each round cuts before the first element still too deep, so a few
    // rounds settle it; after them nothing is kept as markup.
    for (int round = 0;; ++round) {
        parse.emplace(html.substr(0, cut));
        const std::size_t deep = too_deep(parse->root());
        if (deep == kNone) break;
        cut = round < 4 ? deep : 0;
    }
    s.cut = cut < html.size() ? cut : kNone;
    s.markup = markup_of(parse->root(), nofollow);
    // The markup parsed again, unless it is what was parsed (nothing was
    // dropped or changed: the same bytes make the same tree).
    std::optional<Parse> again;
    if (s.markup != html.substr(0, cut)) {
        parse.reset();
        again.emplace(s.markup);
    }
    const GumboNode* root = again ? again->root() : parse->root();
    s.allowed = allowed_tree(root);
    if (s.allowed) {
        std::optional<std::string> end = closers(root, s.markup.size());
        s.allowed = end.has_value();
        if (end) s.closers = std::move(*end);
    }
    again.reset();
    parse.reset();
    // The end tags are read again with the markup where an element they
    // close can be kept to open again (a formatting element: an end tag
    // naming one the parser has closed already only drops it from that list,
    // and what is still open then gets its end tags in the next round) or is
    // in a table (where elements may stand outside the table they were
    // opened in).  Any other end tag closes the element it names, the
    // innermost open one.
    const bool plain = [&] {
        static constexpr std::string_view kFormatting[] = {"</a>", "</b>", "</big>", "</code>", "</em>",
                                                            "</font>", "</i>", "</nobr>", "</s>", "</small>",
                                                            "</strike>", "</strong>", "</tt>", "</u>"};
        for (std::string_view f : kFormatting)
            if (s.closers.find(f) != std::string::npos) return false;
        return s.markup.find("<t") == std::string::npos && s.markup.find("<T") == std::string::npos;
    }();
    // After some rounds, what may still be open is only formatting elements
    // that the parser keeps several alike of: the page's cell, which the page
    // closes next, ends those.
    for (int round = 0; s.allowed && !s.closers.empty() && !plain; ++round) {
        const std::string whole = s.markup + s.closers;
        Parse check(whole);
        bool formatting_only = true;
        std::optional<std::string> more = closers(check.root(), whole.size(), &formatting_only);
        s.allowed = allowed_tree(check.root()) && more && (more->empty() || round < 5 || formatting_only);
        if (!s.allowed || more->empty() || round >= 5) break;
        s.closers += *more;
    }
    return s;
}

std::string joined(const Sanitized& s, std::string_view html) {
    const std::string_view rest = s.cut == kNone ? std::string_view() : html.substr(s.cut);
    std::string out;
    out.reserve(s.markup.size() + s.closers.size() + rest.size() * 3);
    out += s.markup;
    out += s.closers;
    hEscapeAppend(out, rest);
    return out;
}

}  // namespace

std::string SanitizeHtmlUnchecked(std::string_view html, bool nofollow) {
    return joined(sanitize(html, nofollow), html);
}

bool HtmlIsAllowed(std::string_view html) {
    Parse parse(html);
    return allowed_tree(parse.root());
}

std::string SanitizeHtml(std::string_view html, bool nofollow) {
    // The parser's time grows with the square of the nesting depth (each
    // start tag looks through the open elements; 200000 nested <div> take
    // minutes), and a list page parses every comment it shows: a comment of
    // more tags than any guestbook entry needs is written escaped.
    if (std::count(html.begin(), html.end(), '<') > kMaxTags) return hEscape(html);
    const Sanitized s = sanitize(html, nofollow);
    if (!s.allowed) return hEscape(html);
    return joined(s, html);
}

const char* HtmlModeFault(std::string_view html) {
    if (std::count(html.begin(), html.end(), '<') > kMaxTags)
        return "The comment holds too many tags for HTML mode: at most 4096 are accepted.";
    if (sanitize(html, false).cut != kNone)
        return "The comment's markup nests too deeply for HTML mode: at most 100 elements may be open at a time.";
    return nullptr;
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
