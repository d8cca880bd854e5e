// Request decoding, the small string helpers, name=value files, counter files
// and the escaping function of the toolkit.
#include <gtest/gtest.h>

#include "cgi_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "hcgi.h"
#include "internal.h"

using namespace hcgi_internal;  // the decoding steps and the tokenizer they check

namespace fs = std::filesystem;

namespace {

// The header block of a text/html page with this status line.
std::string Header(const std::string& status) {
    return "Content-type: text/html\nStatus: " + status +
           "\nX-Content-Type-Options: nosniff\nX-Frame-Options: SAMEORIGIN\n"
           "Content-Security-Policy: frame-ancestors 'self'\nReferrer-Policy: same-origin\n\n";
}
// The header block of a page that worked, and of an error page.
const std::string kHeader = Header("200 OK");
const std::string kErrorHeader = Header("400 Bad Request");

// A scratch directory removed at the end of the test.
class ScratchDir {
public:
    ScratchDir() {
        std::string tmpl = (fs::temp_directory_path() / "inkly-unit-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    std::string write(const std::string& name, const std::string& content) const {
        std::ofstream f(path(name), std::ios::binary | std::ios::trunc);
        f << content;
        return path(name);
    }
    std::optional<std::string> read(const std::string& name) const {
        std::ifstream f(path(name), std::ios::binary);
        if (!f) return std::nullopt;
        std::ostringstream s;
        s << f.rdbuf();
        return s.str();
    }

private:
    std::string dir_;
};

std::string Show(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f) out += static_cast<char>(c);
        else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return out;
}

using cgitest::child_output_path;
using cgitest::read_and_remove;

// ---------------------------------------------------------------------------
// _x2c and _decode_query

struct HexCase {
    char hi, lo;
    unsigned char expected;
};

TEST(X2c, ConvertsWithoutValidation) {
    const HexCase cases[] = {
        {'4', '1', 'A'}, {'4', 'a', 'J'}, {'4', 'A', 'J'}, {'2', '0', ' '}, {'0', '0', 0},
        {'f', 'f', 0xFF}, {'F', 'F', 0xFF}, {'B', '1', 0xB1}, {'7', 'e', '~'},
        // Non-hex digits are not refused: «zz» gives 'S'.
        {'z', 'z', 'S'},
    };
    for (const auto& c : cases)
        EXPECT_EQ(_x2c(c.hi, c.lo), c.expected) << "%" << c.hi << c.lo;
}

struct DecodeCase {
    std::string in, out;
};

TEST(DecodeQuery, PlusPercentAndPlainBytes) {
    const DecodeCase cases[] = {
        {"", ""},
        {"abc", "abc"},
        {"a+b", "a b"},
        {"c%20d", "c d"},
        {"%41%4a%4A", "AJJ"},
        {"%zz", "S"},
        {"100%25", "100%"},
        {"%2B+", "+ "},
        {"%3Cb%3E", "<b>"},
        {"%B1%BC", "\xB1\xBC"},
        {"a=b", "a=b"},
        // A decoded NUL ends the text.
        {"abc%00def", "abc"},
    };
    for (const auto& c : cases) {
        std::string text = c.in;
        _decode_query(text);
        EXPECT_EQ(Show(text), Show(c.out)) << "decoding «" << c.in << "»";
    }
}

TEST(DecodeQuery, PercentNearTheEndStaysInsideTheText) {
    for (std::string in : {"%", "ab%", "ab%4", "%4"}) {
        std::string text = in;
        _decode_query(text);
        EXPECT_LE(text.size(), in.size()) << in;
        EXPECT_EQ(text.compare(0, in.find('%'), in, 0, in.find('%')), 0) << in;
    }
}

// ---------------------------------------------------------------------------
// _makeword

struct WordCase {
    std::string line;
    char stop;
    std::string word, rest;
};

TEST(Makeword, SplitsAtFirstStopByte) {
    const WordCase cases[] = {
        {"abc", '&', "abc", ""},
        {"a=1&b=2", '&', "a=1", "b=2"},
        {"q=a=b", '=', "q", "a=b"},
        {"=v", '=', "", "v"},
        {"x", '=', "x", ""},
        {"", '&', "", ""},
        {"&&b", '&', "", "&b"},
        {"a&", '&', "a", ""},
    };
    for (const auto& c : cases) {
        std::string line = c.line;
        std::string word = _makeword(line, c.stop);
        EXPECT_EQ(word, c.word) << "line «" << c.line << "»";
        EXPECT_EQ(line, c.rest) << "line «" << c.line << "»";
    }
}

// ---------------------------------------------------------------------------
// hRemoveSpace, hStr09AZaz, hAtoi

TEST(RemoveSpace, LeadingBlanksAndTabsTrailingAlsoLineEnds) {
    const DecodeCase cases[] = {
        {"\t a b \r\n", "a b"},
        {"\r\nx", "\r\nx"},   // leading CR and LF stay
        {"\n x", "\n x"},
        {"x\t\r\n \r", "x"},
        {"   ", ""},
        {"", ""},
        {"a  b", "a  b"},
        {" \t\v x", "\v x"},  // only blank and tab go at the front
    };
    for (const auto& c : cases) {
        std::string text = c.in;
        std::string& same = hRemoveSpace(text);
        EXPECT_EQ(&same, &text);
        EXPECT_EQ(Show(text), Show(c.out)) << "trimming «" << Show(c.in) << "»";
    }
}

TEST(Str09AZaz, OnlyAsciiLettersAndDigits) {
    const std::pair<std::string, int> cases[] = {
        {"", 1},       {"Guest1", 1}, {"AZaz09", 1}, {"ab_1", 0},    {"../x", 0},
        {"a b", 0},    {"a-b", 0},    {"@", 0},      {"[", 0},       {"`", 0},
        {"{", 0},      {"/", 0},      {":", 0},      {"\xB1\xBC", 0}, {std::string("a\0b", 3), 0},
        {"a.b", 0},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(hStr09AZaz(text), expected) << "«" << Show(text) << "»";
}

TEST(Atoi, LeadingIntegerRules) {
    const std::pair<std::string, long> cases[] = {
        {"12", 12}, {"  -3x", -3}, {"+7", 7},  {"abc", 0}, {"", 0},     {"-", 0},
        {"0x10", 0}, {" 42 ", 42}, {"\t5", 5}, {"15 per", 15}, {"- 4", 0}, {"007", 7},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(hAtoi(text), expected) << "«" << text << "»";
}

// ---------------------------------------------------------------------------
// The request list.  Its state is process-wide, so each case runs in a child
// process of its own (a fresh copy of this test program), with the CGI
// variables set there and the body on its standard input.

struct ParseCase {
    const char* label;
    const char* method;          // REQUEST_METHOD, or null for unset
    const char* query;           // QUERY_STRING, or null for unset
    const char* content_length;  // CONTENT_LENGTH, or null for unset
    std::string body;            // standard input
    int count;                   // result of the first hParse
    std::vector<std::pair<std::string, std::string>> pairs;
};

void SetOrUnset(const char* name, const char* value) {
    if (value) setenv(name, value, 1);
    else unsetenv(name);
}

// Runs in the child: exits 0 when the list is as expected, else 1 with the
// difference on standard error.
[[noreturn]] void CheckParse(const ParseCase& c) {
    char path[] = "/tmp/inkly-body-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0 || write(fd, c.body.data(), c.body.size()) != static_cast<ssize_t>(c.body.size()))
        _exit(3);
    close(fd);
    if (!std::freopen(path, "rb", stdin)) _exit(3);
    unlink(path);
    SetOrUnset("REQUEST_METHOD", c.method);
    SetOrUnset("QUERY_STRING", c.query);
    SetOrUnset("CONTENT_LENGTH", c.content_length);
    int n = hParse();
    bool ok = true;
    if (n != c.count) {
        std::fprintf(stderr, "hParse returned %d, expected %d\n", n, c.count);
        ok = false;
    }
    const PairList& list = hParams();
    if (list.size() != c.pairs.size()) {
        std::fprintf(stderr, "%zu pairs, expected %zu\n", list.size(), c.pairs.size());
        ok = false;
    }
    for (std::size_t i = 0; i < list.size() && i < c.pairs.size(); ++i) {
        if (list[i].name != c.pairs[i].first || list[i].value != c.pairs[i].second) {
            std::fprintf(stderr, "pair %zu is ('%s','%s'), expected ('%s','%s')\n", i,
                         Show(list[i].name).c_str(), Show(list[i].value).c_str(),
                         c.pairs[i].first.c_str(), c.pairs[i].second.c_str());
            ok = false;
        }
    }
    // Every lookup returns the first pair of a name.
    for (const auto& [name, value] : c.pairs) {
        std::string first;
        for (const auto& p : c.pairs)
            if (p.first == name) { first = p.second; break; }
        auto got = hValue(name);
        if (!got || *got != first) {
            std::fprintf(stderr, "hValue('%s') is %s, expected '%s'\n", name.c_str(),
                         got ? Show(*got).c_str() : "none", first.c_str());
            ok = false;
        }
    }
    if (hValue("no-such-name")) {
        std::fprintf(stderr, "hValue of an absent name is not none\n");
        ok = false;
    }
    // Once the list holds pairs, hParse does nothing.
    int again = hParse();
    int expected_again = c.pairs.empty() ? 0 : -1;
    if (again != expected_again) {
        std::fprintf(stderr, "second hParse returned %d, expected %d\n", again, expected_again);
        ok = false;
    }
    // hFree empties the list, so hParse decodes again.
    hFree();
    if (!c.pairs.empty() && hParse() == -1) {
        std::fprintf(stderr, "hParse after hFree returned -1: the list was not emptied\n");
        ok = false;
    }
    std::fflush(stderr);
    _exit(ok ? 0 : 1);
}

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.label; }

class ParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, BuildsTheList) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(CheckParse(GetParam()), testing::ExitedWithCode(0), "") << GetParam().label;
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ParseTest,
    testing::Values(
        ParseCase{"Duplicates", "GET", "a=1&a=2", nullptr, "", 2, {{"a", "1"}, {"a", "2"}}},
        ParseCase{"PlusAndPercent", "GET", "a+b=c%20d", nullptr, "", 1, {{"a b", "c d"}}},
        ParseCase{"EmptyName", "GET", "=v", nullptr, "", 1, {{"", "v"}}},
        ParseCase{"NoEquals", "GET", "x", nullptr, "", 1, {{"x", ""}}},
        ParseCase{"EmptyItem", "GET", "a=1&&b", nullptr, "", 3, {{"a", "1"}, {"", ""}, {"b", ""}}},
        ParseCase{"OnlyFirstEqualsSplits", "GET", "q=a=b", nullptr, "", 1, {{"q", "a=b"}}},
        ParseCase{"DecodedNulEndsValue", "GET", "a=x%00y", nullptr, "", 1, {{"a", "x"}}},
        ParseCase{"QueryThenBody", "POST", "db=x", "8", "db=y&k=1", 3,
                  {{"db", "x"}, {"db", "y"}, {"k", "1"}}},
        ParseCase{"BodyWithoutQuery", "POST", nullptr, "9", "mode=LIST", 1, {{"mode", "LIST"}}},
        ParseCase{"BodyCutAtContentLength", "POST", "", "3", "k=12345", 1, {{"k", "1"}}},
        ParseCase{"ShortBodyStopsAtEnd", "POST", "", "100", "k=1", 1, {{"k", "1"}}},
        ParseCase{"NoContentLength", "POST", "a=1", nullptr, "k=1", 1, {{"a", "1"}}},
        ParseCase{"NegativeContentLength", "POST", "a=1", "-4", "k=1", 1, {{"a", "1"}}},
        ParseCase{"NonNumericContentLength", "POST", "a=1", "abc", "k=1", 1, {{"a", "1"}}},
        ParseCase{"GetIgnoresBody", "GET", "a=1", "3", "k=1", 1, {{"a", "1"}}},
        ParseCase{"NothingAtAll", "GET", nullptr, nullptr, "", 0, {}},
        ParseCase{"EmptyQuery", "GET", "", nullptr, "", 0, {}}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.label); });

