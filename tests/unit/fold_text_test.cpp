// The spam guard's folding: the variants a reader cannot tell apart fold to
// one text, and text that differs for a reader stays different.
#include <gtest/gtest.h>

#include <string>

#include "jot_fold.h"

namespace {

struct FoldCase {
    const char* name;
    std::string text;
    bool markup;
    std::string folded;  // what a reader reads
};

TEST(FoldText, VariantsFoldToWhatAReaderSees) {
    const FoldCase cases[] = {
        {"ascii case", "ViAgRa", false, "viagra"},
        {"non-ASCII case", "\xD0\x9F\xD0\xA0\xD0\x98\xD0\x92\xD0\x95\xD0\xA2", false,
         "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},  // ПРИВЕТ: привет
        {"sharp s", "STRA\xC3\x9F" "E", false, "strasse"},
        {"cyrillic lookalike", "vi\xD0\xB0gra", false, "viagra"},  // а U+0430
        {"greek lookalike", "casin\xCE\xBF", false, "casino"},     // ο U+03BF
        {"zero-width space", "via\xE2\x80\x8Bgra", false, "viagra"},
        {"zero-width joiner", "via\xE2\x80\x8Dgra", false, "viagra"},
        {"soft hyphen", "via\xC2\xADgra", false, "viagra"},
        {"fullwidth", "\xEF\xBD\x96\xEF\xBD\x89\xEF\xBD\x81\xEF\xBD\x87\xEF\xBD\x92\xEF\xBD\x81", false, "viagra"},
        {"mathematical bold", "\xF0\x9D\x90\xAF\xF0\x9D\x90\xA2\xF0\x9D\x90\x9A", false, "via"},
        {"decimal entity", "vi&#97;gra", false, "viagra"},
        {"hex entity", "vi&#x61;gra", false, "viagra"},
        {"named entity", "fish &amp; chips", false, "fish & chips"},
        {"a tag inside a word", "vi<b></b>agra", true, "viagra"},
        {"markup and entities", "<p>cheap <i>pi&#108;ls</i></p>", true, "cheap pills"},
        {"a tag in plain text stays", "vi<b></b>agra", false, "vi<b></b>agra"},
        {"percent escape", "http://spam%2eexample/p", false, "http://spam.example/p"},
        {"percent escape of no character", "100%ff", false, "100%ff"},
        {"blanks", "  hello \t\r\n  world\n", false, "hello world"},
        {"no-break space", "hello\xC2\xA0world", false, "hello world"},
        {"ideographic space", "hello\xE3\x80\x80world", false, "hello world"},
        {"digits stay digits", "casin0 l1ke", false, "casin0 l1ke"},
        {"accents stay", "caf\xC3\xA9", false, "caf\xC3\xA9"},
        {"not UTF-8: ASCII folded only", "Caf\xE9  AU LAIT", false, "caf\xE9 au lait"},
        {"not UTF-8: percent escapes", "spam%2Eexample", false, "spam.example"},
        {"empty", "", false, ""},
    };
    for (const FoldCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folded = FoldText(c.text, c.markup);
        // What the text reads as folds to the same (another script's letters
        // fold to their prototypes, both sides alike); ASCII to itself.
        EXPECT_EQ(folded, FoldText(c.folded));
        bool ascii = true;
        for (char ch : c.folded) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
        if (ascii) {
            EXPECT_EQ(folded, c.folded);
        }
    }
}

TEST(FoldText, TextAReaderTellsApartStaysApart) {
    const std::pair<std::string, std::string> pairs[] = {
        {"casino", "casin0"}, {"hello world", "helloworld"}, {"caf\xC3\xA9", "cafe"}, {"viagra", "viagr"}};
    for (const auto& [a, b] : pairs) EXPECT_NE(FoldText(a), FoldText(b)) << a << " / " << b;
}

}  // namespace
