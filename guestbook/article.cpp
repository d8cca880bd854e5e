// The article file: the one place that knows its keys, for the post that
// writes it and the list page that reads it.
#include <array>
#include <string_view>

#include "jot.h"

namespace {

constexpr std::string_view kTextKey = "query-text";  // + the line number, from 1

const char* const kTimeKeys[] = {"time-year", "time-mon", "time-day", "time-hour", "time-min"};
constexpr int PostedArticle::*kPostedTimes[] = {&PostedArticle::year, &PostedArticle::mon, &PostedArticle::day,
                                                &PostedArticle::hour, &PostedArticle::min};
constexpr int ArticleRecord::*kRecordTimes[] = {&ArticleRecord::year, &ArticleRecord::mon, &ArticleRecord::day,
                                                &ArticleRecord::hour, &ArticleRecord::min};

struct AddressKey {
    const char* key;
    std::string PostedArticle::*posted;
    std::string ArticleRecord::*stored;
};
const AddressKey kAddressKeys[] = {
    {"remote-addr", &PostedArticle::remote_addr, &ArticleRecord::remote_addr},
    {"remote-host", &PostedArticle::remote_host, &ArticleRecord::remote_host},
};

// The single-line fields in the order the file holds them.
struct FieldKey {
    const char* key;
    std::optional<std::string> PostedArticle::*posted;
    std::string ArticleRecord::*stored;
};
const FieldKey kFieldKeys[] = {
    {"query-name", &PostedArticle::name, &ArticleRecord::name},
    {"query-sex", &PostedArticle::sex, &ArticleRecord::sex},
    {"query-birth", &PostedArticle::birth, &ArticleRecord::birth},
    {"query-email", &PostedArticle::email, &ArticleRecord::email},
    {"query-homeurl", &PostedArticle::homeurl, &ArticleRecord::homeurl},
    {"query-hometitle", &PostedArticle::hometitle, &ArticleRecord::hometitle},
    {"query-phone", &PostedArticle::phone, &ArticleRecord::phone},
    {"query-address", &PostedArticle::address, &ArticleRecord::address},
};

// Appends one comment line (its bytes up to, not including, its line feed)
// as "query-textN=" lines: one when it fits a chunk of the reader, else as
// many as it takes, split at character boundaries, so that no part of it is
// ever read back as a pair of its own.  Returns the next line number.
int append_text_line(std::string& out, std::string_view line, int number) {
    const bool cr = !line.empty() && line.back() == '\r';
    if (cr) line.remove_suffix(1);
    for (;;) {
        std::string key = std::string(kTextKey) + std::to_string(number++);
        // key, '=', the carriage return when the line has one, the line feed
        const std::size_t room = hfChunk - key.size() - 2 - (cr ? 1 : 0);
        std::size_t keep = hUTF8Prefix(line, room);
        if (keep == 0) keep = std::min(line.size(), room);
        out += key;
        out += '=';
        out.append(line.substr(0, keep));
        line.remove_prefix(keep);
        if (line.empty()) {
            if (cr) out += '\r';
            out += '\n';
            return number;
        }
        out += '\n';
    }
}

// The line number of a "query-textN" key (N in decimal as the writer writes
// it: no sign, no leading zero), or 0 for any other name.
std::size_t text_line_number(std::string_view name, std::size_t limit) {
    if (name.size() <= kTextKey.size() || name.substr(0, kTextKey.size()) != kTextKey) return 0;
    std::string_view digits = name.substr(kTextKey.size());
    if (digits[0] == '0' || digits.size() > 10) return 0;
    std::size_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    // Lines are joined from 1 up to the first gap, so a number beyond the
    // count of pairs can never be reached.
    return n <= limit ? n : 0;
}

}  // namespace

std::string ArticleFieldValue(std::string value) {
    hRemoveSpace(value);
    value = OneLine(std::move(value));
    if (value.size() > kArticleFieldMax) {
        value.resize(hUTF8Prefix(value, kArticleFieldMax));
        hRemoveSpace(value);
    }
    return value;
}

bool ArticleFieldSupplied(const PostedArticle& article, std::optional<std::string> PostedArticle::*field) {
    const std::optional<std::string>& value = article.*field;
    if (!value || value->empty()) return false;
    // The form's preset "http://" alone is no address.
    if (field == &PostedArticle::homeurl) return value->size() > 11;
    return true;
}

std::string EncodeArticle(const PostedArticle& article) {
    std::string out;
    for (std::size_t i = 0; i < std::size(kTimeKeys); ++i)
        out += hfLine(kTimeKeys[i], std::to_string(article.*kPostedTimes[i]));
    for (const AddressKey& a : kAddressKeys) out += hfLine(a.key, article.*a.posted);
    for (const FieldKey& f : kFieldKeys)
        if (ArticleFieldSupplied(article, f.posted)) out += hfLine(f.key, *(article.*f.posted));
    if (ArticleFieldSupplied(article, &PostedArticle::text)) {
        std::string_view text = *article.text;
        int number = 1;
        for (;;) {
            std::size_t nl = text.find('\n');
            number = append_text_line(out, text.substr(0, nl), number);
            if (nl == std::string_view::npos) break;
            text.remove_prefix(nl + 1);
        }
    } else {
        out += '\n';  // an article without a comment ends with an empty line
    }
    return out;
}

void DecodeArticle(const PairList& list, ArticleRecord& record) {
    // One walk over the pairs; the first pair of a name wins.
    std::array<const std::string*, std::size(kTimeKeys)> times{};
    std::array<const std::string*, std::size(kAddressKeys)> addresses{};
    std::array<const std::string*, std::size(kFieldKeys)> fields{};
    std::vector<const std::string*> lines(list.size() + 1, nullptr);
    auto first = [](const std::string*& slot, const std::string& value) {
        if (!slot) slot = &value;
    };
    for (const PairNode& pair : list) {
        if (std::size_t n = text_line_number(pair.name, list.size())) {
            first(lines[n], pair.value);
            continue;
        }
        for (std::size_t i = 0; i < times.size(); ++i)
            if (pair.name == kTimeKeys[i]) first(times[i], pair.value);
        for (std::size_t i = 0; i < addresses.size(); ++i)
            if (pair.name == kAddressKeys[i].key) first(addresses[i], pair.value);
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (pair.name == kFieldKeys[i].key) first(fields[i], pair.value);
    }

    record.broken = 0;
    for (std::size_t i = 0; i < times.size(); ++i) {
        if (times[i]) record.*kRecordTimes[i] = static_cast<int>(hAtoi(*times[i]));
        else record.broken = 1;
    }
    // Files written before values were cut on posting may hold longer ones;
    // the record keeps at most kArticleFieldMax bytes of each.
    auto cut = [](const std::string* value) {
        std::string text = value ? *value : std::string();
        if (text.size() > kArticleFieldMax) text.resize(kArticleFieldMax);
        return text;
    };
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (addresses[i]) record.*kAddressKeys[i].stored = cut(addresses[i]);
        else record.broken = 1;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) record.*kFieldKeys[i].stored = cut(fields[i]);
    // The comment: its lines from 1 up to the first missing number, each
    // followed by a blank.
    record.text.clear();
    for (std::size_t n = 1; n < lines.size() && lines[n]; ++n) {
        record.text += *lines[n];
        record.text += ' ';
    }
}