[[noreturn]] void CheckGetQuery() {
    bool ok = true;
    auto fail = [&](const char* what) {
        std::fprintf(stderr, "%s\n", what);
        ok = false;
    };
    unsetenv("QUERY_STRING");
    setenv("REQUEST_METHOD", "GET", 1);
    if (_get_query("GET")) fail("GET without QUERY_STRING is not none");
    setenv("QUERY_STRING", "a=%41", 1);
    // The request method is not consulted for the query string.
    setenv("REQUEST_METHOD", "POST", 1);
    auto q = _get_query("GET");
    if (!q || *q != "a=%41") fail("GET does not copy QUERY_STRING undecoded");
    setenv("REQUEST_METHOD", "GET", 1);
    setenv("CONTENT_LENGTH", "3", 1);
    if (_get_query("POST")) fail("POST text read although the method is GET");
    if (_get_query("PUT")) fail("an unknown method name gives a text");
    std::fflush(stderr);
    _exit(ok ? 0 : 1);
}

TEST(GetQuery, MethodNames) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(CheckGetQuery(), testing::ExitedWithCode(0), "");
}

[[noreturn]] void CheckIValue() {
    setenv("REQUEST_METHOD", "GET", 1);
    setenv("QUERY_STRING", "n=++-12abc&m=abc&k=%2042&p=-7", 1);
    unsetenv("CONTENT_LENGTH");
    bool ok = hiValue("m") == 0 && hiValue("k") == 42 && hiValue("p") == -7 &&
              hiValue("absent") == 0 && hiValue("n") == -12;
    if (!ok)
        std::fprintf(stderr, "m=%d k=%d p=%d absent=%d n=%d\n", hiValue("m"), hiValue("k"),
                     hiValue("p"), hiValue("absent"), hiValue("n"));
    std::fflush(stderr);
    _exit(ok ? 0 : 1);
}

TEST(IValue, LeadingIntegerOfTheValue) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(CheckIValue(), testing::ExitedWithCode(0), "");
}

