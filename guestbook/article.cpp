// The article file: the one place that knows its keys, for the post that
// writes it and the list page that reads it.
#include <algorithm>
#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "jot.h"
#include "article.h"

namespace {

constexpr std::string_view kTextKey = kArticleTextKey;  // + the line number, from 1
constexpr std::string_view kReplyTextKey = "reply-text";  // the owner's reply, as the comment
constexpr std::string_view kReplyPrefix = "reply-";
constexpr std::string_view kReplyTimeKeys[] = {"reply-time-year", "reply-time-mon", "reply-time-day",
                                               "reply-time-hour", "reply-time-min"};
constexpr int ArticleReply::*kReplyTimes[] = {&ArticleReply::year, &ArticleReply::mon, &ArticleReply::day,
                                              &ArticleReply::hour, &ArticleReply::min};
constexpr int ArticleRecord::*kRecordReplyTimes[] = {&ArticleRecord::reply_year, &ArticleRecord::reply_mon,
                                                     &ArticleRecord::reply_day, &ArticleRecord::reply_hour,
                                                     &ArticleRecord::reply_min};

// Views, so that a name read back is told from a key by its length first.
constexpr std::string_view kTimeKeys[] = {"time-year", "time-mon", "time-day", "time-hour", "time-min"};
constexpr int PostedArticle::*kPostedTimes[] = {&PostedArticle::year, &PostedArticle::mon, &PostedArticle::day,
                                                &PostedArticle::hour, &PostedArticle::min};
constexpr int ArticleRecord::*kRecordTimes[] = {&ArticleRecord::year, &ArticleRecord::mon, &ArticleRecord::day,
                                                &ArticleRecord::hour, &ArticleRecord::min};

struct AddressKey {
    std::string_view key;
    std::string PostedArticle::*posted;
    std::string ArticleRecord::*stored;
};
const AddressKey kAddressKeys[] = {
    {"remote-addr", &PostedArticle::remote_addr, &ArticleRecord::remote_addr},
    {"remote-host", &PostedArticle::remote_host, &ArticleRecord::remote_host},
};

// The single-line fields in the order the file holds them.
struct FieldKey {
    std::string_view key;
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
int append_text_line(std::string& out, std::string_view line, int number,
                     std::string_view prefix = kTextKey) {
    const bool cr = !line.empty() && line.back() == '\r';
    if (cr) line.remove_suffix(1);
    for (;;) {
        std::string key = std::string(prefix) + std::to_string(number++);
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
// it: no sign, no leading zero, at most ten digits), or 0 for any other name.
std::size_t text_line_number(std::string_view name, std::string_view prefix = kTextKey) {
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return 0;
    std::string_view digits = name.substr(prefix.size());
    if (digits[0] == '0' || digits.size() > 10) return 0;
    std::size_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    return n;
}

// Whether a comment line read back is a part of a longer line that
// append_text_line cut: a part fills its line of the file, but for at most
// the bytes of a character and a carriage return.  Its end is no end of a
// line of the comment (a line of just that length passes for one too, and is
// shown joined to the next, as every line was before line breaks were kept).
bool cut_part(std::size_t name_size, std::size_t value_size) { return name_size + value_size + 6 >= hfChunk; }

}  // namespace

std::size_t ArticleTextLine(std::string_view name) { return text_line_number(name); }

std::span<const std::string_view> ArticleRequiredKeys() {
    static const std::array<std::string_view, std::size(kTimeKeys) + std::size(kAddressKeys)> keys = [] {
        std::array<std::string_view, std::size(kTimeKeys) + std::size(kAddressKeys)> all{};
        std::size_t i = 0;
        for (std::string_view key : kTimeKeys) all[i++] = key;
        for (const AddressKey& a : kAddressKeys) all[i++] = a.key;
        return all;
    }();
    return keys;
}

std::optional<std::string> ArticleWithoutAddresses(std::string_view file) {
    std::string out;
    out.reserve(file.size());
    bool changed = false;
    while (!file.empty()) {
        const std::size_t nl = file.find('\n');
        const std::string_view line = file.substr(0, nl == std::string_view::npos ? file.size() : nl + 1);
        file.remove_prefix(line.size());
        const std::size_t eq = line.find('=');
        std::string name(line.substr(0, eq));
        hRemoveSpace(name);
        const bool address = std::any_of(std::begin(kAddressKeys), std::end(kAddressKeys),
                                         [&](const AddressKey& a) { return name == a.key; });
        if (!address || eq == std::string_view::npos) {
            out += line;
            continue;
        }
        const std::string_view ending = line.ends_with("\r\n") ? "\r\n" : line.ends_with("\n") ? "\n" : "";
        std::string value(line.substr(eq + 1, line.size() - eq - 1 - ending.size()));
        if (!hRemoveSpace(value).empty()) changed = true;
        out += line.substr(0, eq + 1);
        out += ending;
    }
    if (!changed) return std::nullopt;
    return out;
}

std::string ArticleFieldValue(std::string value) {
    // The line breaks become blanks before the trimming, so that no blank is
    // left at the ends that the file's reader would trim (the mail shows the
    // value as the file reads it back).
    value = OneLine(std::move(value));
    hRemoveSpace(value);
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

std::string EncodeReply(const ArticleReply& reply) {
    std::string out;
    std::string_view text = reply.text;
    int number = 1;
    for (;;) {
        std::size_t nl = text.find('\n');
        number = append_text_line(out, text.substr(0, nl), number, kReplyTextKey);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    for (std::size_t i = 0; i < std::size(kReplyTimeKeys); ++i)
        out += hfLine(kReplyTimeKeys[i], std::to_string(reply.*kReplyTimes[i]));
    return out;
}

std::string WithArticleReply(std::string_view file, const std::optional<ArticleReply>& reply) {
    std::string out;
    out.reserve(file.size() + 256);
    std::size_t insert_at = std::string::npos;
    while (!file.empty()) {
        const std::size_t nl = file.find('\n');
        const std::string_view line = file.substr(0, nl == std::string_view::npos ? file.size() : nl + 1);
        file.remove_prefix(line.size());
        if (line.substr(0, kReplyPrefix.size()) == kReplyPrefix) continue;
        // The comment's first line, or the empty line that stands for none.
        if (insert_at == std::string::npos &&
            (line == "\n" || line == "\r\n" || line.substr(0, kTextKey.size()) == kTextKey))
            insert_at = out.size();
        out.append(line);
    }
    if (reply) {
        if (!out.empty() && out.back() != '\n' && insert_at == std::string::npos) out += '\n';
        out.insert(insert_at == std::string::npos ? out.size() : insert_at, EncodeReply(*reply));
    }
    return out;
}

ArticleReader::ArticleReader(ArticleRecord& record) : record_(record) {
    record_.text.clear();
    record_.line_ends.clear();
    record_.reply_lines.clear();
    for (int ArticleRecord::*t : kRecordReplyTimes) record_.*t = 0;
}

// A reply's pair: its lines in their order (a part cut from a longer line
// joined to the one before), its time; false for any other name.
bool ArticleReader::reply_line(std::string_view name, std::string_view value) {
    if (name.substr(0, kReplyPrefix.size()) != kReplyPrefix) return false;
    if (std::size_t n = text_line_number(name, kReplyTextKey)) {
        if (n != reply_parts_ + 1) return true;  // out of order or again: passed over
        ++reply_parts_;
        const bool cut = cut_part(name.size(), value.size());
        if (!value.empty() && value.back() == '\r') value.remove_suffix(1);
        if (reply_cut_ && !record_.reply_lines.empty())
            record_.reply_lines.back() += value;
        else
            record_.reply_lines.emplace_back(value);
        reply_cut_ = cut;
        return true;
    }
    for (std::size_t i = 0; i < std::size(kReplyTimeKeys); ++i)
        if (name == kReplyTimeKeys[i]) {
            if (!std::exchange(reply_times_[i], true))
                record_.*kRecordReplyTimes[i] = static_cast<int>(hAtoi(value.substr(0, kArticleFieldMax)));
            return true;
        }
    return true;  // a reply key this reader does not know
}

void ArticleReader::pair(std::string_view name, std::string_view value) {
    static_assert(std::size(kTimeKeys) == std::tuple_size_v<decltype(times_)> &&
                  std::size(kAddressKeys) == std::tuple_size_v<decltype(addresses_)> &&
                  std::size(kFieldKeys) == std::tuple_size_v<decltype(fields_)>);
    ++pairs_;
    // The first pair of a name wins; a field keeps at most kArticleFieldMax
    // bytes (files written before values were cut on posting may hold longer
    // ones).
    const std::string_view kept = value.substr(0, kArticleFieldMax);
    if (std::size_t n = text_line_number(name)) {
        // The comment: its lines from 1 up to the first missing number, each
        // followed by a blank.  Lines in their order (as the program writes
        // them) go straight into the text; from the first one out of order
        // on, the rest are kept and joined at the end.
        if (in_order_ && n == joined_ + 1) {
            record_.text += value;
            if (!cut_part(name.size(), value.size())) record_.line_ends.push_back(record_.text.size());
            record_.text += ' ';
            ++joined_;
        } else if (n > joined_) {  // (a line already joined keeps its first value)
            in_order_ = false;
            later_.emplace_back(n, std::string(value));
        }
        return;
    }
    if (!name.empty() && name[0] == 'r' && reply_line(name, value)) return;
    // (the first pair of a key is taken, later ones are passed over; the
    // keys of each kind start with their own letter)
    auto first = [](bool& seen) { return !std::exchange(seen, true); };
    switch (name.empty() ? '\0' : name[0]) {
        case 't':
            for (std::size_t i = 0; i < times_.size(); ++i)
                if (name == kTimeKeys[i]) {
                    if (first(times_[i])) record_.*kRecordTimes[i] = static_cast<int>(hAtoi(kept));
                    return;
                }
            break;
        case 'r':
            for (std::size_t i = 0; i < addresses_.size(); ++i)
                if (name == kAddressKeys[i].key) {
                    if (first(addresses_[i])) (record_.*kAddressKeys[i].stored).assign(kept);
                    return;
                }
            break;
        case 'q':
            for (std::size_t i = 0; i < fields_.size(); ++i)
                if (name == kFieldKeys[i].key) {
                    if (first(fields_[i])) (record_.*kFieldKeys[i].stored).assign(kept);
                    return;
                }
            break;
    }
}

void ArticleReader::finish() {
    if (!later_.empty()) {
        // Numbers beyond those joined and the count of the rest can never be
        // reached without a gap.
        std::vector<const std::string*> lines(later_.size() + 1, nullptr);
        for (const auto& [n, value] : later_)
            if (n - joined_ <= later_.size() && !lines[n - joined_]) lines[n - joined_] = &value;
        for (std::size_t i = 1; i < lines.size() && lines[i]; ++i) {
            record_.text += *lines[i];
            if (!cut_part(kTextKey.size() + std::to_string(joined_ + i).size(), lines[i]->size()))
                record_.line_ends.push_back(record_.text.size());
            record_.text += ' ';
        }
    }
    // A record without a time or an address is broken (what it held before
    // for them is left, and never shown); a field that did not come is empty.
    record_.broken = 0;
    for (bool seen : times_)
        if (!seen) record_.broken = 1;
    for (bool seen : addresses_)
        if (!seen) record_.broken = 1;
    for (std::size_t i = 0; i < fields_.size(); ++i)
        if (!fields_[i]) (record_.*kFieldKeys[i].stored).clear();
}

std::tm ArticleLocalTime(const ArticleRecord& record) {
    std::tm t{};
    t.tm_year = record.year - 1900;
    t.tm_mon = record.mon - 1;
    t.tm_mday = record.day;
    t.tm_hour = record.hour;
    t.tm_min = record.min;
    t.tm_isdst = -1;
    return t;
}

void DecodeArticle(std::string_view file, ArticleRecord& record) {
    ArticleReader reader(record);
    std::string_view name, value;
    while (hfNext(file, name, value)) reader.pair(name, value);
    reader.finish();
}
