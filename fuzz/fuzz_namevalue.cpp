// Name=value files: hfParse on a file holding the input, GetArticle and
// GetConfig reading the same file as an article and as a db.conf.
#include <fcntl.h>

#include "fuzz_common.h"
#include "jot.h"

namespace {
std::string path;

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

    // As a db.conf: without a Password line the list page stops with the
    // first-contact error page; the admin form opens.
    for (const char* mode : {"list", "admin"}) {
        hResetRequest();
        BoardRequest request;
        request.db = "Guest1";
        request.mode = mode;
        BoardConfig config;
        try {
            // hError ends the request by throwing only inside a driver.
            hDriverFrame frame;
            GetConfig(path, config, request);
            FUZZ_CHECK(config.Password.has_value() || request.mode == "admin");
            admin_form(request, config);
        } catch (const hExitCalled& e) {
            FUZZ_CHECK(e.status == 1 && request.mode == "list" && !config.Password);
        }
    }
    hResetRequest();
    return 0;
}