// The two debugging dumps, in a fresh process: one header block, then a line
// per pair.
TEST(DebugDump, RequestAndFileLists) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string path = child_output_path("dump");
    const std::string conf = child_output_path("dump-conf");
    {
        std::ofstream f(conf, std::ios::binary);
        f << "A = 1\nB=<x>\n";
    }
    EXPECT_EXIT(
        {
            if (!std::freopen(path.c_str(), "wb", stdout)) _exit(3);
            setenv("REQUEST_METHOD", "GET", 1);
            setenv("QUERY_STRING", "a=1&b=%3C&&c", 1);
            unsetenv("CONTENT_LENGTH");
            hPrint();
            PairList list = hfParse(conf);
            hfPrint(list);
            hFlush();  // the page so far, and stdout
            _exit(0);
        },
        testing::ExitedWithCode(0), "");
    fs::remove(conf);
    EXPECT_EQ(read_and_remove(path),
              kHeader +
              "'a' = '1'<br>\n'b' = '<'<br>\n'' = ''<br>\n'c' = ''<br>\n"
              "'A' = '1'<br>\n'B' = '<x>'<br>\n");
}

// ---------------------------------------------------------------------------
// Name=value files

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs AsPairs(const PairList& list) {
    Pairs out;
    for (const auto& p : list) out.emplace_back(p.name, p.value);
    return out;
}

struct FileCase {
    const char* label;
    std::string content;
    Pairs expected;
};

TEST(NameValueFile, ChunksTrimmingAndOrder) {
    const std::string v998(998, 'v'), v1100(1100, 'v');
    const FileCase cases[] = {
        {"duplicates kept in order", "A=1\nA=2\n", {{"A", "1"}, {"A", "2"}}},
        {"blanks around the equals sign", "WriteName = must \r\n", {{"WriteName", "must"}}},
        {"trimmed both sides", " \tMessage = Hello \r\n", {{"Message", "Hello"}}},
        {"empty value", "Password=\n", {{"Password", ""}}},
        {"empty line and line without equals sign", "A=1\n\nB\n", {{"A", "1"}, {"", ""}, {"B", ""}}},
        {"only the first equals sign splits", "query-name=a=b\n", {{"query-name", "a=b"}}},
        {"last line without line feed", "A=1\nB=2", {{"A", "1"}, {"B", "2"}}},
        {"no comment syntax", "#A=1\n", {{"#A", "1"}}},
        {"names are case-sensitive", "a=1\nA=2\n", {{"a", "1"}, {"A", "2"}}},
        {"leading CR stays in the name", "\rA=1\n", {{"\rA", "1"}}},
        {"a lone CR does not end a line", "A=1\rB=2\n", {{"A", "1\rB=2"}}},
        // A 1100-byte value: the first chunk holds the key and 998 value
        // bytes, the rest of the line is a node named by that rest.
        {"long line split into chunks", "K=" + v1100 + "\nL=1\n",
         {{"K", v998}, {std::string(102, 'v'), ""}, {"L", "1"}}},
        // 999 bytes and the line feed fill one chunk exactly.
        {"line of exactly one chunk", "K=" + std::string(997, 'w') + "\nL=1\n",
         {{"K", std::string(997, 'w')}, {"L", "1"}}},
        // 1000 bytes before the line feed: the line feed is a chunk of its own.
        {"line feed in a chunk of its own", "K=" + v998 + "\nL=1\n",
         {{"K", v998}, {"", ""}, {"L", "1"}}},
        {"three chunks", "K=" + std::string(2100, 'x') + "\n",
         {{"K", std::string(998, 'x')}, {std::string(1000, 'x'), ""}, {std::string(102, 'x'), ""}}},
    };
    ScratchDir dir;
    for (const auto& c : cases) {
        PairList list = hfParse(dir.write("f.conf", c.content));
        Pairs got = AsPairs(list);
        ASSERT_EQ(got.size(), c.expected.size()) << c.label;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].first, c.expected[i].first) << c.label << ", node " << i;
            EXPECT_EQ(got[i].second, c.expected[i].second) << c.label << ", node " << i;
        }
        hfFree(list);
        EXPECT_TRUE(list.empty()) << c.label;
    }
}

TEST(NameValueFile, LookupsReturnFirstOrNone) {
    ScratchDir dir;
    PairList list = hfParse(dir.write("db.conf", "A=1\nA=2\nPassword=\nWriteName = must\n"));
    EXPECT_EQ(hfValue(list, "A"), std::optional<std::string>("1"));
    EXPECT_EQ(hfValue(list, "Password"), std::optional<std::string>(""));
    EXPECT_EQ(hfValue(list, "WriteName"), std::optional<std::string>("must"));
    EXPECT_EQ(hfValue(list, "a"), std::nullopt);
    EXPECT_EQ(hfValue(list, "Missing"), std::nullopt);
    EXPECT_EQ(hfValue(list, ""), std::nullopt);
}

TEST(NameValueFile, MissingOrEmptyFileGivesEmptyList) {
    ScratchDir dir;
    EXPECT_TRUE(hfParse(dir.path("nothing-here")).empty());
    EXPECT_TRUE(hfParse(dir.write("empty", "")).empty());
    PairList none;
    EXPECT_EQ(hfValue(none, "A"), std::nullopt);
    EXPECT_EQ(hfValue(none, ""), std::nullopt);
}

TEST(NameValueFile, ReadInPiecesGivesTheChunksOfTheWholeText) {
    // hfRead reads a file in pieces of 64 KiB, sized by the file where its
    // size is known (a regular file) and ending once that much has come, or
    // at the end of the stream (a pipe); either way the chunks are those of
    // the whole text, also where a line or a chunk crosses a piece.
    auto lines = [](std::size_t count, std::size_t width) {
        std::string text;
        for (std::size_t i = 0; i < count; ++i) {
            // (appended piece by piece: GCC 12 warns wrongly of an overlap in "k" + ...)
            text += 'k';
            text += std::to_string(i);
            text += '=';
            text.append(width, 'v');
            text += '\n';
        }
        return text;
    };
    const std::string piece(64 * 1024, 'p');
    const std::pair<const char*, std::string> cases[] = {
        {"one byte", "A"},
        {"a small article", "time-year=2026\nquery-name=Ann\nquery-text1=Hello\n"},
        {"no final line feed", "A=1\nB=2"},
        {"exactly one piece", "K=" + piece.substr(0, piece.size() - 3) + "\n"},
        {"one piece and one byte", "K=" + piece.substr(0, piece.size() - 2) + "\n"},
        {"lines across three pieces", lines(3000, 60)},
        {"chunks of a long line across pieces", "K=" + std::string(150 * 1024, 'x') + "\nL=1\n"},
    };
    ScratchDir dir;
    for (const auto& [label, text] : cases) {
        SCOPED_TRACE(label);
        Pairs expected;
        hfEach(text, [&](std::string_view n, std::string_view v) { expected.emplace_back(n, v); });
        Pairs from_file;
        EXPECT_EQ(hfRead(dir.write("f.conf", text),
                         [&](std::string_view n, std::string_view v) { from_file.emplace_back(n, v); }),
                  1);
        EXPECT_EQ(from_file, expected) << "a regular file";
        const std::string fifo = dir.path("f.fifo");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << text; });
        Pairs from_pipe;
        EXPECT_EQ(hfRead(fifo, [&](std::string_view n, std::string_view v) { from_pipe.emplace_back(n, v); }), 1);
        writer.join();
        EXPECT_EQ(from_pipe, expected) << "a pipe";
        unlink(fifo.c_str());
    }
}

