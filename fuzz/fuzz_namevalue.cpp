// Name=value files: hfParse on a file holding the input, GetArticle and
// GetConfig reading the same file as an article and as a db.conf; and the
// writers: the input as a value of any length in a setting's line (hfLine)
// and in every field of an article (EncodeArticle), read back.
#include <fcntl.h>

#include <set>

#include "fuzz_common.h"
#include "jot.h"
#include "article.h"
#include "jot_admin.h"
#include "jot_list.h"

namespace {
std::string path;

// The text without blanks, tabs and line breaks: what the reader keeps of a
// comment however its lines were split and trimmed.
std::string without_blanks(std::string_view text) {
    std::string out;
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') out += c;
    return out;
}

bool article_key(std::string_view name) {
    static const std::set<std::string_view> keys = {
        "time-year",   "time-mon",    "time-day",      "time-hour",      "time-min",
        "remote-addr", "remote-host", "query-name",    "query-sex",      "query-birth",
        "query-email", "query-homeurl", "query-hometitle", "query-phone", "query-address"};
    if (keys.count(name)) return true;
    constexpr std::string_view text = "query-text";
    if (name.substr(0, text.size()) != text || name.size() == text.size() || name[text.size()] == '0') return false;
    return name.find_first_not_of("0123456789", text.size()) == std::string_view::npos;
}

// A value of any length, written by the program, is read back as its one
// pair and adds none.
void check_writers(std::string_view in) {
    // (a request parameter never holds a NUL: decoding ends it there)
    const std::string value = fuzz::c_text(in);
    for (std::string_view name : {"Message", "AdminEmail", "query-hometitle"}) {
        const std::string line = hfLine(name, value);
        FUZZ_CHECK(line.size() <= hfChunk);
        int pairs = 0;
        hfEach(line, [&](std::string_view n, std::string_view v) {
            ++pairs;
            FUZZ_CHECK(n == name);
            FUZZ_CHECK(OneLine(value).find(v) != std::string::npos);
        });
        FUZZ_CHECK(pairs == 1);
    }

    PostedArticle posted;
    posted.remote_addr = value;
    posted.remote_host = value;
    for (std::optional<std::string> PostedArticle::*field :
         {&PostedArticle::name, &PostedArticle::sex, &PostedArticle::birth, &PostedArticle::email,
          &PostedArticle::hometitle, &PostedArticle::phone, &PostedArticle::address})
        posted.*field = ArticleFieldValue(value);
    posted.homeurl = ArticleFieldValue("http://" + value);
    std::string text = value;
    posted.text = hRemoveSpace(text);
    const std::string file = EncodeArticle(posted);
    std::set<std::string> seen;
    std::size_t lines = 0;
    hfEach(file, [&](std::string_view n, std::string_view v) {
        if (n.empty() && v.empty()) return;  // the empty line of an article without a comment
        FUZZ_CHECK(article_key(n));
        FUZZ_CHECK(seen.insert(std::string(n)).second);
        if (n.substr(0, 10) == "query-text") ++lines;
    });
    ArticleRecord record;
    DecodeArticle(file, record);
    FUZZ_CHECK(!record.broken);
    FUZZ_CHECK(record.name == *posted.name);
    FUZZ_CHECK(record.homeurl == (ArticleFieldSupplied(posted, &PostedArticle::homeurl) ? *posted.homeurl : ""));
    FUZZ_CHECK(record.address == *posted.address);
    // Every comment line is read (numbered from 1 without a gap), and the
    // comment reads back whole but for the blanks at line ends and splits.
    FUZZ_CHECK(lines == 0 || seen.count("query-text" + std::to_string(lines)));
    FUZZ_CHECK(without_blanks(record.text) == without_blanks(*posted.text));
}

void write_file(std::string_view content) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n <= 0) std::abort();
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::discard_stdout();
    path = fuzz::scratch_dir("namevalue") + "/file.dat";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view in = fuzz::bytes(data, size);
    write_file(in);

    // One pair a line (or a 1000-byte piece of a longer one); names stop at
    // the first '=', and neither part keeps a NUL or blanks at its ends.
    PairList list = hfParse(path);
    std::size_t bytes = 0;
    for (const PairNode& node : list) {
        FUZZ_CHECK(node.name.find('=') == std::string::npos);
        FUZZ_CHECK(node.name.find('\0') == std::string::npos);
        FUZZ_CHECK(node.value.find('\0') == std::string::npos);
        for (const std::string* s : {&node.name, &node.value}) {
            if (s->empty()) continue;
            FUZZ_CHECK(s->front() != ' ' && s->front() != '\t');
            FUZZ_CHECK(std::string_view(" \t\r\n").find(s->back()) == std::string_view::npos);
        }
        bytes += node.name.size() + node.value.size();
        FUZZ_CHECK(node.name.size() + node.value.size() <= 1000);
    }
    FUZZ_CHECK(bytes <= size);
    FUZZ_CHECK(list.size() >= size / 1000);
    FUZZ_CHECK(list.empty() == (size == 0));
    if (!list.empty()) FUZZ_CHECK(hfValue(list, list.front().name) == list.front().value);
    hfPrint(list);

    ArticleRecord record;
    int read = GetArticle(path, record);
    FUZZ_CHECK(read == (size ? 1 : 0));
    for (const std::string* s : {&record.remote_addr, &record.remote_host, &record.name, &record.sex,
                                 &record.birth, &record.email, &record.hometitle, &record.homeurl,
                                 &record.phone, &record.address})
        FUZZ_CHECK(s->size() <= kArticleFieldMax);
    if (read) {
        BoardRequest request;
        request.db = "Guest1";
        PrintArticle0(request, record, 1, FindMode("false", "_top"), "_top", 600);
        PrintArticle0(request, record, 1, FindMode("true", ""), "", 600);
    }
    FreeArticle(record);

    // As a db.conf: read whole (every setting named or given its default,
    // the first line of a name winning), whatever the bytes, and the admin
    // form drawn from it; neither ends the request.  (The first contact is
    // the driver's answer to a board without a password, not the reading's.)
    {
        hResetRequest();
        BoardRequest request;
        request.db = "Guest1";
        request.mode = "admin";
        BoardConfig config;
        bool ended = false;
        try {
            // hError ends the request by throwing only inside a driver.
            hDriverFrame frame;
            GetConfig(path, config, request);
            FUZZ_CHECK(config.named.size() == BoardSettings().size());
            admin_form(request, config);
        } catch (const hExitCalled&) {
            ended = true;
        }
        FUZZ_CHECK(!ended);
    }
    hResetRequest();
    check_writers(in);
    return 0;
}
