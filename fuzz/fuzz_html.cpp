// HTML mode's allowlist: whatever a visitor posts, what SanitizeHtml writes,
// parsed again, holds no element, attribute or URL outside the allowlist.
//
// Checked twice: by the sanitizer's own check (which must never have to
// fall back to escaping), and by a separate list here of what must never
// come through (script-running elements, event handlers, styles, other
// URL schemes), read from the parser's tree without the sanitizer's tables.
#include <gumbo.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "fuzz_common.h"
#include "jot_html.h"

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The scheme a browser would read: blanks and controls before it and tabs
// and line feeds in it left out, lower case.
std::string scheme_of(std::string_view url) {
    std::string s;
    for (char c : url)
        if (c != '\t' && c != '\n' && c != '\r') s += c;
    std::size_t start = 0;
    while (start < s.size() && static_cast<unsigned char>(s[start]) <= 0x20) ++start;
    std::size_t colon = s.find(':', start);
    return colon == std::string::npos ? "" : lower(s.substr(start, colon - start));
}

bool forbidden_element(std::string_view name) {
    static constexpr std::string_view kNever[] = {
        "script", "style", "iframe", "frame", "frameset", "object", "embed", "applet", "form", "input",
        "button", "select", "textarea", "meta", "base", "link", "svg", "math", "noscript", "template",
        "title", "xmp", "plaintext", "noembed", "noframes", "isindex", "head", "body", "param"};
    return std::find(std::begin(kNever), std::end(kNever), name) != std::end(kNever);
}

// Aborts on anything in `html` (parsed as a body's content) that must never
// come through.
void check_nothing_forbidden(std::string_view html) {
    GumboOptions options = kGumboDefaultOptions;
    options.fragment_context = GUMBO_TAG_BODY;
    GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
    FUZZ_CHECK(output && output->root);
    std::vector<const GumboNode*> todo{output->root};
    bool root = true;
    while (!todo.empty()) {
        const GumboNode* node = todo.back();
        todo.pop_back();
        FUZZ_CHECK(node->type != GUMBO_NODE_COMMENT && node->type != GUMBO_NODE_CDATA &&
                   node->type != GUMBO_NODE_TEMPLATE);
        if (node->type != GUMBO_NODE_ELEMENT) continue;
        const GumboElement& element = node->v.element;
        if (!root) {
            FUZZ_CHECK(element.tag_namespace == GUMBO_NAMESPACE_HTML);
            FUZZ_CHECK(element.tag != GUMBO_TAG_UNKNOWN);
            FUZZ_CHECK(!forbidden_element(gumbo_normalized_tagname(element.tag)));
            for (unsigned i = 0; i < element.attributes.length; ++i) {
                const auto* a = static_cast<const GumboAttribute*>(element.attributes.data[i]);
                const std::string name = lower(a->name);
                FUZZ_CHECK(name.compare(0, 2, "on") != 0);
                FUZZ_CHECK(name != "style" && name != "srcset" && name != "action" && name != "formaction");
                if (name == "href" || name == "src" || name == "background") {
                    const std::string scheme = scheme_of(a->value);
                    FUZZ_CHECK(scheme == "http" || scheme == "https" || scheme == "ftp" || scheme == "mailto");
                }
            }
        }
        root = false;
        for (unsigned i = 0; i < element.children.length; ++i)
            todo.push_back(static_cast<const GumboNode*>(element.children.data[i]));
    }
    gumbo_destroy_output(&options, output);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view in = fuzz::bytes(data, size);
    // (half the inputs with the links' rel, as a board with NoFollow writes them)
    const bool nofollow = size > 0 && (data[0] & 1);
    const std::string out = SanitizeHtmlUnchecked(in, nofollow);
    // The sanitizer's own check holds, so the escaping fallback is never
    // what keeps a page safe; that check also finds nothing of the comment
    // left open at its end.
    FUZZ_CHECK(HtmlIsAllowed(out));
    FUZZ_CHECK(SanitizeHtml(in, nofollow) == out || std::count(in.begin(), in.end(), '<') > 4096);
    check_nothing_forbidden(out);
    // (What comes out need not come through a second time unchanged: text
    // the parser moved out of a table reads differently once in place.)
    return 0;
}