// ---------------------------------------------------------------------------
// Counter files

TEST(Counter, ReadTable) {
    const std::pair<std::string, int> cases[] = {
        {"41\n", 41}, {"  17\n", 17}, {"\n\t 5", 5}, {"0\n", 0}, {"12abc\n", 12}, {"7", 7},
    };
    ScratchDir dir;
    for (const auto& [content, expected] : cases)
        EXPECT_EQ(hReadCounter(dir.write("c.conf", content)), expected) << "«" << Show(content) << "»";
    EXPECT_EQ(hReadCounter(dir.path("missing.conf")), 0);
}

TEST(Counter, FileWithoutNumberIsDamaged) {
    ScratchDir dir;
    for (std::string content : {"", "\n", "   \n", "garbage\n", "x12\n"})
        EXPECT_LT(hReadCounter(dir.write("c.conf", content)), 0) << "«" << Show(content) << "»";
}

TEST(Counter, SaveWritesNumberAndLineFeed) {
    ScratchDir dir;
    EXPECT_EQ(hSaveCounter(dir.path("c.conf"), 7), 1);
    EXPECT_EQ(dir.read("c.conf"), std::optional<std::string>("7\n"));
    dir.write("c.conf", "123456789\n");
    EXPECT_EQ(hSaveCounter(dir.path("c.conf"), 12), 1);
    EXPECT_EQ(dir.read("c.conf"), std::optional<std::string>("12\n"));
    EXPECT_EQ(hSaveCounter(dir.path("c.conf"), -3), 1);
    EXPECT_EQ(dir.read("c.conf"), std::optional<std::string>("-3\n"));
    EXPECT_EQ(hSaveCounter(dir.path("no-dir/c.conf"), 7), 0);
    EXPECT_FALSE(fs::exists(dir.path("no-dir")));
}

TEST(Counter, UpdateCountsUp) {
    ScratchDir dir;
    const std::string path = dir.path("count.conf");
    EXPECT_EQ(hUpdateCounter(path), 1);
    EXPECT_EQ(dir.read("count.conf"), std::optional<std::string>("1\n"));
    EXPECT_EQ(hUpdateCounter(path), 2);
    EXPECT_EQ(dir.read("count.conf"), std::optional<std::string>("2\n"));
    dir.write("count.conf", "41\n");
    EXPECT_EQ(hUpdateCounter(path), 42);
    EXPECT_EQ(dir.read("count.conf"), std::optional<std::string>("42\n"));
    dir.write("count.conf", "9\n");
    EXPECT_EQ(hUpdateCounter(path), 10);
    EXPECT_EQ(dir.read("count.conf"), std::optional<std::string>("10\n"));
    EXPECT_EQ(hReadCounter(path), 10);
}

TEST(Counter, NegativeAndLeadingNumbersReadAsWritten) {
    ScratchDir dir;
    EXPECT_EQ(hReadCounter(dir.write("c.conf", "-5\n")), -5);
    const std::string path = dir.path("count.conf");
    const std::pair<std::string, int> cases[] = {
        {"-5\n", -4}, {"-1\n", 0}, {"+7\n", 8}, {"3 and more\n", 4}, {"\n", 1}, {"x1\n", 1},
    };
    for (const auto& [stored, expected] : cases) {
        dir.write("count.conf", stored);
        EXPECT_EQ(hUpdateCounter(path), expected) << "«" << Show(stored) << "»";
        EXPECT_EQ(dir.read("count.conf"), std::optional<std::string>(std::to_string(expected) + "\n"))
            << "«" << Show(stored) << "»";
    }
}

TEST(Counter, SaveInPlaceKeepsTheFileAndCutsOnlyAfterWriting) {
    ScratchDir dir;
    const std::string path = dir.write("c.conf", "99\n");
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    const std::pair<int, std::string> cases[] = {{100, "100\n"}, {101, "101\n"}, {7, "7\n"}, {-12, "-12\n"}};
    for (const auto& [number, text] : cases) {
        EXPECT_EQ(hSaveCounter(path, number, hInPlace), 1) << number;
        EXPECT_EQ(dir.read("c.conf"), std::optional<std::string>(text));
        struct stat after {};
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "replaced, not rewritten";
    }
    EXPECT_EQ(hSaveCounter(dir.path("new.conf"), 3, hInPlace), 1);
    EXPECT_EQ(dir.read("new.conf"), std::optional<std::string>("3\n"));
    EXPECT_EQ(hSaveCounter(dir.path("no-dir/c.conf"), 3, hInPlace), 0);
}

TEST(AtomicFile, ReplacesWholeAndLeavesNoOtherName) {
    ScratchDir dir;
    const std::string path = dir.path("db.conf");
    auto names = [&dir] {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir.path(""))) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(hWriteFileAtomic(path, "one\n", 0640), 1);
    EXPECT_EQ(hWriteFileAtomic(path, "two\n", 0640), 1);
    EXPECT_EQ(dir.read("db.conf"), std::optional<std::string>("two\n"));
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // A replacement name that a run ended before its rename left is removed.
    dir.write("db.conf.new", "stale");
    EXPECT_EQ(hWriteFileAtomic(path, "three\n"), 1);
    EXPECT_EQ(dir.read("db.conf"), std::optional<std::string>("three\n"));
    EXPECT_EQ(names(), std::vector<std::string>{"db.conf"});
    // Kept when it exists: the first writer wins.
    EXPECT_EQ(hWriteFileAtomic(dir.path("key"), "first", 0600, hKeepExisting), 1);
    EXPECT_EQ(hWriteFileAtomic(dir.path("key"), "second", 0600, hKeepExisting), 0);
    EXPECT_EQ(dir.read("key"), std::optional<std::string>("first"));
    EXPECT_EQ(names(), (std::vector<std::string>{"db.conf", "key"}));
    EXPECT_EQ(hWriteFileAtomic(dir.path("no-dir/f"), "x"), 0);
}

TEST(FreshFile, CreatedExclusively) {
    ScratchDir dir;
    EXPECT_EQ(hWriteFileFresh(dir.path("4.dat"), "short\n"), 1);
    EXPECT_EQ(dir.read("4.dat"), std::optional<std::string>("short\n"));
    // A name that exists is never written over: its number was taken.
    const std::string path = dir.write("3.dat", std::string(5000, 'x'));
    errno = 0;
    EXPECT_EQ(hWriteFileFresh(path, "short\n"), 0);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(dir.read("3.dat"), std::optional<std::string>(std::string(5000, 'x')));
    EXPECT_EQ(hWriteFileFresh(dir.path("no-dir/3.dat"), "x"), 0);
}

TEST(ReadFile, WholeFilesOfEverySize) {
    ScratchDir dir;
    for (std::size_t size : {0u, 1u, 8191u, 8192u, 8193u, 100000u}) {
        std::string content(size, 'a');
        for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 26);
        EXPECT_EQ(hReadFile(dir.write("f", content)), std::optional<std::string>(content)) << size;
    }
    EXPECT_EQ(hReadFile(dir.path("missing")), std::nullopt);
}

// A long-lived process keeps the files it reads; one that reads many files
// once each (the articles of pages each asked for once) must not keep them
// all, and what it gives is always the file as it is now.
TEST(KeptFiles, FilesReadOnceAreLetGoAndChangesAreSeen) {
    ScratchDir dir;
    const int files = 600;
    auto content = [](int i) { return "article " + std::to_string(i) + "\n"; };
    for (int i = 0; i < files; ++i) dir.write(std::to_string(i) + ".dat", content(i));
    const std::string often = dir.write("db.conf", "Message=kept\n");
    // Only files last changed two seconds before a read are kept.
    std::this_thread::sleep_for(std::chrono::milliseconds(3100));
    struct Keeping {
        Keeping() { hKeepFiles(true); }
        ~Keeping() { hKeepFiles(false); }
    } keeping;
    for (int i = 0; i < files; ++i) {
        ASSERT_EQ(hReadFile(dir.path(std::to_string(i) + ".dat")), std::optional<std::string>(content(i))) << i;
        ASSERT_EQ(hReadFile(often), std::optional<std::string>("Message=kept\n"));
    }
    EXPECT_GT(hKeptFileCount(), 1u) << "settled files are kept";
    EXPECT_LE(hKeptFileCount(), static_cast<std::size_t>(files / 2)) << "files read once are let go";
    // A file changed in place, of the same size, and one removed.
    dir.write(std::to_string(files - 1) + ".dat", "ARTICLE" + content(files - 1).substr(7));
    EXPECT_EQ(hReadFile(dir.path(std::to_string(files - 1) + ".dat")),
              std::optional<std::string>("ARTICLE" + content(files - 1).substr(7)));
    fs::remove(often);
    EXPECT_EQ(hReadFile(often), std::nullopt);
}

TEST(Counter, UpdateFailsWhereNoFileCanBeMade) {
    ScratchDir dir;
    EXPECT_EQ(hUpdateCounter(dir.path("no-dir/count.conf")), 0);
    fs::create_directory(dir.path("count.conf"));  // a directory cannot hold a count
    EXPECT_EQ(hUpdateCounter(dir.path("count.conf")), 0);
}

// ---------------------------------------------------------------------------
// Small files

TEST(CheckFile, FilesAndDirectoriesThatCanBeOpened) {
    ScratchDir dir;
    dir.write("f", "x");
    fs::create_directory(dir.path("board"));
    EXPECT_EQ(hCheckFile(dir.path("f")), 1);
    EXPECT_EQ(hCheckFile(dir.path("board")), 1);
    EXPECT_EQ(hCheckFile(dir.path("missing")), 0);
    EXPECT_EQ(hCheckFile(dir.path("missing/f")), 0);
}

// A symbolic link below the installation's first folder is never followed:
// not by a read, a counter, a lock, an atomic replace, a removal or a
// rename, wherever in the path it stands; the first folder itself (data/)
// may be one.  Run in a scratch installation entered as the working folder.
TEST(OpenBelow, NoSymbolicLinkBelowTheFirstFolderIsFollowed) {
    ScratchDir dir;
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    fs::create_directories(dir.path("real/Board/held"));
    fs::create_directories(dir.path("elsewhere/held"));
    dir.write("secret", "root only\n");
    dir.write("elsewhere/1.dat", "elsewhere\n");
    dir.write("elsewhere/lastnum.conf", "7\n");
    dir.write("real/Board/1.dat", "mine\n");
    dir.write("real/Board/lastnum.conf", "3\n");
    fs::create_directory_symlink("real", dir.path("data"));  // the first name: the operator's own
    fs::create_directory_symlink(dir.path("elsewhere"), dir.path("real/Linked"));
    fs::create_symlink(dir.path("secret"), dir.path("real/Board/2.dat"));
    fs::create_symlink(dir.path("secret"), dir.path("real/Board/count.conf"));
    fs::create_directory_symlink(dir.path("elsewhere/held"), dir.path("real/Board/hheld"));
    ASSERT_EQ(chdir(dir.path("").c_str()), 0);
    struct Back {
        const char* to;
        ~Back() { (void)!chdir(to); }
    } back{here};

    // What stands where it should is read as before.
    EXPECT_EQ(hReadFile("data/Board/1.dat"), std::optional<std::string>("mine\n"));
    EXPECT_EQ(hReadCounter("data/Board/lastnum.conf"), 3);
    EXPECT_EQ(hCheckFile("data/Board"), 1);
    EXPECT_TRUE(hLockPath("data/Board").held());
    struct Case {
        const char* path;
        const char* where;
    };
    const Case links[] = {
        {"data/Board/2.dat", "a file"},
        {"data/Linked/1.dat", "a board folder"},
        {"data/Linked/", "a board folder named with its slash"},
        {"data/Board/hheld/x.dat", "a folder below the board"},
    };
    for (const Case& c : links) {
        SCOPED_TRACE(c.where);
        int error = 0;
        EXPECT_EQ(hReadFile(c.path, &error), std::nullopt);
        EXPECT_EQ(error, ELOOP) << strerror(error);
        EXPECT_FALSE(hFileMissing(error));  // refused, not missing
        errno = 0;
        EXPECT_LT(hOpen(c.path, O_RDONLY), 0);
        EXPECT_EQ(errno, ELOOP);
    }
    EXPECT_EQ(hCheckFile("data/Linked"), 0);
    EXPECT_EQ(hCheckFile("data/Board/2.dat"), 0);
    EXPECT_FALSE(hLockPath("data/Linked").held());
    EXPECT_EQ(hReadCounter("data/Linked/lastnum.conf"), -1);
    EXPECT_EQ(hUpdateCounter("data/Board/count.conf"), 0);
    // Writes through a linked folder make and replace nothing there.
    EXPECT_EQ(hWriteFileAtomic("data/Linked/lastnum.conf", "9\n"), 0);
    EXPECT_EQ(hWriteFileAtomic("data/Linked/new.conf", "9\n", 0644, hKeepExisting), 0);
    EXPECT_EQ(hWriteFileFresh("data/Linked/2.dat", "x"), 0);
    EXPECT_EQ(hSaveCounter("data/Linked/lastnum.conf", 9, hInPlace), 0);
    EXPECT_NE(hUnlink("data/Linked/1.dat"), 0);
    EXPECT_NE(hRename("data/Linked/1.dat", "data/Board/5.dat"), 0);
    EXPECT_NE(hMakeFolder("data/Linked/held/x", 0755), 0);
    EXPECT_EQ(dir.read("elsewhere/lastnum.conf"), std::optional<std::string>("7\n"));
    EXPECT_EQ(dir.read("elsewhere/1.dat"), std::optional<std::string>("elsewhere\n"));
    EXPECT_FALSE(fs::exists(dir.path("elsewhere/new.conf")));
    EXPECT_FALSE(fs::exists(dir.path("elsewhere/2.dat")));
    EXPECT_EQ(dir.read("secret"), std::optional<std::string>("root only\n"));
    // A link itself is replaced or removed as a name of the board, never its target.
    EXPECT_EQ(hWriteFileAtomic("data/Board/2.dat", "new\n"), 1);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.path("real/Board/2.dat"))));
    EXPECT_EQ(hUnlink("data/Board/count.conf"), 0);
    EXPECT_EQ(dir.read("secret"), std::optional<std::string>("root only\n"));
    // A name with a mode: stat tells the link as one.
    fs::create_symlink(dir.path("secret"), dir.path("real/Board/3.dat"));
    struct stat st {};
    ASSERT_EQ(hStat("data/Board/3.dat", st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    // The folder an open went through last is taken again only while the
    // path still names it: not once it was made a link, moved or removed
    // and made again (which may give the new folder the old one's number).
    EXPECT_EQ(hReadFile("data/Board/1.dat"), std::optional<std::string>("mine\n"));
    fs::rename(dir.path("real/Board"), dir.path("real/Moved"));
    fs::create_directory_symlink(dir.path("elsewhere"), dir.path("real/Board"));
    int error = 0;
    EXPECT_EQ(hReadFile("data/Board/1.dat", &error), std::nullopt);
    EXPECT_EQ(error, ELOOP);
    EXPECT_EQ(hWriteFileAtomic("data/Board/lastnum.conf", "8\n"), 0);
    EXPECT_EQ(dir.read("elsewhere/lastnum.conf"), std::optional<std::string>("7\n"));
    fs::remove(dir.path("real/Board"));
    for (int again = 0; again < 3; ++again) {
        SCOPED_TRACE(again);
        fs::create_directory(dir.path("real/Board"));
        EXPECT_EQ(hWriteFileAtomic("data/Board/n.conf", std::to_string(again) + "\n"), 1);
        EXPECT_EQ(dir.read("real/Board/n.conf"), std::optional<std::string>(std::to_string(again) + "\n"));
        EXPECT_EQ(hReadFile("data/Board/n.conf"), std::optional<std::string>(std::to_string(again) + "\n"));
        fs::remove_all(dir.path("real/Board"));
    }
    EXPECT_FALSE(fs::exists(dir.path("real/Moved/n.conf")));
}

TEST(SendFile, CopiesEveryByte) {
    ScratchDir dir;
    const std::string bytes = std::string("a\0b\r\n\xB1\xBC\xB8\xB2<%s>\n", 14) + std::string(5000, 'z');
    dir.write("t.html", bytes);
    hFlush();  // the page so far, and stdout
    testing::internal::CaptureStdout();
    int copied = hSendFile(dir.path("t.html"));
    hFlush();  // the page so far, and stdout
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(copied, 1);
    EXPECT_EQ(out, bytes);

    testing::internal::CaptureStdout();
    int missing = hSendFile(dir.path("missing.html"));
    hFlush();  // the page so far, and stdout
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// What `write` writes onto a fresh page.
template <class Write>
std::string Written(Write write) {
    hRequest request;
    std::string page;
    request.sink = [&page](std::string_view bytes) { page.append(bytes); };
    {
        hRequestScope scope(request);
        write();
        hFlush();
    }
    return page;
}

// A value holding every character that means something in HTML or in a URL.
const std::string kSpecials = "<a href=\"x\" title='y'>&amp; %20 ?=&#/+ \xB1\xBC";

// Each output context against that value: escaped for its context unless the
// program says the text is its own markup.
TEST(Write, EachContextEscapesEverySpecialCharacter) {
    const std::string text = "&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;amp; %20 ?=&amp;#/+ \xB1\xBC";
    const std::string url = "%3Ca%20href%3D%22x%22%20title%3D%27y%27%3E%26amp%3B%20%2520%20%3F%3D%26%23%2F%2B%20%B1%BC";
    const struct {
        const char* context;
        std::function<void()> write;
        std::string page;
    } cases[] = {
        {"text by the format", [] { hWrite("<b>%s</b>", kSpecials); }, "<b>" + text + "</b>"},
        {"text as a C string", [] { hWrite("<b>%s</b>", kSpecials.c_str()); }, "<b>" + text + "</b>"},
        {"attribute value in single quotes", [] { hWrite("<input value='%s'>", std::string_view(kSpecials)); },
         "<input value='" + text + "'>"},
        {"attribute value in double quotes", [] { hWrite("<input value=\"%s\">", kSpecials); },
         "<input value=\"" + text + "\">"},
        {"value in a URL", [] { hWrite("<a href='x.cgi?db=%s'>", hUrl(kSpecials)); }, "<a href='x.cgi?db=" + url + "'>"},
        {"the program's own markup", [] { hWrite("<td>%s</td>", hRaw(kSpecials)); }, "<td>" + kSpecials + "</td>"},
        {"text writer", [] { hWriteText(kSpecials); }, text},
        {"attribute writer", [] { hWriteAttr(kSpecials); }, text},
        {"URL writer", [] { hWriteURL(kSpecials); }, url},
        {"raw writer", [] { hWriteRaw(kSpecials); }, kSpecials},
        {"numbers and percent signs", [] { hWrite("%d|%ld|%s|100%%|%", -7, 123456789012L, 42u); },
         "-7|123456789012|42|100%|%"},
        {"a conversion without an argument writes nothing", [] { hWrite("[%s][%s]", "a"); }, "[a][]"},
        {"an unknown conversion stays", [] { hWrite("%x %s", "<"); }, "%x &lt;"},
    };
    for (const auto& c : cases) EXPECT_EQ(Written(c.write), c.page) << c.context;
    // The error page's arguments are values of the same contexts.
    hRequest request;
    std::string page;
    request.sink = [&page](std::string_view bytes) { page.append(bytes); };
    {
        hRequestScope scope(request);
        hDriverFrame frame;
        try {
            hError("Unknown mode(%s), see %s or <a href='x?q=%s'>this</a>.", kSpecials, hRaw("<b>that</b>"),
                   hUrl(kSpecials));
        } catch (const hExitCalled&) {
        }
        hFlush();
    }
    EXPECT_NE(page.find("<i>Unknown mode(" + text + "), see <b>that</b> or <a href='x?q=" + url + "'>this</a>.</i>"),
              std::string::npos)
        << page;
}

// The page's bytes as they come: long pieces, many pieces, nothing lost.
TEST(Write, LongAndManyPiecesKeepTheirBytes) {
    const std::string long_text(70000, 'x');
    std::string expected;
    const std::string page = Written([&] {
        hWrite("%s|", "kept");
        hWrite("[%s] [%s]", long_text, hRaw(long_text));
        for (int i = 0; i < 1000; ++i) hWrite("<%d>", i);
    });
    expected.append("kept|[").append(long_text).append("] [").append(long_text).append("]");
    for (int i = 0; i < 1000; ++i) expected.append("<").append(std::to_string(i)).append(">");
    EXPECT_EQ(page, expected);
}

// ---------------------------------------------------------------------------
// The escaping function

TEST(Escape, FiveCharactersBecomeEntities) {
    const DecodeCase cases[] = {
        {"&<>\"'", "&amp;&lt;&gt;&quot;&#39;"},
        {"plain text", "plain text"},
        {"", ""},
        {"a&amp;b", "a&amp;amp;b"},
        {"<script>alert('x')</script>", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
        {"\xB1\xBC\xB8\xB2", "\xB1\xBC\xB8\xB2"},
        {"http://x/?a=1&b=2", "http://x/?a=1&amp;b=2"},
        {std::string("a\0<", 3), std::string("a\0&lt;", 6)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hEscape(c.in), c.out) << "«" << Show(c.in) << "»";
        std::string out = "keep:";
        hEscapeAppend(out, c.in);
        EXPECT_EQ(out, "keep:" + c.out);
    }
}

// ---------------------------------------------------------------------------
// The header and the error page, each in a fresh process with standard output
// in a file.

TEST(ErrorPage, HeaderOnceThenErrorPageAndStatus1) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string path = child_output_path("error");
    EXPECT_EXIT(
        {
            if (!std::freopen(path.c_str(), "wb", stdout)) _exit(3);
            hContentType("text/html");
            hContentType("text/plain");
            hError("Broken <%s> %d", "x", 5);
        },
        testing::ExitedWithCode(1), "");
    std::string out = read_and_remove(path);
    const std::string head = kErrorHeader + "<html>\n<body bgcolor=white>\n\n"
                             "  <font color=red size=6><B>Error !!!</B></font><br><br>\n\n"
                             "  <font size=3><b><i>Broken <x> 5</i></b></font><br><br>\n\n"
                             "  <center><font size=2>\n";
    const std::string tail = "    <a href='javascript:history.back()'>BACK</a>\n"
                             "  </font></center>\n\n</body>\n</html>\n";
    EXPECT_EQ(out.compare(0, head.size(), head), 0) << out;
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
    EXPECT_EQ(out.find("Content-type", 1), std::string::npos);
}

TEST(ErrorPage, MessageOver1000BytesGivesOnlyTheFallback) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (std::size_t length : {1000u, 1001u}) {
        const std::string path = child_output_path("long" + std::to_string(length));
        EXPECT_EXIT(
            {
                if (!std::freopen(path.c_str(), "wb", stdout)) _exit(3);
                std::string message(length, 'm');
                hError("%s", message.c_str());
            },
            testing::ExitedWithCode(1), "");
        std::string out = read_and_remove(path);
        if (length == 1001)
            EXPECT_EQ(out, kErrorHeader + "hError() : Message is too long or not valid");
        else
            EXPECT_NE(out.find("<i>" + std::string(1000, 'm') + "</i>"), std::string::npos);
    }
}

// The message of an error page written into a request record, with the
// status it finished with.
template <class Call>
std::pair<std::string, int> ErrorMessage(Call call) {
    hRequest request;
    std::string page;
    request.sink = [&page](std::string_view bytes) { page.append(bytes); };
    int status = -1;
    {
        hRequestScope scope(request);
        hDriverFrame frame;
        try {
            call();
        } catch (const hExitCalled& end) {
            status = end.status;
        }
        hFlush();
    }
    const std::string open = "<b><i>", close = "</i></b>";
    std::size_t a = page.find(open), b = page.find(close);
    if (a == std::string::npos || b == std::string::npos) return {page, status};
    return {page.substr(a + open.size(), b - a - open.size()), status};
}

TEST(ErrorPage, ArgumentsAreEscapedAndTheFormatKeepsItsMarkup) {
    struct Case {
        const char* label;
        std::function<void()> call;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"a visitor's text", [] { hError("Unknown mode(%s).", "<b>'x'&\""); },
         "Unknown mode(&lt;b&gt;&#39;x&#39;&amp;&quot;)."},
        {"the format's markup stays", [] { hError("Fatal error.<br>Please, check database(%s) permission.", "G1"); },
         "Fatal error.<br>Please, check database(G1) permission."},
        {"numbers and percent", [] { hError("%d %ld %s %%", -5, 7L, 3u); }, "-5 7 3 %"},
        {"markup the program made inserts unchanged", [] { hError("%s", hRaw("Permission denyed.<br>'x'")); },
         "Permission denyed.<br>'x'"},
    };
    for (const Case& c : cases) {
        auto [message, status] = ErrorMessage(c.call);
        EXPECT_EQ(message, c.message) << c.label;
        EXPECT_EQ(status, 1) << c.label;
    }
}

// An error raised deep in the toolkit (here the text filter, given a mode it
// has not) after part of the page was written: the page handed on is the
// header block with the error's status and the error page alone, after the
// preamble the driver kept.
TEST(ErrorPage, ReplacesThePageWrittenBeforeItFromAnyDepth) {
    hRequest request;
    std::string page;
    request.sink = [&page](std::string_view bytes) { page.append(bytes); };
    int status = -1;
    {
        hRequestScope scope(request);
        hDriverFrame frame;
        try {
            hContentType("text/html");
            hWriteRaw("<!-- banner -->\n");
            hKeepPreamble();
            hWrite("<table><tr><td>%s", "half a page");
            hPuts(9, "text");
        } catch (const hExitCalled& end) {
            status = end.status;
        }
        hFlush();
    }
    EXPECT_EQ(status, 1);
    const std::string expected = Header("500 Internal Server Error") + "<!-- banner -->\n<html>\n<body bgcolor=white>\n\n"
                                 "  <font color=red size=6><B>Error !!!</B></font><br><br>\n\n"
                                 "  <font size=3><b><i>_autolink() : Invalid Mode (9)</i></b></font><br><br>\n\n";
    EXPECT_EQ(page.compare(0, expected.size(), expected), 0) << page;
    EXPECT_EQ(page.find("half a page"), std::string::npos) << page;
    EXPECT_EQ(page.find("Content-type", 1), std::string::npos) << page;
}

TEST(ErrorPage, TheLimitCountsTheEscapedMessage) {
    // 250 '<' are 1000 bytes escaped: still a page; one more is too long.
    auto [fits, s1] = ErrorMessage([] { hError("%s", std::string(250, '<').c_str()); });
    EXPECT_EQ(fits.size(), 1000u);
    auto [fallback, s2] = ErrorMessage([] { hError("%s", std::string(251, '<').c_str()); });
    // (after the header block, whatever protective lines it carries)
    EXPECT_EQ(fallback.rfind("Content-type: text/html\n", 0), 0u) << fallback;
    EXPECT_EQ(fallback.substr(fallback.find("\n\n")), "\n\nhError() : Message is too long or not valid");
    EXPECT_EQ(s2, 1);
}

// ---------------------------------------------------------------------------
// How a request ends: the record's own end (hRequest::end), which hExit and
// every error page call, thrown inside a driver's frame, and the record's
// own way again once the frame is gone.

// Thrown by the end of the records below, so that the test sees the end
// called, with its status and the page handed on by then.
struct Ended {
    int status;
};

TEST(RequestEnd, TheRecordsOwnEndEndsTheRequest) {
    const struct {
        const char* label;
        std::function<void()> call;
        int status;
        bool error_page;
    } cases[] = {
        {"hExit", [] { hExit(3); }, 3, false},
        {"hError", [] { hError("Broken %s", "x"); }, 1, true},
        {"an error page with its status", [] { hError(hUnavailable, "%s", "busy"); }, 1, true},
        {"a refusal deep in the toolkit", [] { hPuts(9, "text"); }, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        hRequest request;
        std::string page;
        request.sink = [&page](std::string_view bytes) { page.append(bytes); };
        request.end = [](int status) {
            hFlush();
            throw Ended{status};
        };
        int status = -1;
        {
            hRequestScope scope(request);
            hContentType("text/html");
            hWriteRaw("<p>the page</p>\n");
            try {
                c.call();
            } catch (const Ended& end) {
                status = end.status;
            }
        }
        EXPECT_EQ(status, c.status);
        // The end handed on the page, or the error page in its place.
        EXPECT_EQ(page.find("<p>the page</p>") == std::string::npos, c.error_page) << page;
        EXPECT_EQ(page.find("Error !!!") != std::string::npos, c.error_page) << page;
    }
}

TEST(RequestEnd, ADriversFrameThrowsThenGivesTheRecordItsOwnEndBack) {
    hRequest request;
    std::vector<int> ended;
    request.sink = [](std::string_view) {};
    request.end = [&ended](int status) {
        ended.push_back(status);
        throw Ended{status};
    };
    hRequestScope scope(request);
    auto thrown = [](int status) {
        try {
            hExit(status);
        } catch (const hExitCalled& end) {
            return end.status;
        } catch (const Ended&) {
            return -1;
        }
        return -2;
    };
    {
        hDriverFrame outer;
        EXPECT_EQ(thrown(4), 4);
        {
            hDriverFrame inner;
            EXPECT_EQ(thrown(5), 5);
        }
        // (the inner frame gives back the outer one's way)
        EXPECT_EQ(thrown(6), 6);
    }
    EXPECT_TRUE(ended.empty());
    EXPECT_EQ(thrown(7), -1);
    EXPECT_EQ(ended, std::vector<int>{7});
}

// The frame belongs to the record it was made on: a scope of another record
// inside it ends its requests that record's way.
TEST(RequestEnd, AFrameChangesOnlyItsOwnRecord) {
    hRequest outer_request, inner_request;
    outer_request.sink = inner_request.sink = [](std::string_view) {};
    inner_request.end = [](int status) { throw Ended{status}; };
    hRequestScope outer_scope(outer_request);
    hDriverFrame frame;
    {
        hRequestScope inner_scope(inner_request);
        EXPECT_THROW(hExit(2), Ended);
    }
    EXPECT_THROW(hExit(2), hExitCalled);
}

TEST(RequestEnd, ByDefaultThePageIsHandedOnAndTheProcessEnds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string path = child_output_path("end");
    EXPECT_EXIT(
        {
            if (!std::freopen(path.c_str(), "wb", stdout)) _exit(3);
            hRequest request;
            hRequestScope scope(request);
            hContentType("text/html");
            hWriteRaw("<p>done</p>\n");
            hExit(5);
        },
        testing::ExitedWithCode(5), "");
    EXPECT_EQ(read_and_remove(path), kHeader + "<p>done</p>\n");
}

// The body comes from the record's reader, in whatever pieces it gives.
TEST(RequestBody, TheRecordsOwnReaderGivesTheBody) {
    const std::string body = "Name=Ann&Text=a+b%21&k=";
    char method[] = "REQUEST_METHOD=POST", query[] = "QUERY_STRING=db=G1";
    std::string length = "CONTENT_LENGTH=" + std::to_string(body.size());
    char* envp[] = {method, query, length.data(), nullptr};
    hRequest request;
    request.envp = envp;
    std::size_t at = 0;
    std::vector<std::size_t> asked;
    request.read_body = [&](char* buffer, std::size_t size) -> long {
        asked.push_back(size);
        const std::size_t n = std::min<std::size_t>({3, size, body.size() - at});
        std::memcpy(buffer, body.data() + at, n);
        at += n;
        return static_cast<long>(n);
    };
    hRequestScope scope(request);
    EXPECT_EQ(hParse(), 4);
    EXPECT_EQ(hValue("db"), std::optional<std::string>("G1"));
    EXPECT_EQ(hValue("Text"), std::optional<std::string>("a b!"));
    EXPECT_EQ(hValue("k"), std::optional<std::string>(""));
    ASSERT_EQ(asked.size(), (body.size() + 2) / 3);
    EXPECT_EQ(asked.front(), body.size());
    EXPECT_EQ(asked.back(), body.size() % 3 ? body.size() % 3 : 3);
}

// Standard input, the default reader, waits no longer than the record's
// deadline: past it, the error page of a body that did not arrive.
TEST(RequestBody, TheDefaultReaderGivesUpAtTheDeadline) {
    hRequest request;
    std::string page;
    request.sink = [&page](std::string_view bytes) { page.append(bytes); };
    request.body_deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    int status = -1;
    {
        hRequestScope scope(request);
        hDriverFrame frame;
        char buffer[16];
        try {
            hStdinBody(buffer, sizeof buffer);
        } catch (const hExitCalled& end) {
            status = end.status;
        }
        hFlush();
    }
    EXPECT_EQ(status, 1);
    EXPECT_EQ(page.find("Status: 408 Request Timeout\n"), page.find('\n') + 1) << page;
    EXPECT_NE(page.find("<i>The request did not arrive within "), std::string::npos) << page;
}

TEST(RequestEnd, AnEndThatReturnsStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            hRequest request;
            request.sink = [](std::string_view) {};
            request.end = [](int) {};
            hRequestScope scope(request);
            hExit(0);
        },
        "");
}

}  // namespace

namespace {

// The installation settings' one table against the two texts that name them
// too: the README's table (variable, default) and cmake/Settings.cmake (the
// keys whose defaults the build sets).
using cgitest::SourceFile;

TEST(InstallSettingsTable, TheReadmeAndTheBuildNameEveryRowWithItsDefault) {
    std::map<std::string, std::string> code;
    for (const InstallSetting& s : hInstallSettingsTable()) code[s.variable] = s.fallback;
    // README rows: | `INKLY_NAME` | `default` or empty | meaning |
    std::map<std::string, std::string> readme;
    std::istringstream lines(SourceFile("README.md"));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("| `INKLY_", 0) != 0) continue;
        const std::size_t name_end = line.find('`', 3);
        const std::string name = line.substr(3, name_end - 3);
        std::size_t cell = line.find('|', name_end) + 1;
        std::string fallback = line.substr(cell, line.find('|', cell) - cell);
        hRemoveSpace(fallback);
        if (fallback == "empty") fallback.clear();
        else if (fallback.size() >= 2 && fallback.front() == '`' && fallback.back() == '`')
            fallback = fallback.substr(1, fallback.size() - 2);
        EXPECT_TRUE(readme.emplace(name, fallback).second) << name << " is in the README's table twice";
    }
    EXPECT_EQ(readme, code) << "the README's settings table and the code's table differ";
    // cmake/Settings.cmake rows: "KEY|default|kind|doc"
    std::set<std::string> build;
    std::istringstream cmake(SourceFile("cmake/Settings.cmake"));
    for (std::string line; std::getline(cmake, line);) {
        const std::size_t quote = line.find('"');
        const std::size_t bar = line.find('|');
        if (quote == std::string::npos || bar == std::string::npos || bar < quote) continue;
        const std::string key = line.substr(quote + 1, bar - quote - 1);
        if (key.empty() || key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_") != std::string::npos) continue;
        build.insert("INKLY_" + key);
    }
    std::set<std::string> names;
    for (const auto& [name, fallback] : code) names.insert(name);
    EXPECT_EQ(build, names) << "cmake/Settings.cmake and the code's table name different settings";
}

}  // namespace
